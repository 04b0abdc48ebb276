/* Dispatch of the dialog blocks of one interaction session: synchronous
 * dialogs answer when closed, asynchronous ones run on a thread of their own
 * and are polled, updated and terminated by later blocks. */
#include "gui_service.h"

#include "ko/runtime.h"
#include "ko/session.h"
#include "ko/wipe.h"

namespace {
bool IsDialogCommand(u32 cmd) { return cmd >= UI_CMD_VERIFY_PIN && cmd <= UI_CMD_CHANGE_LABEL; }
constexpr u32 kWatchSleepMs = 100;
constexpr u32 kSelfProbeRounds = 50;
} // namespace

GUIService::GUIService(const BlkUiServiceParamTag &param, DialogFactory factory, u32 arrivalLimitMs)
    : m_param(param), m_factory(factory), m_arrivalLimitMs(arrivalLimitMs),
      m_opened(KoOsGetTickCount64())
{}

GUIService::~GUIService()
{
    TerminateUi();
    for (DialogThread &r : m_retired)
        if (r.thread.joinable())
            r.thread.join();
}

u32 ProtectReply(tagBlkUiParam *reply, bool enciphered, u32 (*encipher)(tagBlkUiParam *))
{
    if (!enciphered)
        return KO_R_OK;
    // The answer goes back under the key of its own seed.
    reply->blkHeader.u4Encrypted = 0;
    const u32 rv = encipher(reply);
    if (rv != KO_R_OK) {
        // Nothing of it goes out in plain: all zeros read "not processed".
        KoMemSafeClear(reply, sizeof *reply);
        return KO_FAIL(rv);
    }
    return KO_R_OK;
}

void GUIService::stop()
{
    m_stop.store(1);
    KoOsSleep(10);
}

/* The client is looked for on the session, then whether this server still
 * serves it. Its own heartbeat late (its threads unscheduled for a while on
 * a loaded machine) ends no dialog a person is at: the session is judged as
 * its client judges it, by the mark this process holds while it serves and
 * the heartbeat's last beat within the silent limit. */
bool GUIService::IsSessionAvaliable()
{
    if (!ClientAlive())
        return false;
    // Looked at about once a second, not on every 20 ms round: the test
    // waits for a heartbeat and delays requests.
    if (++m_rounds % kSelfProbeRounds != 0)
        return true;
    EnBool served = 0;
    return KoCommIsConnected(m_param.hSession, &served) == KO_R_OK && served;
}

u32 GUIService::run()
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::SessionThreadEntry() enter");
    if (!m_param.hSession)
        return KO_FAIL(KO_R_BAD_DATA);
    m_stop.store(0);
    u32 rv = KO_R_OK;
    tagBlkUiParam request, reply;
    while (m_stop.load() == 0) {
        if (!IsSessionAvaliable()) {
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                    "CUiService: session service is not avaliable");
            break;
        }
        u32 length = sizeof request;
        rv = KoCommListen(m_param.hSession, &request, &length);
        if (rv != KO_R_OK)
            continue;
        KoMemSet(&reply, 0, sizeof reply);
        u32 replyLength = sizeof reply;
        ProcessRequestSvc(&request, length, &reply, &replyLength);
        const BlkCommNotifyDataTag notify{3, &reply, replyLength};
        rv = KoCommNotify(m_param.hSession, &notify);
        KoMemSafeClear(&request, sizeof request);
        KoMemSafeClear(&reply, sizeof reply);
        ReapRetired();
    }
    TerminateUi();
    KoCommDisconnect(m_param.hSession);
    m_param.hSession = nullptr;
    KoLogEx(rv == KO_R_OK ? KO_LOG_INFO : KO_LOG_WARN, __FILE__, __LINE__,
            "CUiService::Run() leave u4Result = %08x", rv);
    return rv;
}

