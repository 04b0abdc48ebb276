// A dialog that answers from a script instead of a window: the stand-in for
// the user in headless tests of the UI client and the prompt server.
#pragma once
#include <string>
#include <vector>

#include "ko/prompt_server.h"

namespace kotest {

// One answer: "pin:A" (verify, new PIN), "pin:OLD/NEW" (change, unblock),
// "label:NAME" or "label:NAME/PIN", "button:N", "ok", "cancel", "hang"
// (until stopped), optionally led by "delay:MS:".
void SetScript(const std::vector<std::string> &actions);
// Where each request is written as received (deciphered), or "" for nowhere.
void SetDumpPrefix(const std::string &prefix);
// With a dump prefix: each dialog also leaves <prefix><n>.ended once it is
// gone (answered, cancelled or stopped), for tests that wait for that.
void SetMarkEnded(bool mark);
GUIBase *CreateScriptDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config);
// Scripted dialogs made and not yet deleted in this process.
int LiveScriptDialogs();

} // namespace kotest
