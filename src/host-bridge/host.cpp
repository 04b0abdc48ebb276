/* The JSON command host: one request in, its command run, one reply kept
 * until the caller fetches it. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>

#include "host_internal.h"
#include "json_facade.h"
#include "ko/fork.h"
#include "ko/runtime.h"
#include "ko/slot_binder.h"
#include "wiped.h"

namespace {

/* Published whole: its size word is set, with release, only once every
 * entry is filled and the control API started; a reader that sees it set
 * (with acquire) sees the entries. */
BlkCtrlFuncListTag gs_blkCtrlFunc;
/* The thread that binds the list (ko::host::ThisThread), 0 when none. */
std::atomic<u64> gs_binder{0};

/* Another thread's binding does not go on in a child: the list it was
 * filling is not published there, and the child's first request binds
 * afresh. The forking thread's own binding goes on. */
[[maybe_unused]] const bool gs_forkHandled = ko::AtForkChild([] {
    const u64 binder = gs_binder.load(std::memory_order_acquire);
    if (binder != 0 && !ko::host::IsThisThread(binder))
        gs_binder.store(0, std::memory_order_release);
});

bool Bound()
{
    return __atomic_load_n(&gs_blkCtrlFunc.u4Size, __ATOMIC_ACQUIRE) == KO_CTRL_FUNC_LIST_SIZE;
}

/* Gets the control function list and starts the control API through it. */
u32 Bind()
{
    BlkCtrlFuncListTag list;
    memset(&list, 0, sizeof list);
    list.u4Size = KO_CTRL_FUNC_LIST_SIZE;
    u32 rv = KoCtrlGetFuncList(&list);
    if (rv == KO_R_OK)
        rv = list.pfnKoCtrlInit ? list.pfnKoCtrlInit() : KO_R_NOT_FOUND;
    if (rv != KO_R_OK)
        return rv; // nothing published: the next request binds again
    const size_t entries = offsetof(BlkCtrlFuncListTag, pfnKoCtrlInit);
    memcpy(reinterpret_cast<u8 *>(&gs_blkCtrlFunc) + entries,
           reinterpret_cast<const u8 *>(&list) + entries, sizeof list - entries);
    __atomic_store_n(&gs_blkCtrlFunc.u4Size, KO_CTRL_FUNC_LIST_SIZE, __ATOMIC_RELEASE);
    return KO_R_OK;
}

/* Set when the pending reply's text below is destroyed: in an exiting
 * process whose runtime copy never started (nothing marked the library
 * ended before its objects went), a later call finds it so. */
std::atomic<bool> gs_replyGone{false};

/* The pending reply's text; g_pszOutputMsg points into it while one is
 * pending. Its room serves the next reply too; what it held is wiped once
 * the reply is fetched, replaced or not sent. */
struct PendingReply : ko::host::WipedText {
    ~PendingReply() { gs_replyGone.store(true, std::memory_order_release); }
} gs_reply;

/* The library has ended, or its objects are gone: an entry touches nothing. */
bool Gone() { return KoCommonLibEnded() || gs_replyGone.load(std::memory_order_acquire); }

/* The thread whose call runs (ko::host::ThisThread), 0 when none. Calls
 * never overlap; one that would (another thread's, or a signal handler's
 * on the caller's own thread) is refused at once, and touches nothing of
 * the reply the running call is making or handing out. */
std::atomic<u64> gs_caller{0};

/* The thread that asked for the pending reply (ko::host::ThisThread): the
 * reply is handed to that thread only. Another thread's request replaces
 * it, as the same thread's next one does, and the first thread's fetch is
 * then refused rather than handed the other's reply. Under the held call. */
u64 gs_replyFor = 0;

/* Holds the calls for one call, when none runs; lets them go on every
 * way out. */
