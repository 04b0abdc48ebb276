/*
 * Routes a request by its command: messages and confirmations have their own creators, the rest
 * goes to CreatePinDialog(), which may return null.
 */
#include "gtk_dialogs.h"

GUIBase *CreateGtkDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    switch (request->blkHeader.enUiCmdType) {
    case UI_CMD_MESSAGE:
        return CreateMessageDialog(request, std::move(config));
    case UI_CMD_CONFIRM:
        return CreateConfirmDialog(request, std::move(config));
    default:
        return CreatePinDialog(request, std::move(config));
    }
}
