/* One interaction session of the prompt server and the dialog it runs. */
#pragma once
#include <thread>
#include <vector>

#include "ko/prompt_server.h"

struct BlkUiServiceParamTag {
    u32 uInteractionID;
    char szSessionName[256];
    void *hSession;
    u32 uInteractionID2;
    u32 uClientPid;
};

class GUIService {
public:
    GUIService(const BlkUiServiceParamTag &param, DialogFactory factory);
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
    /* The client has been seen connected to the session. */
    mutable std::atomic<bool> m_clientSeen{false};
};

/* Enciphers an answer when its request came enciphered; an answer that
 * cannot be enciphered is wiped (it may hold PINs) and the failure returned. */
u32 ProtectReply(tagBlkUiParam *reply, bool enciphered, u32 (*encipher)(tagBlkUiParam *));
