/* Stored objects of the FAT model: the attribute blobs the PKCS#11 module
 * keeps, stored as files with ids in the object ranges. The blobs of key and
 * certificate objects belong to a container key spec, and their lengths
 * are also kept in the container's record of the container table. */
#include <string.h>

#include <vector>

#include "fat_files.h"
#include "fat_hooks.h"
#include "fat_rules.h"
#include "ko/runtime.h"

namespace fat {
namespace {

// Capacity handed to ListIds; the same variable then carries back the number of entries found,
// which bounds the loops over them.
constexpr u32 kListMax = 512;
constexpr u32 kRecordSize = 112;
// Records that fit in the table copy in the shared header. The container limit comes from the
// token record and is not tied to this number, so PutRecord tests against it before copying.
constexpr u32 kImageRecords = KO_FAT_CONTAINERS_SIZE / kRecordSize;
constexpr u32 kLimitAt = 40; /* container limit in the token record */
constexpr u32 kAnyKind = 0xFFFFFFFFu;
constexpr u32 kKindCert = 1, kKindPub = 2, kKindPri = 3;
constexpr u32 kR_BadContainer = 0xE0603105u;

static_assert(KO_FAT_CONTAINERS_SIZE % kRecordSize == 0, "whole records in the image copy");

/* Offsets in a container record: the key-info block of a key spec and the
 * blob length of an object kind. */
u32 KeyInfoAt(u32 keySpec) { return keySpec == 2 ? 64 : 100; }

// Each length is a four-byte little-endian value, in the order certificate, public key, private
// key. For key spec 2 they stand at 88, 92 and 96, for any other value at 76, 80 and 84. The last
// one of key spec 2 ends at byte 99, right before the key-info block at 100.
u32 BlobLengthAt(u32 keySpec, u32 kind)
{
    const u32 base = keySpec == 2 ? 88 : 76;
    return base + (kind == kKindCert ? 0 : kind == kKindPub ? 4 : 8);
}

// The flag bytes follow another order than the lengths: public key, private key, certificate. The
// certificate flag of key spec 1 is at 100 + 2 = 102, while its length is at 76.
u32 FlagAt(u32 keySpec, u32 kind)
{
    return KeyInfoAt(keySpec) + (kind == kKindPub ? 0 : kind == kKindPri ? 1 : 2);
}

u32 ContainerLimit(Fs &fs, u32 *limit)
{
    // The limit is taken from the shared header, so the token record has to be loaded there first.
    KO_TRY(fatLoadTokenRecord(fs.ctx));
    *limit = fs.V().Head()->au1TokenInfo[kLimitAt];
    return KO_R_OK;
}

// Read and Write take no file id and act on the selected file, so this has to precede each access
// to the table. It also replaces an object file selected earlier.
u32 SelectTable(Fs &fs)
{
    DirItem item;
    KO_TRY(fs.V().Select(KO_FAT_ID_CONTAINERS, nullptr, 0, 1, &item));
    return KO_R_OK;
}

/* The used record of a 1-based container index. */
u32 GetRecord(Fs &fs, u32 index, u8 *record)
{
    u32 limit = 0;
    KO_TRY(ContainerLimit(fs, &limit));
    // Zero must be refused before the subtraction below, where index - 1 would wrap to 0xFFFFFFFF.
    // Index 3 reads 112 bytes from offset 224.
    if (index == 0 || index > limit)
        return KO_FAIL(kR_BadContainer);
    KO_TRY(SelectTable(fs));
    KO_TRY(fs.V().Read((index - 1) * kRecordSize, kRecordSize, record));
    // A zero first byte marks an unused record; FatObjectList skips records by the same test.
    if (record[0] == 0)
        return KO_FAIL(kR_BadContainer);
    return KO_R_OK;
}

// The index is not checked here: NoteBlob calls this after GetRecord has accepted the same index.
// The file is written first, so a failed write leaves the cached copy untouched.
u32 PutRecord(Fs &fs, u32 index, const u8 *record)
{
    KO_TRY(SelectTable(fs));
    KO_TRY(fs.V().Write((index - 1) * kRecordSize, kRecordSize, record));
    // The cached copy is refreshed when it is marked valid and has room for this record; without
    // this, readers of the cache would see the old lengths and flags.
    BlkFatShmHeaderTag *h = fs.V().Head();
    if (index - 1 < kImageRecords && (h->u4CacheValid & KO_FAT_CACHE_CONTAINERS))
        memcpy(h->au1Containers + (index - 1) * kRecordSize, record, kRecordSize);
    return KO_R_OK;
}

/* Notes a key object's blob in its container record (length 0: gone). */
u32 NoteBlob(Fs &fs, u32 id, u32 length)
{
    u32 kind = 0, index = 0, keySpec = 0;
    // Other ids have no container record, so there is nothing to note and the call succeeds.
    if (!fatObjectParseKeyId(id, &kind, &index, &keySpec))
        return KO_R_OK;
    u8 record[kRecordSize];
    KO_TRY(GetRecord(fs, index, record));
    PutLe32(record + BlobLengthAt(keySpec, kind), length);
    // Bit 0x2 follows the length and the other bits stay: 0x05 becomes 0x07 for a blob and returns
    // to 0x05 at length 0.
    u8 &flags = record[FlagAt(keySpec, kind)];
    flags = length ? (u8)(flags | 0x2u) : (u8)(flags & ~0x2u);
    KO_TRY(PutRecord(fs, index, record));
    return KO_R_OK;
}

// Fetches the current container limit for the id check, then hands back the file id and area that
// Select, Create or Delete need.
u32 CheckId(Fs &fs, u32 kindWanted, u32 id, u16 *fileId, u32 *area, u32 *kind)
{
    u32 limit = 0;
    KO_TRY(ContainerLimit(fs, &limit));
    KO_TRY(fatObjectCheckId(kindWanted, id, limit, fileId, area, kind));
    return KO_R_OK;
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" {

u32 FatObjectList(u32 u4SlotId, u32 u4AppId, u32 u4Private, u32 *pu4Ids, u32 *pu4Count)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    // Vector allocation can throw, so the body runs inside ko::Guard; the entry points here that
    // build no vector do without it.
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Fs fs(u4SlotId);
        KO_TRY(OpenFs(u4SlotId, &fs));
        std::vector<DirItem> items(kListMax);
        u32 n = kListMax;
        KO_TRY(ListIds(fs.V(), u4Private == 1 ? 2 : 1, 1, items.data(), &n));
        std::vector<u32> ids;
        for (u32 i = 0; i < n; ++i)
            ids.push_back(items[i].id);
        u32 limit = 0;
        KO_TRY(ContainerLimit(fs, &limit));
        std::vector<u8> table(limit * kRecordSize);
        // With a limit of 0 the table is neither selected nor read, and the record loop below does
        // not run.
        if (limit) {
            KO_TRY(SelectTable(fs));
            KO_TRY(fs.V().Read(0, (u32)table.size(), table.data()));
        }
        // Pairs of key spec and object kind, in the order the ids are reported within one
        // container: key spec 2 comes before 1.
        static const u32 kPrivate[][2] = {{2, kKindPri}, {1, kKindPri}};
        static const u32 kPublic[][2] = {
            {2, kKindPub}, {2, kKindCert}, {1, kKindPub}, {1, kKindCert}};
        // Indexed by kind, so slot 0 is a filler. A private key of key spec 2 in the record with r
        // = 4 gets 0x6000 | 0x200 | 4 = 0x6204.
        static const u32 kBase[4] = {0, 0x7000, 0x5000, 0x6000};
        for (u32 r = 0; r < limit; ++r) {
            const u8 *record = table.data() + r * kRecordSize;
            if (record[0] == 0)
                continue;
            // A nonzero length in the record is what makes a key or certificate object appear
            // here; its file is not opened.
            const auto take = [&](const u32(*list)[2], u32 count) {
                for (u32 i = 0; i < count; ++i)
                    if (Le32(record + BlobLengthAt(list[i][0], list[i][1])) != 0)
                        ids.push_back(kBase[list[i][1]] | list[i][0] << 8 | r);
            };
            if (u4Private == 1)
                take(kPrivate, 2);
            else
                take(kPublic, 4);
        }
        KO_TRY(KoGetReturnCount(ids.data(), (u32)ids.size(), pu4Ids, pu4Count, sizeof(u32)));
        return KO_R_OK;
    });
}

