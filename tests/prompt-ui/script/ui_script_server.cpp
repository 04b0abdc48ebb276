// The scripted prompt server: the real server's sessions and dispatch with
// dialogs answered from the command line.
//   ui_script_server <main session> [--dump PREFIX [--mark-ended]] [--keep-alive MS] ACTION...
// --keep-alive shortens the watchdog's period, so that a test sees what it
// does without waiting for the program's minute.
#include <stdlib.h>
#include <string.h>

#include "script_dialog.h"

int main(int argc, char **argv)
{
    std::vector<std::string> actions;
    u32 keepAliveMs = KO_PROMPT_KEEP_ALIVE_MS;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
            kotest::SetDumpPrefix(argv[++i]);
            continue;
        }
        if (strcmp(argv[i], "--mark-ended") == 0) {
            kotest::SetMarkEnded(true);
            continue;
        }
        if (strcmp(argv[i], "--keep-alive") == 0 && i + 1 < argc) {
            keepAliveMs = static_cast<u32>(strtoul(argv[++i], nullptr, 10));
            continue;
        }
        actions.push_back(argv[i]);
    }
    kotest::SetScript(actions);
    return PromptServerRun(argc > 1 ? 2 : argc, argv, kotest::CreateScriptDialog, nullptr,
                           keepAliveMs);
}
