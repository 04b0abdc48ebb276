/*
 * Stands in for a dialog with a person in front of it: a GUIBase that answers from a list of
 * scripted actions. Creating one writes its request block to a file if a dump prefix is set; run()
 * then takes the next action, takes the screen, waits if told to, fills in the answer and
 * finishes. Script, prefix and counters are shared by all dialogs of the process, so a test sets
 * them before it causes a dialog. A stop request cuts the waits short and leaves the request
 * unanswered.
 */
#include "script_dialog.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "ko/runtime.h"

namespace kotest {
namespace {

std::mutex g_scriptLock;
// Never empty, since NextAction() falls back on the last element; SetScript() turns an empty list
// into a single cancel.
std::vector<std::string> g_script{"cancel"};
size_t g_next = 0;
std::string g_dump;
unsigned g_dumped = 0;
bool g_markEnded = false;
std::atomic<int> g_live{0};

std::string NextAction()
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    // Past the end the last action repeats: with two actions, the third dialog gets the second one
    // again.
    const std::string a = g_script[g_next < g_script.size() ? g_next : g_script.size() - 1];
    ++g_next;
    return a;
}

// Answers the path the request went to, "" when none.
std::string Dump(const tagBlkUiParam &block)
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    if (g_dump.empty())
        return "";
    // Written aside and renamed: a test that sees the file sees it whole.
    const std::string path = g_dump + std::to_string(g_dumped++), part = path + ".part";
    FILE *f = fopen(part.c_str(), "wb");
    if (f) {
        const bool whole = fwrite(&block, 1, sizeof block, f) == sizeof block;
        // fclose writes out what is still buffered, so it too must succeed before the file gets
        // its final name.
        if (fclose(f) == 0 && whole)
            rename(part.c_str(), path.c_str());
    }
    return path;
}

// Writes a text field and gives its length for the packed length field.
u32 Put(char *field, u32 size, const std::string &text)
{
    memset(field, 0, size);
    // A text that does not fit is cut to size - 1 bytes, so the last byte stays zero from the
    // memset.
    memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
    return static_cast<u32>(text.size());
}

class ScriptDialog : public GUIBase {
public:
    ScriptDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
        : GUIBase(request, std::move(config))
    {
        ++g_live;
        // Dumped at construction, before Answer() can change the block.
        dumped_ = Dump(m_blk);
    }
    ~ScriptDialog() override
    {
        --g_live;
        if (g_markEnded && !dumped_.empty())
            if (FILE *f = fopen((dumped_ + ".ended").c_str(), "wb"))
                fclose(f);
    }
    u32 run() override
    {
        // Taken before the screen, so a dialog that never gets the screen still uses up one
        // action.
        std::string action = NextAction();
        const std::unique_lock<std::mutex> screen = TakeScreen();
        if (!screen.owns_lock()) {
            Finish();
            return KO_R_OK;
        }
        // "await:PATH:ACTION" keeps the dialog open until the file PATH
        // exists: a test ends it when it is done with the open dialog.
        if (action.rfind("await:", 0) == 0) {
            // 6 is the length of the prefix. "await:/tmp/go:pin:1234" waits for /tmp/go and leaves
            // "pin:1234"; the path itself can hold no colon.
            const size_t colon = action.find(':', 6);
            const std::string path = action.substr(6, colon - 6);
            action = colon == std::string::npos ? "cancel" : action.substr(colon + 1);
            while (!StopRequested() && access(path.c_str(), F_OK) != 0)
                WaitStop(20);
        }
        // Checked after await, so an await may hand on a delay but not the other way round.
        if (action.rfind("delay:", 0) == 0) {
            const size_t colon = action.find(':', 6);
            const int ms = atoi(action.substr(6, colon - 6).c_str());
            action = action.substr(colon + 1);
            WaitStop(ms);
        }
        if (action == "hang")
            WaitStop(-1);
        if (!StopRequested())
            Answer(action);
        Finish();
        return KO_R_OK;
    }
    void stop() override
    {
        // Sets no flag itself: the waits look at StopRequested(). Holding m_wake keeps the notify
        // from falling between a waiter's check and its sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(m_wake);
        m_cv.notify_all();
    }

private:
    std::string dumped_;