u32 FatObjectFilter(u32 u4SlotId, u32 u4AppId, u32 u4Kind, u32 *pu4Ids, u32 *pu4Count)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4Ids || !pu4Count)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    u32 limit = 0;
    KO_TRY(ContainerLimit(fs, &limit));
    u32 kept = 0;
    // Compacts the list in place. The id is saved and its slot cleared before the kept ids are
    // written, which works because kept never exceeds i. If the middle one of three ids does not
    // match, the array ends as first, third, 0 with a count of 2.
    for (u32 i = 0; i < *pu4Count; ++i) {
        u16 fileId = 0;
        u32 area = 0, kind = 0;
        const u32 id = pu4Ids[i];
        pu4Ids[i] = 0;
        // Called without KO_TRY, so an id that fails the check is dropped and does not end the
        // whole call.
        if (fatObjectCheckId(kAnyKind, id, limit, &fileId, &area, &kind) == KO_R_OK &&
            kind == u4Kind)
            pu4Ids[kept++] = id;
    }
    *pu4Count = kept;
    return KO_R_OK;
}

u32 FatObjectRead(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, u8 *pu1Buf, u32 *pu4Len)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4Len)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Fs fs(u4SlotId);
        KO_TRY(OpenFs(u4SlotId, &fs));
        u16 fileId = 0;
        u32 area = 0, kind = 0;
        KO_TRY(CheckId(fs, kAnyKind, u4ObjectId, &fileId, &area, &kind));
        DirItem item;
        KO_TRY(fs.V().Select(fileId, nullptr, 0, area, &item));
        // The extra byte keeps the buffer non-empty for an empty file; the true size is what goes
        // to KoGetReturnData.
        std::vector<u8> blob(item.size + 1u);
        if (item.size)
            KO_TRY(fs.V().Read(0, item.size, blob.data()));
        KO_TRY(KoGetReturnData(blob.data(), item.size, pu1Buf, pu4Len));
        return KO_R_OK;
    });
}