u32 GUIService::ProcessRequestSvc(const void *request, u32 length, void *reply, u32 *replyLength)
{
    *replyLength = UI_BLOCK_SIZE;
    tagBlkUiParam *out = static_cast<tagBlkUiParam *>(reply);
    // All zeros until an answer is built: a block refused below reads "not
    // processed" whatever the buffer held.
    KoMemSafeClear(out, sizeof *out);
    ReapRetired();
    if (length != UI_BLOCK_SIZE)
        return KO_FAIL(KO_R_BAD_DATA);
    tagBlkUiParam in;
    ko::WipeOnExit inWipe(&in, sizeof in);
    KoMemCopy(&in, sizeof in, request, sizeof in);
    const bool enciphered = in.blkHeader.u4Encrypted == 1;
    if (enciphered)
        KO_TRY(UiParamDec(&in));
    KoMemCopy(out, sizeof *out, &in, sizeof in);
    const u32 cmd = in.blkHeader.enUiCmdType;
    const u32 rv = cmd == UI_CMD_UPDATE || cmd == UI_CMD_TERMINATE || cmd == UI_CMD_GET_STATUS ||
                           in.blkHeader.u4Async == 1
                       ? ProcessRequestAsync(&in, out)
                       : ProcessRequestSync(&in, out);
    if (rv != KO_R_OK) {
        // A failure goes out unenciphered, with its result in the header:
        // the body it holds (the deciphered request, or a dialog's answer)
        // must not go with it.
        if (enciphered)
            KoMemSafeClear(&out->unUiData, sizeof out->unUiData);
        return KO_FAIL(rv);
    }
    return ProtectReply(out, enciphered, UiParamEnc);
}

u32 GUIService::ProcessRequestSync(const tagBlkUiParam *request, tagBlkUiParam *reply)
{
    if (!IsDialogCommand(request->blkHeader.enUiCmdType)) {
        reply->blkHeader.enRes = UI_RESULT_NOT_PROCESSED;
        return KO_R_OK;
    }
    const u32 rv = RunUi(request);
    if (rv != KO_R_OK || !m_dialog) {
        reply->blkHeader.enRes = UI_RESULT_NOT_PROCESSED;
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "pblkResp->enRes = UI_RESULT_NOT_PROCESSED");
        return rv;
    }
    u32 len = sizeof *reply;
    const u32 got = m_dialog->GetResponse(reply, &len);
    m_dialog.reset();
    return got;
}

u32 GUIService::ProcessRequestAsync(const tagBlkUiParam *request, tagBlkUiParam *reply)
{
    const u32 cmd = request->blkHeader.enUiCmdType;
    if (cmd == UI_CMD_UPDATE) {
        const u32 rv = Update(request, sizeof *request);
        reply->blkHeader.enRes = rv == KO_R_OK ? UI_RESULT_OK : UI_RESULT_RUNNING;
        return rv;
    }
    if (cmd == UI_CMD_TERMINATE) {
        TerminateUi();
        reply->blkHeader.enRes = UI_RESULT_OK;
        return KO_R_OK;
    }
    if (cmd == UI_CMD_GET_STATUS) {
        const u32 rv = GetStatus(reply);
        if (rv != KO_R_OK)
            reply->blkHeader.enRes = UI_RESULT_CANCEL;
        return rv;
    }
    if (!IsDialogCommand(cmd)) {
        reply->blkHeader.enRes = UI_RESULT_NOT_PROCESSED;
        return KO_R_OK;
    }
    const u32 rv = RunUi(request);
    reply->blkHeader.enRes = rv == KO_R_OK ? UI_RESULT_RUNNING : UI_RESULT_FAILED;
    return rv;
}

/* A replaced dialog is abandoned by its client, which can no longer ask for
 * its answer: it leaves the screen (or never shows, when it still waits for
 * the one-dialog lock) and is released once its thread has ended, so that
 * neither it nor the answer it holds outlives the replacement for long. */
void GUIService::RetireDialog()
{
    ReapRetired();
    if (m_dialog)
        m_dialog->Stop();
    if (m_running.thread.joinable())
        m_retired.push_back(std::move(m_running));
    m_running = DialogThread{};
    m_dialog.reset();
}

void GUIService::ReapRetired()
{
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (!it->done->load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = m_retired.erase(it);
    }
}