    // A negative time waits until a stop, any other at most that many milliseconds.
    void WaitStop(int ms)
    {
        std::unique_lock<std::mutex> lock(m_wake);
        if (ms < 0)
            m_cv.wait(lock, [&] { return StopRequested(); });
        else
            m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return StopRequested(); });
    }
    // Reads "verb:first/second": for a PIN change, "pin:1234/5678" gives the old PIN 1234 and the
    // new PIN 5678. Without a slash the second part is empty.
    void Answer(const std::string &action)
    {
        std::lock_guard<std::mutex> lock(m_blkLock);
        const size_t colon = action.find(':');
        const std::string verb = action.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : action.substr(colon + 1);
        const size_t slash = arg.find('/');
        const std::string first = arg.substr(0, slash);
        const std::string second = slash == std::string::npos ? "" : arg.substr(slash + 1);
        UnUiDataTag &b = m_blk.unUiData;
        // Leaves before enRes is set to OK, so the block keeps the result it came with.
        if (verb == "cancel")
            return;
        if (verb == "button")
            b.blkMsg.u4Answer = static_cast<u32>(atoi(arg.c_str()));
        if (verb == "pin") {
            // The command decides which fields of the block receive the PINs; verify and get use
            // just the first part.
            switch (m_blk.blkHeader.enUiCmdType) {
            case UI_CMD_VERIFY_PIN:
            case UI_CMD_GET_PIN:
                b.blkPin.u4PinLen = Put(b.blkPin.szPin, UI_PIN_TEXT, first);
                break;
            case UI_CMD_CHANGE_PIN:
            case UI_CMD_CHANGE_PIN_FORCED:
                b.blkChangePin.u4OldPinLen = Put(b.blkChangePin.szOldPin, UI_PIN_TEXT, first);
                b.blkChangePin.u4NewPinLen = Put(b.blkChangePin.szNewPin, UI_PIN_TEXT, second);
                break;
            case UI_CMD_UNBLOCK_PIN:
                b.blkUnblock.u4SoPinLen = Put(b.blkUnblock.szSoPin, UI_PIN_TEXT, first);
                b.blkUnblock.u4NewPinLen = Put(b.blkUnblock.szNewPin, UI_PIN_TEXT, second);
                break;
            default:
                break;
            }
        }
        if (verb == "label") {
            b.blkChangeLabel.u4LabelLen = Put(b.blkChangeLabel.szLabel, UI_LABEL_TEXT, first);
            b.blkChangeLabel.u4PinLen = Put(b.blkChangeLabel.szPin, UI_PIN_TEXT, second);
        }
        m_blk.blkHeader.enRes = UI_RESULT_OK;
    }
    std::mutex m_wake;
    std::condition_variable m_cv;
};

} // namespace

void SetScript(const std::vector<std::string> &actions)
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    g_script = actions.empty() ? std::vector<std::string>{"cancel"} : actions;
    // A new script starts at its first action, however far the old one had got.
    g_next = 0;
}

void SetDumpPrefix(const std::string &prefix)
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    g_dump = prefix;
    // Numbering restarts at 0, so reusing a prefix replaces the earlier dumps.
    g_dumped = 0;
}

void SetMarkEnded(bool mark)
{
    std::lock_guard<std::mutex> lock(g_scriptLock);
    g_markEnded = mark;
}

int LiveScriptDialogs() { return g_live.load(); }

// The caller receives a dialog made with new; the configuration passes into it.
GUIBase *CreateScriptDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    return new ScriptDialog(request, std::move(config));
}

} // namespace kotest
