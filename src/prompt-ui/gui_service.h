/* One interaction session of the prompt server and the dialog it runs. */
#pragma once
#include <thread>
#include <vector>

#include "ko/prompt_server.h"
#include "ko/session.h"

struct BlkUiServiceParamTag {
    u32 uInteractionID;
    char szSessionName[256];
    void *hSession;
    u32 uInteractionID2;
    u32 uClientPid;
    /* The main session on which the client held the interaction's id as a
     * key when it asked for the interaction; null when it held none. */
    void *hKeySession;
};

class GUIService {
public:
    /* arrivalLimitMs: how long a client that has not connected yet is
     * waited for while nothing tells that it has ended. */
    GUIService(const BlkUiServiceParamTag &param, DialogFactory factory,
               u32 arrivalLimitMs = KO_COMM_SILENT_LIMIT_MS);
    ~GUIService();
    GUIService(const GUIService &) = delete;
    GUIService &operator=(const GUIService &) = delete;

    u32 run();
    void stop();
    bool IsSessionAvaliable();
    u32 ProcessRequestSvc(const void *request, u32 length, void *reply, u32 *replyLength);
    u32 InteractionId() const { return m_param.uInteractionID; }

private:
    u32 ProcessRequestSync(const tagBlkUiParam *request, tagBlkUiParam *reply);
    u32 ProcessRequestAsync(const tagBlkUiParam *request, tagBlkUiParam *reply);
    u32 RunUi(const tagBlkUiParam *request);
    u32 GetStatus(tagBlkUiParam *out);
    u32 Update(const void *data, u32 length);
    void TerminateUi();
    void RetireDialog();
    void ReapRetired();
    bool ClientAlive() const;
    u32 RunWatched(const std::shared_ptr<GUIBase> &dialog);

    /* The thread of an asynchronous dialog; done turns true as it ends. */
    struct DialogThread {
        std::shared_ptr<GUIBase> dialog;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    BlkUiServiceParamTag m_param;
    DialogFactory m_factory;
    std::shared_ptr<GUIBase> m_dialog;
    DialogThread m_running;
    /* Replaced dialogs, stopped and released as soon as their threads end. */
    std::vector<DialogThread> m_retired;
    std::atomic<u32> m_stop{0};
    u32 m_rounds = 0;
    const u32 m_arrivalLimitMs;
    const u64 m_opened; /* tick count when the interaction was opened */
    /* The client has been seen connected to the session. */
    mutable std::atomic<bool> m_clientSeen{false};
    /* The client's key can no longer be looked at. */
    mutable std::atomic<bool> m_keyLost{false};
};

/* Enciphers an answer when its request came enciphered; an answer that
 * cannot be enciphered is wiped (it may hold PINs) and the failure returned. */
u32 ProtectReply(tagBlkUiParam *reply, bool enciphered, u32 (*encipher)(tagBlkUiParam *));