/* The client is the other process with the interaction's session open:
 * once it has been seen there, its leaving, or its end, ends the session.
 * Its process id tells nothing sure (it is the client's own pid namespace's,
 * which may not be this one's). Before it connects, the key it holds while
 * it comes tells when it has ended; one that holds none is given up when it
 * has not come within the limit, as is one that still holds its key then
 * (it asks again). Every interaction left so gives back its thread and its
 * session. */
bool GUIService::ClientAlive() const
{
    if (!m_param.hSession)
        return true;
    // The key is looked at before the session: the client lets go of it
    // only once it has the session open, so one of the two always shows a
    // client that is still coming.
    bool keyGone = false;
    if (!m_clientSeen.load() && m_param.hKeySession && !m_keyLost.load()) {
        EnBool held = 1;
        // A main session closed meanwhile tells nothing any more: the limit
        // is left.
        if (KoCommKeyHeldByOther(m_param.hKeySession, m_param.uInteractionID, &held) != KO_R_OK)
            m_keyLost.store(true);
        else
            keyGone = !held;
    }
    EnBool used = 0;
    if (KoCommUsedByOther(m_param.hSession, &used) != KO_R_OK)
        return true;
    if (used) {
        m_clientSeen.store(true);
        return true;
    }
    if (m_clientSeen.load() || keyGone)
        return false;
    return KoOsGetTickCount64() - m_opened < m_arrivalLimitMs;
}

/* A synchronous dialog whose client dies is stopped, so that the session
 * it blocks is freed. */
u32 GUIService::RunWatched(const std::shared_ptr<GUIBase> &dialog)
{
    if (!m_param.hSession)
        return dialog->run();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (!ClientAlive() || m_stop.load()) {
                dialog->Stop();
                return;
            }
            KoOsSleep(kWatchSleepMs);
        }
    });
    const u32 rv = dialog->run();
    done.store(true);
    watcher.join();
    return rv;
}

u32 GUIService::RunUi(const tagBlkUiParam *request)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::RunUi() enter");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "enUiCmdType:%08X", request->blkHeader.enUiCmdType);
    auto config = std::make_unique<CConfig>();
    u32 language = 0;
    config->GetProductLanguage(&language);
    config->SetLanguage(language);
    RetireDialog();
    GUIBase *dialog = m_factory ? m_factory(request, std::move(config)) : nullptr;
    if (!dialog)
        return KO_FAIL(KO_R_BAD_DATA);
    m_dialog.reset(dialog);
    u32 rv = KO_R_OK;
    if (request->blkHeader.u4Async == 1) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<GUIBase> running = m_dialog;
        try {
            m_running.thread = std::thread([running, done] {
                KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "UiModalThreadEntry() enter");
                running->run();
                KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "UiModalThreadEntry() leave");
                done->store(true);
            });
            m_running.dialog = m_dialog;
            m_running.done = done;
        } catch (...) {
            rv = KO_FAIL(KO_R_GENERAL);
        }
    } else {
        rv = RunWatched(m_dialog);
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::RunUi() leave");
    return rv;
}

u32 GUIService::GetStatus(tagBlkUiParam *out)
{
    if (!m_dialog)
        return KO_R_OK;
    const bool finished = m_dialog->IsFinished() != 0;
    u32 len = sizeof *out;
    KO_TRY(m_dialog->GetResponse(out, &len));
    if (!finished)
        out->blkHeader.enRes = UI_RESULT_RUNNING;
    return KO_R_OK;
}

u32 GUIService::Update(const void *data, u32 length)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::Update() enter");
    u32 rv = KO_R_OK;
    if (m_dialog) {
        rv = m_dialog->update(data, length);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::Update() update end");
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::Update() leave");
    return rv;
}

/* The dialog's thread is joined instead of waiting on the one-dialog lock:
 * a dialog that still waits for the lock is stopped before it shows, and
 * is never deleted under its thread. */
void GUIService::TerminateUi()
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::TerminateUi() enter");
    if (m_dialog) {
        m_dialog->Stop();
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::TerminateUi() stop end");
        if (m_running.thread.joinable())
            m_running.thread.join();
        m_running = DialogThread{};
        m_dialog.reset();
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUiService::TerminateUi() leave");
}
