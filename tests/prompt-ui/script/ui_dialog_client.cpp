// A client process of the prompt server: starts, asks for one press-the-key
// window, asks once how it stands (it must be on the screen: a showing that
// failed is only told by the status) and ends it at once (nobody needs to
// answer it), then ends.
//   ui_dialog_client <product id in hexadecimal>
// Prints the dialog's result code and exits 0 when it was shown, 1 for the
// UI failure code, 2 for any other failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ko/slot.h"
#include "ko/ui_midware.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const u32 productId = static_cast<u32>(strtoul(argv[1], nullptr, 16));
    UiMidwareInit(0, productId, nullptr);
    BlkTokenUiCfgTag cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.u4SlotId = 1;
    cfg.u4AsyncMode = 1;
    u8 body[UI_BODY_SIZE] = {};
    tagBlkUiParam *block = nullptr;
    u32 rv = UiConfirmBegin(&cfg, body, &block);
    if (rv == KO_R_OK)
        rv = UiConfirmUpdate(block, body);
    if (rv == KO_R_OK)
        rv = UiConfirmWait(block, 0);
    const u32 ended = block ? UiConfirmEnd(&block) : KO_R_OK;
    if (rv == KO_R_OK)
        rv = ended;
    UiMidwareFinal();
    printf("%08X\n", rv);
    return rv == KO_R_OK ? 0 : rv == KO_R_SLOT_UI_FAILED ? 1 : 2;
}