class OnlyCall {
public:
    OnlyCall() : self_(ko::host::ThisThread())
    {
        u64 none = 0;
        held_ = gs_caller.compare_exchange_strong(none, self_, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
    }
    ~OnlyCall()
    {
        if (held_)
            gs_caller.store(0, std::memory_order_release);
    }
    OnlyCall(const OnlyCall &) = delete;
    OnlyCall &operator=(const OnlyCall &) = delete;
    bool Held() const { return held_; }
    u64 Caller() const { return self_; }

private:
    u64 self_;
    bool held_ = false;
};

/* A call of the forking thread goes on in a child, and holds the calls
 * there until it returns, however the fork was reached: from its frames,
 * or from a signal handler that returns into them. Another thread's call
 * does not go on: the calls are free, and the reply that call may have
 * been changing is given up as it lies (half made, maybe: it is neither
 * wiped nor freed), with no reply pending. */
[[maybe_unused]] const bool gs_callForkHandled = ko::AtForkChild([] {
    const u64 caller = gs_caller.load(std::memory_order_acquire);
    if (caller == 0 || ko::host::IsThisThread(caller))
        return;
    g_pszOutputMsg = nullptr;
    ko::Renew(gs_reply);
    gs_caller.store(0, std::memory_order_release);
});

/* Owns a document of the facade. */
class Doc {
public:
    Doc() = default;
    ~Doc() { KoJsonFree(&h_); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    KoJsonHandle *operator&() { return &h_; }
    KoJsonHandle get() const { return h_; }

private:
    KoJsonHandle h_ = nullptr;
};

/* Owns a result string (it may carry deciphered data: wiped when it goes). */
class Result {
public:
    ~Result() { Free(); }
    char **operator&() { return &text_; }
    const char *get() const { return text_; }
    void Free() { ko::host::FreeWipedText(&text_); }

private:
    char *text_ = nullptr;
};

/* What the reply says: the result string and the two echoed texts. A
 * "TabID" never read is the empty text; one read and absent is left out. */
enum class TabId { kNeverRead, kAbsent, kPresent };
struct Outcome {
    u32 code = KO_R_OK;
    std::string type;
    TabId tabIdState = TabId::kNeverRead;
    std::string tabId;
    Result result;
};

/* How deep a request's work went. */
struct StackUse {
    uintptr_t deepestFrame = UINTPTR_MAX; // of the JSON reading's recursion
    bool calledOut = false;               // beyond the host's own code
};

/* Parses the request, finds its command, reads "TabID" and runs the handler. */
void RunRequest(const char *request, Outcome &out, StackUse &use)
{
    Doc doc;
    u32 rv = ko::json::Load(request, &doc, &use.deepestFrame);
    if (rv != KO_R_OK) {
        out.code = KO_FAIL(rv);
        return;
    }
    const char *type = nullptr;
    rv = KoJsonGetAttrString(doc.get(), "Type", &type);
    if (rv != KO_R_OK) {
        out.code = KO_FAIL(rv);
        return;
    }
    out.type = type;
    // Binding loads the slot service, and every command but the echoes calls
    // into it, OpenSSL or the file system.
    use.calledOut = !Bound();
    const PFN_NativeHostMethod method = KoGetMethodByName(type);
    if (!method) {
        out.code = KO_R_NOT_FOUND;
        return;
    }
    if (method != koLongDataTrans && method != koKeyNew)
        use.calledOut = true;
    if (strcmp(type, "koNativeHostQuit") != 0) {
        // A "TabID" that is absent or not a string is no "TabID": the reply
        // leaves it out and the command runs all the same.
        const char *tabId = nullptr;
        if (KoJsonGetAttrString(doc.get(), "TabID", &tabId) == KO_R_OK) {
            out.tabIdState = TabId::kPresent;
            out.tabId = tabId;
        } else {
            out.tabIdState = TabId::kAbsent;
        }
    }
    out.code = method(doc.get(), &out.result);
}

/* The reply text, sized for what it holds. Returns the number
 * of steps that failed. */
u32 BuildReply(Outcome &out, ko::host::WipedText &text)
{
    u32 failed = 0;
    if (out.code != KO_R_OK && !out.result.get())
        PlatformGetRetData(out.code, "", 0, &out.result);
    Doc reply;
    failed += KoJsonCreate(nullptr, &reply) != KO_R_OK;
    failed += KoJsonSetAttrString(reply.get(), "Type", out.type.c_str()) != KO_R_OK;
    if (out.tabIdState != TabId::kAbsent)
        failed += KoJsonSetAttrString(reply.get(), "TabID", out.tabId.c_str()) != KO_R_OK;
    const char *result = out.result.get() ? out.result.get() : "";
    failed += KoJsonSetAttrString(reply.get(), "StringResult", result) != KO_R_OK;
    out.result.Free(); // the reply holds its copy: a long result is not kept twice
    if (failed == 0 && reply.get())
        ko::json::Write(*reply.get(), text);
    return failed;
}

/* The stack a request's work may take, besides what its JSON nesting
 * takes: the host's own code (the reading, the echoes, the
 * reply and the log) takes a few KiB, a command that calls into the slot
 * service, OpenSSL or the file system far more. */
constexpr size_t kOwnCodeStack = 16 * 1024;
constexpr size_t kCalledOutStack = 64 * 1024;

/* KoStdDataStreamIn's work. */
u32 AnswerRequest(const char *pszRequest, u32 *pu4ReplySize, u64 caller, StackUse &use)
{
    return ko::GuardOr(1u, __FILE__, __LINE__, [&]() -> u32 {
        g_pszOutputMsg = nullptr; // one reply pending at a time
        gs_reply.clear();         // a reply never fetched goes
        Outcome out;
        RunRequest(pszRequest, out, use);
        const u32 failed = BuildReply(out, gs_reply);
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "*********************Native host, RunMethodByParseMsg Result: %X", out.code);
        if (failed != 0 || gs_reply.size() >= 0xFFFFFFFFu) {
            gs_reply.clear(); // nobody fetches it
            return failed != 0 ? failed : 1u;
        }
        g_pszOutputMsg = gs_reply.data();
        gs_replyFor = caller;
        *pu4ReplySize = static_cast<u32>(gs_reply.size()) + 1;
        return 0u;
    });
}

struct Request {
    const char *text;
    u32 *replySize;
    u64 caller; // the thread that asks (OnlyCall::Caller)
    u32 rv = 1;
};

/* Answers a request; returns how deep below top its work may have gone. */
size_t AnswerOnOwnStack(void *context, uintptr_t top)
{
    Request &request = *static_cast<Request *>(context);
    StackUse use;
    request.rv = AnswerRequest(request.text, request.replySize, request.caller, use);
    const size_t nesting = use.deepestFrame < top ? top - use.deepestFrame : 0;
    return nesting + (use.calledOut ? kCalledOutStack : kOwnCodeStack);
}

} // namespace

