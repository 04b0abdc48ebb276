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
    bool ClientAlive() const;
    u32 RunWatched(const std::shared_ptr<GUIBase> &dialog);

    BlkUiServiceParamTag m_param;
    DialogFactory m_factory;
    std::shared_ptr<GUIBase> m_dialog;
    std::thread m_dialogThread;
    /* Replaced dialogs still on the screen, ended when the service ends. */
    std::vector<std::pair<std::shared_ptr<GUIBase>, std::thread>> m_retired;
    std::atomic<u32> m_stop{0};
    u32 m_rounds = 0;
};
