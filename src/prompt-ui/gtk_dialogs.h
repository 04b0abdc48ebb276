/* The GTK dialogs of the prompt server, one per dialog command. */
#pragma once
#include "ko/prompt_server.h"

/* The dialog for the request's command, or null when the server shows none. */
GUIBase *CreateGtkDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config);
GUIBase *CreatePinDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config);
GUIBase *CreateConfirmDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config);
GUIBase *CreateMessageDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config);
