/* The UI client's plain-function interface over one process-wide proxy that
 * forwards to the inter-process implementation (the other two modes answer
 * false to everything). */
#include <memory>

#include "ko/fork.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "ko/slot_ui.h"
#include "ko/ui_midware.h"
#include "ui_client.h"

namespace {

/* Modes 1 and 2: nothing behind them. */
class CUINullImpl : public IUI {
public:
    bool ShowSync(tagBlkUiParam *) override { return false; }
    bool Prepare(tagBlkUiParam *) override { return false; }
    bool ShowAsync(tagBlkUiParam *) override { return false; }
    bool Wait(tagBlkUiParam *, u32) override { return false; }
    bool Update(tagBlkUiParam *) override { return false; }
    bool Terminate(tagBlkUiParam *) override { return false; }
};
using CUIInnerDll = CUINullImpl;
using CUIOuterDll = CUINullImpl;

class CUIInterProcess : public IUI {
public:
    bool Init(const char *name)
    {
        ready_ = false;
        if (name == nullptr)
            return false;
        KoStrCopy(baseName_, sizeof baseName_, name);
        client_ = std::make_unique<CUIManagementClient>();
        ready_ = client_->Initialize(baseName_);
        // Neither started nor connected here: the first dialog finds or
        // starts the server and connects (bounded as ever). A connect here
        // would hold every library start for up to half a second while no
        // server runs, only to be tried again by that first dialog; and a
        // process that never asks the user anything leaves no server behind.
        return ready_;
    }
    void Reset()
    {
        client_.reset();
        ready_ = false;
    }
    bool ShowSync(tagBlkUiParam *b) override { return ready_ && client_->ShowUICommand(b); }
    bool Prepare(tagBlkUiParam *b) override { return ready_ && client_->PrepareUICommand(b); }
    bool ShowAsync(tagBlkUiParam *b) override { return ready_ && client_->CommitUICommand(b); }
    bool Wait(tagBlkUiParam *b, u32) override { return client_ && client_->WaitUICommand(b); }
    bool Update(tagBlkUiParam *b) override { return ready_ && client_->UpdateUICommand(b); }
    bool Terminate(tagBlkUiParam *b) override { return ready_ && client_->TerminateUICommand(b); }

private:
    std::unique_ptr<CUIManagementClient> client_;
    bool ready_ = false;
    char baseName_[256] = {};
};

class CUIProxy : public IUI {
public:
    bool Init(u32 mode, const char *name)
    {
        mode_ = mode;
        if (mode == 1) {
            impl_ = &inner_;
            return true;
        }
        if (mode == 2) {
            impl_ = &outer_;
            return true;
        }
        impl_ = &interProcess_;
        return interProcess_.Init(name);
    }
    void Reset()
    {
        if (mode_ == 3)
            interProcess_.Reset();
        mode_ = 0;
        impl_ = nullptr;
    }
    bool ShowSync(tagBlkUiParam *b) override { return impl_ && mode_ && impl_->ShowSync(b); }
    bool Prepare(tagBlkUiParam *b) override { return impl_ && impl_->Prepare(b); }
    bool ShowAsync(tagBlkUiParam *b) override { return impl_ && impl_->ShowAsync(b); }
    bool Wait(tagBlkUiParam *b, u32 ms) override { return impl_ && impl_->Wait(b, ms); }
    bool Update(tagBlkUiParam *b) override { return impl_ && impl_->Update(b); }
    bool Terminate(tagBlkUiParam *b) override { return impl_ && mode_ && impl_->Terminate(b); }

private:
    u32 mode_ = 0;
    IUI *impl_ = nullptr;
    CUIInnerDll inner_;
    CUIOuterDll outer_;
    CUIInterProcess interProcess_;
};

CUIProxy *g_proxy = nullptr;

/* Each thread's own: the reason is that of the dialog the thread itself
 * asked for, and ends with the thread. */
thread_local u32 t_uiFailure = KO_UI_FAIL_NONE;

// A forked child's UI client is not started: the parent's sessions with
// the prompt server stay open for the parent, and the child's start opens
// its own.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { g_proxy = nullptr; });

template <class F>
EnBool Guarded(F &&body)
{
    return ko::GuardOr<EnBool>(0u, __FILE__, __LINE__,
                               [&]() -> EnBool { return body() ? 1u : 0u; });
}

/* One operation on a block, with its enter and return lines. */
EnBool LoggedCall(const char *name, tagBlkUiParam *block, bool (IUI::*op)(tagBlkUiParam *))
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s enter", name);
    const EnBool ok = block && g_proxy ? Guarded([&] { return (g_proxy->*op)(block); }) : 0u;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s return %s", name, ok ? "true" : "false");
    return ok;
}

} // namespace

void UiFailureClear() { t_uiFailure = KO_UI_FAIL_NONE; }

void UiFailureNote(u32 reason) { t_uiFailure = reason; }

u32 UiFailureLast() { return t_uiFailure; }

extern "C" {

EnBool UiModuleInit(u32 u4Id, const void *pReserved)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "UiModuleInit");
    char name[64];
    KoStrPrintf(name, sizeof name, "%X", u4Id);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "szSessionName:%s", name);
    Guarded([&] {
        if (!g_proxy)
            g_proxy = new CUIProxy();
        return g_proxy->Init(3, name);
    });
    return 1;
}

EnBool UiModuleFinal(void)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "UiModuleFinal");
    Guarded([&] {
        if (g_proxy) {
            g_proxy->Reset();
            delete g_proxy;
            g_proxy = nullptr;
        }
        return true;
    });
    return 1;
}

EnBool UiViewShow(tagBlkUiParam *pblkParam)
{
    if (!pblkParam || !g_proxy)
        return 0;
    const bool async = pblkParam->blkHeader.u4Async == 1;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Enter UiViewShow, async is %s",
            async ? "TRUE" : "FALSE");
    const EnBool ok = Guarded(
        [&] { return async ? g_proxy->ShowAsync(pblkParam) : g_proxy->ShowSync(pblkParam); });
    KoLogEx(ok ? KO_LOG_INFO : KO_LOG_WARN, __FILE__, __LINE__, "Exit UiViewShow(%s)!",
            ok ? "OK" : "FAILED)");
    return ok;
}

EnBool UiViewPrepare(tagBlkUiParam *pblkParam)
{
    if (!pblkParam)
        return 0;
    if (!g_proxy)
        return 1;
    return Guarded([&] { return g_proxy->Prepare(pblkParam); });
}

EnBool UiViewWait(tagBlkUiParam *pblkParam, u32 u4TimeoutMs)
{
    if (!pblkParam || !g_proxy)
        return 0;
    return Guarded([&] { return g_proxy->Wait(pblkParam, u4TimeoutMs); });
}

EnBool UiViewUpdate(tagBlkUiParam *pblkParam)
{
    return LoggedCall("UiViewUpdate", pblkParam, &IUI::Update);
}

EnBool UiViewEnd(tagBlkUiParam *pblkParam)
{
    return LoggedCall("UiViewEnd", pblkParam, &IUI::Terminate);
}

u32 UiViewCallUser(tagBlkUiParam *pblkParam, PFN_UiUserCall pfnCall, void *pUserData, u32 *pu4Out)
{
    if (!pblkParam || !pfnCall || !pu4Out)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *pu4Out = pfnCall(pUserData);
    return KO_R_OK;
}

} // extern "C"
