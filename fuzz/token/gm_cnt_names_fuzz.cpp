// Container name lists as the card answers them, against the process's
// container nodes and the shared records: the first byte picks how many
// nodes and records of the application are filled with names from the
// list's start, the rest is the card's list. Every visited name lies in
// the list, and the nodes and records kept are exactly the listed ones.
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "gm_cnt_ops.h"

namespace {

constexpr u32 kAppId = 0x0101;

u32 Visit(const char *name, void *user)
{
    static_cast<std::set<std::string> *>(user)->insert(name);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const u32 fill = data[0] % 8;
    std::vector<char> names(data + 1, data + size);
    const u32 len = (u32)names.size();

    std::set<std::string> listed;
    if (gmWalkNames(names.data(), len, Visit, &listed) != 0)
        abort();
    for (const std::string &n : listed)
        if (n.empty() || n.size() >= len)
            abort();

    // Context and image are large: made once, their container tables set anew.
    static BlkGMTokenCtxTag *ctx = new BlkGMTokenCtxTag();
    static BlkGMShmImageTag *image = new BlkGMShmImageTag();
    memset(ctx->ablkCnt, 0, sizeof ctx->ablkCnt);
    memset(image->ablkCnt, 0, sizeof image->ablkCnt);
    ctx->pImage = image;
    BlkGMAppShmTag app{};
    app.u4AppId = kAppId;
    strcpy(app.szName, "APP");
    // Nodes and records named by pieces of the list itself (8 bytes each),
    // so that both listed and unlisted names occur.
    for (u32 i = 0; i < fill; ++i) {
        char name[9] = {};
        if (len) {
            const u32 at = (i * 8) % len;
            memcpy(name, names.data() + at, len - at < 8 ? len - at : 8);
        }
        if (!name[0])
            name[0] = 'x';
        BlkGMCntNodeTag &n = ctx->ablkCnt[i];
        n.u4CntId = 0x8000u | i;
        strcpy(n.szName, name);
        strcpy(n.szAppName, "APP");
        BlkGMCntShmTag &r = image->ablkCnt[i];
        r.u4AppId = kAppId;
        r.u4CntId = i + 1;
        strcpy(r.szName, name);
    }
    gmSyncCntList(ctx, 0, &app, names.data(), len);
    for (u32 i = 0; i < fill; ++i) {
        const BlkGMCntNodeTag &n = ctx->ablkCnt[i];
        const BlkGMCntShmTag &r = image->ablkCnt[i];
        if (n.szName[0] && !listed.count(n.szName))
            abort();
        if (r.szName[0] && !listed.count(r.szName))
            abort();
    }
    return 0;
}