u32 FatObjectWrite(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, const u8 *pu1Data, u32 u4Len)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    u16 fileId = 0;
    u32 area = 0, kind = 0;
    KO_TRY(CheckId(fs, kAnyKind, u4ObjectId, &fileId, &area, &kind));
    DirItem item;
    KO_TRY(fs.V().Select(fileId, nullptr, 0, area, &item));
    // Must come before NoteBlob, which selects the container table for key objects; a later Write
    // would land in that table.
    KO_TRY(fs.V().Write(0, u4Len, pu1Data));
    KO_TRY(NoteBlob(fs, u4ObjectId, u4Len));
    return KO_R_OK;
}

u32 FatObjectCreate(u32 u4SlotId, u32 u4AppId, u32 u4Kind, u32 u4Size, u32 *pu4ObjectId)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4ObjectId)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    struct Row {
        u32 kind;
        u16 first;
        u32 area;
    };
    // First id and area for each kind. Kind 3 is created in area 1, although FatObjectList adds
    // its ids from the records to the private list.
    static const Row kRows[] = {{0, 0x2300, 1}, {1, 0x7000, 1}, {2, 0x5000, 1},
                                {3, 0x6000, 1}, {4, 0x2200, 2}, {0x8000, 0x2400, 2}};
    const Row *row = nullptr;
    for (const Row &r : kRows)
        if (r.kind == u4Kind)
            row = &r;
    if (!row)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Fs fs(u4SlotId);
        KO_TRY(OpenFs(u4SlotId, &fs));
        std::vector<DirItem> items(kListMax);
        u32 n = kListMax;
        KO_TRY(ListIds(fs.V(), row->area, 1, items.data(), &n));
        const bool keyKind = u4Kind >= 1 && u4Kind <= 3;
        u16 fileId = 0;
        // A key object's id encodes its container and key spec, so the caller must supply it in
        // *pu4ObjectId. For other kinds a nonzero value asks for that id, and 0 asks for a free
        // one.
        if (keyKind || *pu4ObjectId != 0) {
            u32 area = 0, kind = 0;
            KO_TRY(CheckId(fs, u4Kind, *pu4ObjectId, &fileId, &area, &kind));
        } else {
            // Takes the lowest unused id of the 256 from row->first: with 0x2300 in use and 0x2301
            // free, kind 0 gets 0x2301. No range starts at 0, so 0 can mean that none was found.
            for (u32 k = 0; k < 256 && fileId == 0; ++k) {
                const u16 candidate = (u16)(row->first + k);
                bool used = false;
                for (u32 i = 0; i < n && !used; ++i)
                    used = items[i].id == candidate;
                if (!used)
                    fileId = candidate;
            }
            if (fileId == 0)
                return KO_FAIL(KO_R_FAT_NO_FREE_ID);
        }
        // The container record is not touched here; a key object's length is noted when
        // FatObjectWrite stores the blob.
        KO_TRY(fs.V().Create(fileId, u4Size, row->area, nullptr, 0));
        *pu4ObjectId = fileId;
        return KO_R_OK;
    });
}

