/* Shared rules of the FAT operations, as tables. */
#include "fat_rules.h"

#include <string.h>

#include "fat_hooks.h"

namespace {

// Marks a hash and key pair that has no code, so no real code in kSignCodes may be 0xFF.
constexpr u8 kRefused = 0xFF;

struct SignRow {
    u32 hash;
    u8 rsa, sm2;
};
constexpr SignRow kSignCodes[] = {
    {0x80000001u, 4, kRefused}, {0x80000002u, 0, kRefused},    {0x80000003u, 1, 7},
    {0x80000004u, 2, kRefused}, {0x80000005u, 3, kRefused},    {0x80000006u, kRefused, 6},
    {0x80000007u, 5, kRefused}, {0x800000FFu, 0x7F, kRefused},
};

struct SymmRow {
    u32 id;
    u8 code;
    u32 block, key;
};
// Block and key are lengths in bytes: id 0x10 gives code 6, a block of 16 and a key of 24.
constexpr SymmRow kSymm[] = {
    {0x1, 1, 8, 8},     {0x2, 0, 8, 16},    {0x4, 2, 8, 24},
    {0x8, 5, 16, 16},   {0x10, 6, 16, 24},  {0x20, 7, 16, 32},
    {0x100, 3, 16, 16}, {0x200, 4, 16, 16}, {0x400, 8, 16, 16},
};

/* Object ranges: first id, last id, kind, area, key object. */
struct ObjectRow {
    u16 first, last;
    u32 kind, area;
    bool key;
};
constexpr ObjectRow kObjects[] = {
    {0x2200, 0x22FF, 4, 2, false},      {0x2300, 0x23FF, 0, 1, false},
    {0x2400, 0x24FF, 0x8000, 2, false}, {0x5000, 0x5FFF, 2, 1, true},
    {0x6000, 0x6FFF, 3, 1, true},       {0x7000, 0x7FFF, 1, 1, true},
};

constexpr u32 kHwld = u32('H') << 24 | u32('W') << 16 | u32('L') << 8 | u32('D');

bool UserFileId(u32 id)
{
    // The gaps keep plain file handles away from the objects: each range in kObjects lies in
    // 0x2000 to 0x2FFF or 0x5000 to 0x7FFF, which this refuses.
    return (id >= 0x0001 && id <= 0x1FFF) || (id >= 0x3000 && id <= 0x4FFF) ||
           (id >= 0x8000 && id <= 0xEFFF);
}

} // namespace

extern "C" {

u32 fatCheckAppIndex(u32 u4AppId)
{
    return u4AppId == 0 || u4AppId == 255 ? KO_R_OK : KO_FAIL(KO_R_SLOT_BAD_HANDLE);
}

u32 fatSignHashCode(u8 keyAlg, u32 u4HashAlgId, u8 *code)
{
    for (const SignRow &r : kSignCodes) {
        if (r.hash != u4HashAlgId)
            continue;
        // Algorithm 0 reads the RSA column and 1 the SM2 column: 0x80000003 gives 1 or 7, while
        // 0x80000006 gives 6 for SM2 and is refused for RSA. On failure *code is not written.
        const u8 c = keyAlg == 0 ? r.rsa : keyAlg == 1 ? r.sm2 : kRefused;
        if (c == kRefused)
            break;
        *code = c;
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_SLOT_BAD_ARG);
}

u32 fatPlatSignHashCode(const void *remote, u8 *code)
{
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(fat::PlatCfg(&plat));
    if (!remote)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const BlkRemoteAuthTag &r = *static_cast<const BlkRemoteAuthTag *>(remote);
    if (r.u4Mode != 0)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    /* The platform's model switch picks the key column: 1 RSA, 2 SM2. */
    if (plat->u4ModelSwitch != 1 && plat->u4ModelSwitch != 2)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return fatSignHashCode(static_cast<u8>(plat->u4ModelSwitch - 1), r.u4HashAlgId, code);
}

u32 fatHashCode(u32 n, u8 *code)
{
    /* 0xBF + n: the codes of SHA-256 (C2) to SM3 (C5) that cards take.
     * MD5 and SHA-1 have no code a card is known to take (the host hashes
     * them): none is made up for them. */
    if (n <= 2 || n > 15)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *code = static_cast<u8>(0xBF + n);
    return KO_R_OK;
}

u32 fatSymmAlgInfo(u32 u4SymmAlgId, u8 *code, u32 *block, u32 *key)
{
    for (const SymmRow &r : kSymm) {
        if (r.id != u4SymmAlgId)
            continue;
        if (code)
            *code = r.code;
        if (block)
            *block = r.block;
        if (key)
            *key = r.key;
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_SLOT_BAD_ARG);
}

u32 fatParseFileHandle(u32 custCode, u16 cosVersion, u32 handle, u16 *fileId, u32 *area)
{
    // The low 16 bits are the file id, bit 31 picks area 2, and the bits between must be zero:
    // 0x80003001 is file 0x3001 in area 2, 0x00013001 is refused. The two well-known ids pass only
    // for one customer code with version 1.
    const u32 id = handle & 0xFFFFu;
    const bool wellKnown = (id == KO_FAT_ID_TOKEN_INFO || id == KO_FAT_ID_CONTAINERS) &&
                           custCode == kHwld && cosVersion == 1;
    if ((handle & 0x7FFF0000u) || !(UserFileId(id) || wellKnown))
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    *fileId = static_cast<u16>(id);
    *area = (handle & 0x80000000u) ? 2 : 1;
    return KO_R_OK;
}

u32 fatObjectParseKeyId(u32 id, u32 *kind, u32 *container, u32 *keySpec)
{
    // Returns 1 for a match and 0 for none, not a result code. The low byte is the container's
    // index, reported from one, and the next digit the key spec: 0x6105 gives kind 3, container 6,
    // spec 1.
    const u32 low = id & 0xFFFFu;
    for (const ObjectRow &r : kObjects) {
        if (!r.key || low < r.first || low > r.first + 0x2FFu)
            continue;
        *kind = r.kind;
        *container = (low & 0xFFu) + 1;
        *keySpec = (low >> 8) & 0xFu;
        return 1;
    }
    return 0;
}

u32 fatObjectCheckId(u32 kindWanted, u32 id, u32 containerLimit, u16 *fileId, u32 *area, u32 *kind)
{
    const u32 low = id & 0xFFFFu;
    for (const ObjectRow &r : kObjects) {
        if (low < r.first || low > r.last)
            continue;
        // 0xFFFFFFFF accepts any kind. The ranges do not overlap, so a wrong kind can be refused
        // without trying the other rows.
        if (kindWanted != 0xFFFFFFFFu && kindWanted != r.kind)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        if (r.key) {
            // A key id needs spec 1 or 2 and an index below the limit. With a limit of 8, 0x5207
            // passes and 0x5208 is refused, as is 0x5300 for its spec.
            const u32 spec = (low >> 8) & 0xFu;
            if ((spec != 1 && spec != 2) || (low & 0xFFu) >= containerLimit)
                return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
        }
        *fileId = static_cast<u16>(low);
        *area = r.area;
        *kind = r.kind;
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_SLOT_BAD_ARG);
}

} // extern "C"
