// The scripted prompt server: the real server's sessions and dispatch with
// dialogs answered from the command line.
//   ui_script_server <main session> [--dump PREFIX] ACTION...
#include <string.h>

#include "script_dialog.h"

int main(int argc, char **argv)
{
    std::vector<std::string> actions;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
            kotest::SetDumpPrefix(argv[++i]);
            continue;
        }
        actions.push_back(argv[i]);
    }
    kotest::SetScript(actions);
    return PromptServerRun(argc > 1 ? 2 : argc, argv, kotest::CreateScriptDialog);
}