extern "C" {

KO_API char *g_pszOutputMsg = nullptr;

BlkCtrlFuncListTag *KoStdCtrlFuncs(void) { return &gs_blkCtrlFunc; }

u32 KoStdCtrlAssertInit(void)
{
    if (Bound())
        return KO_R_OK;
    // One thread binds; a request of another meanwhile (callers must not
    // overlap) is refused rather than given a list not yet whole.
    u64 none = 0;
    if (!gs_binder.compare_exchange_strong(none, ko::host::ThisThread(), std::memory_order_acquire))
        return KO_FAIL(KO_R_NOT_FOUND);
    const u32 rv = Bound() ? KO_R_OK : Bind();
    gs_binder.store(0, std::memory_order_release);
    return rv == KO_R_OK ? KO_R_OK : KO_FAIL(rv);
}

u32 KoStdCtrlRelease(void)
{
    u32 rv = KO_R_OK;
    if (gs_blkCtrlFunc.pfnKoCtrlRelease)
        rv = gs_blkCtrlFunc.pfnKoCtrlRelease();
    memset(&gs_blkCtrlFunc, 0, sizeof gs_blkCtrlFunc);
    return rv;
}

KO_API PFN_NativeHostMethod KoGetMethodByName(const char *pszName)
{
    if (!pszName || KoStdCtrlAssertInit() != KO_R_OK)
        return nullptr;
    for (const BlkNativeHostMethodTag &row : g_NativeHostAPI)
        if (strcmp(row.szName, pszName) == 0)
            return row.pfnMethod;
    return nullptr;
}

KO_API u32 KoStdDataStreamIn(const char *pszRequest, u32, u32 *pu4ReplySize)
{
    if (!pu4ReplySize || Gone())
        return 1;
    // The caller's registers may hold its copy of the request: the first
    // calls of the system functions that take the call and map the stack
    // are resolved on the caller's stack, which would keep what the
    // resolver saves of them.
    ko::host::ClearRegisters();
    const OnlyCall call;
    if (!call.Held())
        return KO_FAIL(KO_R_NOT_FOUND);
    // What the request's calls leave on the stack (copies of its PINs and
    // data, of the reply) goes before the caller gets the reply.
    Request request{pszRequest, pu4ReplySize, call.Caller()};
    ko::host::RunOnOwnStack(AnswerOnOwnStack, &request);
    return request.rv;
}

KO_API u32 KoStdDataStreamOut(void *pDestination, u32 u4Size)
{
    // A call that gives nothing says so: the reply went with the library
    // (it is not logged: the logger may be gone too), another call runs, or
    // none is pending for this thread.
    if (Gone())
        return KO_R_NOT_FOUND;
    const OnlyCall call;
    if (!call.Held() || !g_pszOutputMsg || gs_replyFor != call.Caller())
        return KO_FAIL(KO_R_NOT_FOUND);
    if (pDestination) {
        const size_t n = gs_reply.size() + 1; // the text and its NUL
        memcpy(pDestination, gs_reply.c_str(), u4Size < n ? u4Size : n);
        ko::host::ClearRegisters(); // the copy moved the reply through them
    }
    g_pszOutputMsg = nullptr;
    gs_reply.clear();
    return KO_R_OK;
}

} // extern "C"

namespace {

/* The library is unloaded: what it started, bound and mapped goes back,
 * libKoTokenCore with the binding. In an exiting process this runs after
 * the library's objects are gone; the runtime ended the library before
 * that, and nothing is done here then. */
__attribute__((destructor)) void EndOnUnload()
{
    if (KoCommonLibEnded())
        return;
    KoStdCtrlRelease();
    KoCtrlReleaseAll();
    XSlotLibFinalAll();
    ko::host::ReleaseOwnStack();
    KoCommonLibEnd();
}

} // namespace