u32 FatObjectDelete(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    u16 fileId = 0;
    u32 area = 0, kind = 0;
    KO_TRY(CheckId(fs, kAnyKind, u4ObjectId, &fileId, &area, &kind));
    // The record is cleared first, so if the deletion then fails, a file is left that the record
    // no longer lists. For a key object an unused container record ends the call before the file
    // is touched.
    KO_TRY(NoteBlob(fs, u4ObjectId, 0));
    KO_TRY(fs.V().Delete(fileId, area));
    return KO_R_OK;
}

u32 FatObjectGetKeyPairId(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4PubKeyId,
                          u32 *pu4PriKeyId, u32 *pu4CertId)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    u8 record[kRecordSize];
    KO_TRY(GetRecord(fs, u4CntId, record));
    // Same layout as in FatObjectList, with the container index made zero-based. Container 5 with
    // key spec 2 gives 512 + 4 = 0x204, hence 0x5204, 0x6204 and 0x7204. The ids are computed
    // whether or not the blobs exist.
    const u32 k = 256u * (u4KeySpec & 0xFu) + (u4CntId - 1);
    if (pu4PubKeyId)
        *pu4PubKeyId = 0x5000u + k;
    if (pu4PriKeyId)
        *pu4PriKeyId = 0x6000u + k;
    if (pu4CertId)
        *pu4CertId = 0x7000u + k;
    return KO_R_OK;
}

u32 FatObjectGetCntHandle(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, u32 *pu4CntId, u32 *pu4KeySpec)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    BlkFatTokenCtxTag *ctx = nullptr;
    // Called for its check alone: the context is not used afterwards, and the answer comes from
    // the id without reading the container record.
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    u32 kind = 0, index = 0, keySpec = 0;
    if (!fatObjectParseKeyId(u4ObjectId, &kind, &index, &keySpec))
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    if (pu4CntId)
        *pu4CntId = index;
    if (pu4KeySpec)
        *pu4KeySpec = keySpec;
    return KO_R_OK;
}

} // extern "C"
