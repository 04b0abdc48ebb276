// Fingerprint list records of the shared image, which any process may have
// written: after the first byte the input is the sixteen records as they
// stand; the first byte's top bit names one of them (low bits) after the
// application. A list handed out never counts more entries than a record
// holds, and the application's record is dropped by its name. The key is
// not reached here: a record that is not taken falls back to a card read
// that fails without a driver.
#include <stdlib.h>
#include <string.h>

#include "gm_fp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 + sizeof(BlkGMFpShmTag) * GM_FP_COUNT)
        return 0;
    // Context and image are large: made once, the list table set anew.
    static BlkGMTokenCtxTag *ctx = new BlkGMTokenCtxTag();
    static BlkGMShmImageTag *image = new BlkGMShmImageTag();
    ctx->pImage = image;
    memset(image->ablkFp, 0, sizeof image->ablkFp);
    memcpy(image->ablkFp, data + 1, size - 1);
    BlkGMAppShmTag app;
    memset(&app, 0, sizeof app);
    app.u4AppId = 1;
    strcpy(app.szName, "APP");
    if (data[0] & 0x80) {
        BlkGMFpShmTag &f = image->ablkFp[data[0] % GM_FP_COUNT];
        memset(f.szAppName, 0, sizeof f.szAppName);
        strcpy(f.szAppName, app.szName);
        f.u1Kind = 1;
    }
    BlkGMFpShmTag list;
    if (gmGetFpList(ctx, &app, 1, &list) == 0 && list.u1Count > GM_FP_ENTRIES)
        abort();
    gmDropFpList(ctx, &app);
    return 0;
}
