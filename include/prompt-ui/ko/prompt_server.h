/* The prompt server KoPromptUI without its windows: the main session that
 * opens interaction sessions, one service thread per interaction, the
 * dispatch of dialog blocks, and the one-dialog-at-a-time base of every
 * dialog. The program plugs in its GTK dialogs; tests plug in scripted ones. */
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "ko/slot_config.h"
#include "ko/ui_block.h"

/* The configuration store opened over the built-in table. */
class CConfig {
public:
    CConfig();
    ~CConfig();
    CConfig(const CConfig &) = delete;
    CConfig &operator=(const CConfig &) = delete;
    u32 GetProductLanguage(u32 *language);
    u32 SetLanguage(u32 language);
    u32 GetString(u32 id, char *buffer, u32 size);
    u32 GetU4(u32 id, u32 defaultValue);
    bool IsOpen() const { return store_ != nullptr; }

private:
    KoCfgUse *store_ = nullptr;
};

/* A dialog: a copy of its request that becomes its answer. */
class GUIBase {
public:
    GUIBase(const tagBlkUiParam *request, std::unique_ptr<CConfig> config);
    virtual ~GUIBase();
    GUIBase(const GUIBase &) = delete;
    GUIBase &operator=(const GUIBase &) = delete;

    virtual u32 run() = 0;
    virtual void stop() = 0;
    virtual u32 update(const void *data, u32 length) { return KO_R_OK; }
    u32 GetResponse(void *out, u32 *length);
    u32 IsFinished() const { return m_finished.load(); }
    /* Ends the dialog from another thread, also one still waiting for the
     * one-dialog lock: it then shows nothing. */
    void Stop()
    {
        m_stopRequested.store(true);
        stop();
    }
    bool StopRequested() const { return m_stopRequested.load(); }

    /* The one-dialog lock: at most one dialog on the screen. */
    static std::mutex s_GuiMutex;

protected:
    /* The one-dialog lock for run(), or none once the dialog is stopped: a
     * dialog replaced while another is on the screen leaves at once instead
     * of waiting for that one to end. */
    std::unique_lock<std::mutex> TakeScreen();

    /* The answer fields are written before enRes; finished turns 1 last. */
    void Finish();
    tagBlkUiParam m_blk;
    std::unique_ptr<CConfig> m_config;
    std::atomic<u32> m_finished{0};
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_blkLock; /* guards m_blk between the dialog and status reads */
};

using DialogFactory = GUIBase *(*)(const tagBlkUiParam *request, std::unique_ptr<CConfig> config);
/* Whether dialogs can still be shown; asked before every interaction opens. */
using ScreenCheck = bool (*)();

/* How often the watchdog makes sure that the main session still answers
 * where it was first served. */
#define KO_PROMPT_KEEP_ALIVE_MS (60u * 1000u)

/* Runs the server: serves the main session named by argv[1] until the
 * watchdog gives up; returns the exit status (UI_SERVER_EXIT_*). Without a
 * factory (no screen to show dialogs on) nothing is served.
 * The program keeps the watchdog's period; tests may shorten it. */
int PromptServerRun(int argc, char **argv, DialogFactory factory, ScreenCheck screenCheck = nullptr,
                    u32 keepAliveMs = KO_PROMPT_KEEP_ALIVE_MS);
KO_BEGIN_DECLS
/* Answers one main-session command (exposed for the fuzz target). */
u32 ProcessRequestSer(const void *request, u32 length, void *reply, u32 *replyLength);
KO_END_DECLS
/* Answers one dialog block without a session (exposed for the fuzz target). */
u32 PromptServeBlock(const void *request, u32 length, void *reply, u32 *replyLength,
                     DialogFactory factory);
