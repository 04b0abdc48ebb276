/* The container table of a FAT key (file 0xF002 of area 1): loading it into
 * the image, one record read and written at a time, and the application and
 * container operations. Records are the card's bytes: every length and
 * number in them is bounded before it addresses anything. */
#include <string.h>

#include <vector>

#include "fat_cnt.h"
#include "fat_confirm.h"
#include "fat_rules.h"
#include "ko/runtime.h"

namespace fat {
namespace {

// A customer code of this value makes Delete maintain the tag list as well as the certificate
// table.
constexpr u32 kGxpl = u32('G') << 24 | u32('X') << 16 | u32('P') << 8 | u32('L');
constexpr u32 kTagListCard = 225; /* block A in card file 0x2F3C */
constexpr u32 kTagListSize = 128;
constexpr u32 kTipErase = 5, kStatusErase = 2;
// An 8-byte head and eight slots of 8 bytes: 8 + 8 * 8 = 72. The bound of eight slots in
// CertRelease keeps every slot access inside this.
constexpr u32 kCertTableSize = 72;

// The image starts with this header, so what is written through the result changes the shared
// image itself, even though ctx is const.
BlkFatShmHeaderTag *Head(const BlkFatTokenCtxTag *ctx)
{
    return reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
}

// Turns the one status that stands for a refusal into the slot layer's cancel code; every other
// value passes unchanged, success included.
u32 UserCancelled(u32 rv) { return rv == 0xE0616FF8u ? KO_R_SLOT_CANCELLED : rv; }

// Best effort: neither an open nor a delete failure reaches the caller, which goes on to clear its
// record fields either way.
void DeleteObjectFile(BlkFatTokenCtxTag *ctx, u16 id)
{
    SlotCard card(ctx->m_u4SlotId);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    if (v.Open() == KO_R_OK)
        v.Delete(id, 1); /* a blob that is already gone is no failure */
}

/* Erases key files and certificate blocks of one key pair on the card (with
 * the user's confirmation on the key where the card asks for it). */
u32 EraseKeys(BlkFatTokenCtxTag *ctx, FatKeyInfo &ki, u8 *table, u32 flags)
{
    // ki and table are the caller's working copies. They are changed here before the card is
    // asked, so a caller must throw them away when this fails, as Delete does by returning before
    // it writes anything back.
    const u32 slot = ctx->m_u4SlotId;
    u16 pubFile = 0, priFile = 0;
    const u32 k = ki.m_u1KeyId;
    // Key ids count from 1 and 0 means no key, while the card's key files count from 0: id 3 gives
    // 0x8002 and 0x9002. The later steps read pubFile == 0 as "no keys to erase".
    if ((flags & 0x20) && k) {
        pubFile = static_cast<u16>(0x8000 + k - 1);
        priFile = static_cast<u16>(0x9000 + k - 1);
        ki.u1PubFlags = ki.u1PriFlags = ki.u1Size = ki.u1Alg = ki.m_u1KeyId = 0;
    }
    std::vector<u16> erase;
    u32 freedSlot = 0;
    if ((flags & 0x10) && ki.u4CertLen) {
        u32 freedMask = 0;
        KO_TRY(CertRelease(table, ki, &erase, &freedMask));
        // The cached bits go before the card erases anything, so they stay cleared even if the
        // erase then fails or is refused.
        Head(ctx)->u4CertCached &= ~freedMask;
        // Kept because the slot's own entry is emptied only at the end, after the card has agreed.
        freedSlot = ki.u1CertSlot;
        ki.m_u1CertExist = 0;
        ki.u4CertLen = 0;
    }
    const bool newCard = ctx->m_u2CosVer > 0x201;
    // With a version above 0x201 the card is told whenever there is a key pair or a certificate
    // block to erase. With 0x201 or lower it is told only when there are both; otherwise just the
    // bookkeeping below changes.
    const bool tell = pubFile ? (newCard || !erase.empty()) : (!erase.empty() && newCard);
    if (tell) {
        BlkPlatCfgTag *plat = nullptr;
        KO_TRY(PlatCfg(&plat));
        BlkTokenCfgTag *cfg = nullptr;
        KO_TRY(TokenGetCfg(slot, &cfg));
        u32 countdown = 0, closable = 0;
        KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetUiConfig, slot, kTipErase, &countdown, &closable));
        SlotCard card(slot);
        Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
        KO_TRY(v.Open());
        // The erase list holds bare offsets and lengths with no file id, so the certificate file
        // has to be selected before the command is sent.
        KO_TRY(v.SelectCardFile(KO_FAT_FILE_CERTS));
        Confirmation window(slot);
        window.Body().blkConfirmTip.u4Status = kStatusErase;
        KO_TRY(window.Begin(kTipErase, closable, cfg->u4Is1GKey));
        // The list holds two numbers for each block, offset and length, so six entries make a
        // count of 3.
        u32 rv = CosDeleteObjects(slot, pubFile, priFile, erase.data(),
                                  static_cast<u32>(erase.size() / 2));
        // This status leaves the outcome open: the window starts its countdown and the answer it
        // waits for replaces rv. Any other status is final at once.
        if (rv == 0xE0619083u) {
            window.SetCountdown(countdown);
            u8 answer[256];
            u32 answerLen = sizeof answer;
            rv = window.Wait(answer, &answerLen);
        }
        // The window is ended before rv is looked at, so a failed or refused erase does not skip
        // it.
        window.End();
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
    }
    // Reached only when the card step succeeded or was not needed, so a refused erase keeps the
    // cached key.
    if (pubFile)
        KeyCacheForget(ctx, k - 1);
    // Empties both words of the slot: slot 3 has its block mask at byte 24 and its second word at
    // byte 28. A zero second word is what CertRelease takes for an unused slot.
    if (freedSlot) {
        PutLe32(table + 8 + 8 * (freedSlot - 1), 0);
        PutLe32(table + 12 + 8 * (freedSlot - 1), 0);
    }
    return KO_R_OK;
}

/* Deletes in one key spec of record i; s is 0x200 (signature) or 0x100.
 * *freed gets the key id whose map bit the caller clears once the record no
 * longer names it (0 for none). */
u32 DeleteKeySpec(BlkFatTokenCtxTag *ctx, u32 i, u32 s, FatKeyInfo &ki, FatBlobLens &bl, u8 *table,
                  u32 flags, u32 *freed)
{
    *freed = 0;
    // Saved now, since EraseKeys zeroes the id that *freed must report at the end.
    const u32 k = ki.m_u1KeyId;
    /* The blob bits as they were: erasing the keys clears the flag bytes. */
    const FatKeyInfo before = ki;
    // In the low byte 0x10 asks for the certificate and 0x20 for the keys. The 0x1000 and 0x2000
    // steps may add to w, which then decides which object files and record fields go.
    u32 w = flags & 0xFF;
    KO_TRY(EraseKeys(ctx, ki, table, w));
    // Object ids join kind, key spec and record number: the signature spec of record 2 has
    // certificate 0x7202, public key 0x5202 and private key 0x6202.
    const u16 certObj = static_cast<u16>(0x7000 + s + i), pubObj = static_cast<u16>(0x5000 + s + i),
              priObj = static_cast<u16>(0x6000 + s + i);
    // Removes the public half alone while a private half remains. With no private half nothing of
    // the pair would be left, so the whole pair goes: 0x20 spares an existing certificate, 0x30
    // clears the whole key spec.
    if (flags & 0x1000) {
        if (!ki.u1PriFlags) {
            w |= ki.m_u1CertExist ? 0x20 : 0x30;
        } else if (ki.u1PubFlags) {
            DeleteObjectFile(ctx, pubObj);
            ki.u1PubFlags = 0;
            bl.u4Pub = 0;
        }
    }
    // The mirror case for the private half; a pair with only a public half is left as it is. With
    // 0x3000 on a full pair, the step above clears the public half, so this one finds none and
    // takes the rest of the pair.
    if (flags & 0x2000) {
        if (ki.u1PubFlags && ki.u1PriFlags) {
            DeleteObjectFile(ctx, priObj);
            ki.u1PriFlags = 0;
            bl.u4Pri = 0;
        } else if (!ki.u1PubFlags) {
            w |= ki.m_u1CertExist ? 0x20 : 0x30;
        }
    }
    const bool certToo = (w & 0x10) != 0, keysToo = (w & 0x20) != 0;
    if (certToo && keysToo) {
        // The old flags are tested, and only those with bit 2 set lead to an object file being
        // deleted.
        if (before.m_u1CertExist & 2)
            DeleteObjectFile(ctx, certObj);
        if (before.u1PubFlags & 2)
            DeleteObjectFile(ctx, pubObj);
        if (before.u1PriFlags & 2)
            DeleteObjectFile(ctx, priObj);
        memset(&bl, 0, sizeof bl);
        memset(&ki, 0, sizeof ki);
    } else if (certToo) {
        if (before.m_u1CertExist & 2)
            DeleteObjectFile(ctx, certObj);
        bl.u4Cert = 0;
        ki.m_u1CertExist = 0;
        ki.u1CertSlot = 0;
        ki.u4CertLen = 0;
    } else if (keysToo) {
        if (before.u1PubFlags & 2)
            DeleteObjectFile(ctx, pubObj);
        if (before.u1PriFlags & 2)
            DeleteObjectFile(ctx, priObj);
        bl.u4Pub = bl.u4Pri = 0;
        ki.u1PubFlags = ki.u1PriFlags = ki.u1Size = ki.u1Alg = ki.m_u1KeyId = 0;
    }
    // Reported only when the whole pair is gone; removing one half leaves the id in the record and
    // its map bit taken.
    if (keysToo && k)
        *freed = k;
    return KO_R_OK;
}

// Bit 0x02 picks the signature spec, 0x01 the other, 0x10 certificates and 0x20 keys. Work is done
// on copies of the record and certificate table: the erasing comes first, then the record, the
// pair map, the table and the tag list are written. A failure returns at once and undoes no
// earlier step.
u32 Delete(u32 slot, u32 app, u32 index, u32 flags)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    u32 r = 0;
    KO_TRY(fatCntGetRecord(slot, &ctx, index, &rec, &r));
    u8 table[kCertTableSize];
    memcpy(table, ctx->m_pHeader + KO_FAT_CERT_TABLE, sizeof table);
    u8 tags[2] = {};
    u32 freed[2] = {};
    if (flags & 0x02) {
        // The slot number is read before DeleteKeySpec clears it, because the tag list is updated
        // last; 0 means no tag to remove.
        tags[0] = (flags & 0x10) ? rec.sign.u1CertSlot : 0;
        KO_TRY(UserCancelled(
            DeleteKeySpec(ctx, r, 0x200, rec.sign, rec.signB, table, flags, &freed[0])));
    }
    if (flags & 0x01) {
        tags[1] = (flags & 0x10) ? rec.exch.u1CertSlot : 0;
        KO_TRY(UserCancelled(
            DeleteKeySpec(ctx, r, 0x100, rec.exch, rec.exchB, table, flags, &freed[1])));
    }
    // Only exactly 0x33, both specs with keys and certificates, wipes the name too and so frees
    // the record. With 0x31, for example, the container stays under its name.
    if (flags == 0x33)
        memset(&rec, 0, sizeof rec);
    KO_TRY(fatCntWriteRecord(ctx, r, &rec));
    /* Only an index no record names goes back to the map: a key pulled out
     * before this leaves the index taken, never free while named. */
    for (u32 k : freed)
        if (k)
            KO_TRY(fatKeyPairMapClear(ctx, k - 1));
    u32 rv = WriteHeaderSpan(ctx, ctx->m_pHeader + KO_FAT_CERT_TABLE, table, sizeof table,
                             KO_FAT_CERT_TABLE);
    if (rv != KO_R_OK) {
        // The record has already changed by now, so the change is announced even though the table
        // write failed.
        fatIncEventCounters(ctx, KO_EVENT_TOKEN_CHANGED);
        return KO_FAIL(rv);
    }
    if (ctx->m_u4CustCode == kGxpl && ctx->m_pTagList) {
        u8 list[kTagListSize];
        memcpy(list, ctx->m_pTagList, sizeof list);
        for (u8 t : tags)
            if (t)
                TagListRemove(list, t);
        KO_TRY(WriteHeaderSpan(ctx, ctx->m_pTagList, list, sizeof list, kTagListCard));
    }
    fatIncEventCounters(ctx, KO_EVENT_TOKEN_CHANGED);
    return KO_R_OK;
}

void ConvertCntInfo(const FatKeyInfo &ki, const FatBlobLens &bl, BlkCntKeyAttrTag *out)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "ConvertCntInfo pblkFatKeyInfo->m_u1KeyId = %02X pblkFatKeyInfo->m_u1CertExist = %02X",
            ki.m_u1KeyId, ki.m_u1CertExist);
    // Any nonzero flag byte counts as present; its single bits are not passed on.
    out->m_u4ExistFlag = (ki.u1PubFlags ? KO_CNT_HAS_PUBKEY : 0) |
                         (ki.u1PriFlags ? KO_CNT_HAS_PRIKEY : 0) |
                         (ki.m_u1CertExist ? KO_CNT_HAS_CERT : 0);
    out->m_u4KeyType = ki.u1Alg;
    // Algorithm 1 is always reported as 256 bits; otherwise the size byte counts units of 1024, so
    // 2 gives 2048.
    out->m_u4KeyBits = ki.u1Alg == 1 ? 256 : ki.u1Size * 1024u;
    out->m_u4CertLen = ki.u4CertLen;
    // These three fields carry the blob lengths, in the order public, private, certificate.
    out->m_au4ModelUse[0] = bl.u4Pub;
    out->m_au4ModelUse[1] = bl.u4Pri;
    out->m_au4ModelUse[2] = bl.u4Cert;
}

} // namespace

// Frees one certificate's blocks in the table copy and lists them for the card. Byte 0 is the slot
// count, byte 1 the block count, bytes 2-3 the block size and bytes 4-7 the used map; the slots
// follow. It does not empty the slot itself: that is left to the caller.
u32 CertRelease(u8 *table, const FatKeyInfo &ki, std::vector<u16> *erase, u32 *freedMask)
{
    const u32 s = ki.u1CertSlot;
    // Slots count from 1, and the fixed limit of 8 holds whatever count byte 0 claims.
    if (s < 1 || s > table[0] || s > 8 || Le32(table + 12 + 8 * (s - 1)) == 0)
        return KO_FAIL(KO_R_FAT_CERT_RANGE);
    const u32 mask = Le32(table + 8 + 8 * (s - 1));
    const u32 k = Le16(table + 2), blocks = table[1] < 32 ? table[1] : 32;
    u32 used = Le32(table + 4);
    *freedMask = 0;
    for (u32 j = 0; j < 32; ++j) {
        if (!((mask >> j) & 1u))
            continue;
        /* A block the file does not have, or one past 64 KiB: damage. */
        if (j >= blocks || (j + 1) * k > 0xFFFFu)
            return KO_FAIL(KO_R_FAT_CERT_RANGE);
        // With 0x800-byte blocks and mask 5, blocks 0 and 2 are listed as 0, 0x800, 0x1000, 0x800,
        // and bits 0 and 2 leave the used map.
        erase->push_back(static_cast<u16>(j * k));
        erase->push_back(static_cast<u16>(k));
        *freedMask |= 1u << j;
        used &= ~(1u << j);
    }
    // Written back only after the loop, so a damaged mask leaves the table unchanged, though erase
    // and *freedMask may already hold some blocks.
    PutLe32(table + 4, used);
    return KO_R_OK;
}

void CntAttr(const FatCntRecord &rec, u32 index, BlkCntAttrTag *out)
{
    memset(out, 0, sizeof *out);
    const u32 n = NameLength(rec.szName, sizeof rec.szName);
    memcpy(out->m_szName, rec.szName, n);
    out->m_u4NameLen = n;
    out->m_u4CntIndex = index & 0xFFu;
    ConvertCntInfo(rec.sign, rec.signB, &out->m_blkSignKey);
    ConvertCntInfo(rec.exch, rec.exchB, &out->m_blkExchKey);
}

// Gives a number counted from 1 and leaves *index alone on a miss. An empty name matches nothing,
// so free records are never found. The miss is returned without KO_FAIL; FatCntFind adds that.
u32 CntFind(const FatCntRecord *table, u32 limit, const char *name, u32 *index)
{
    // A result of 64 means 64 characters or more; name[64] is looked at only then, so a shorter
    // string is not read past its end.
    const u32 want = NameLength(name, 64);
    /* No record holds a name longer than its field. */
    if (want == 64 && name[64])
        return KO_R_FAT_NO_CNT;
    /* The whole name must match: "ab" never finds "abc". */
    for (u32 r = 0; want && r < limit; ++r) {
        if (NameLength(table[r].szName, sizeof table[r].szName) == want &&
            memcmp(table[r].szName, name, want) == 0) {
            *index = r + 1;
            return KO_R_OK;
        }
    }
    return KO_R_FAT_NO_CNT;
}

u32 KeyPairSlots(const BlkFatTokenCtxTag *ctx)
{
    /* The map has 32 bits: a header claiming more gets no more. */
    const u32 m = ctx->m_pHeader ? ctx->m_pHeader[57] : 0;
    return m > 32 ? 32 : m;
}

void KeyCacheForget(BlkFatTokenCtxTag *ctx, u32 index)
{
    // Only indexes 0 to 15 have a cache bit; a higher one has nothing to forget.
    if (index < 16)
        Head(ctx)->u4CacheValid &= ~KO_FAT_KEY_CACHE_BIT(index);
}

// Changes only the note in the shared header; nothing is sent to the card.
void SelectForget(BlkFatTokenCtxTag *ctx) { Head(ctx)->u2SelectedFile = 0; }

// The field need not end in a zero: a full one gives max, and the byte at max is not read.
u32 NameLength(const char *field, u32 max)
{
    u32 n = 0;
    while (n < max && field[n])
        ++n;
    return n;
}

} // namespace fat

using namespace fat;

extern "C" {

u32 fatCntLimit(const BlkFatTokenCtxTag *ctx)
{
    // The count comes from the token record in the image, so that must be loaded first, as
    // fatLoadCntTable does. A count of 5 stays 5, 12 becomes 8.
    const u32 n = Head(ctx)->au1TokenInfo[40];
    /* The image holds eight records; a card claiming more keeps eight. */
    return n > KO_FAT_CNT_IMAGE_RECORDS ? KO_FAT_CNT_IMAGE_RECORDS : n;
}

// Hands out pointers into the shared image, not copies. The card is read only while the containers
// bit is clear; either output may be null.
u32 fatLoadCntTable(BlkFatTokenCtxTag *ctx, FatCntRecord **table, u8 **tokenRecord)
{
    KO_TRY(fatLoadTokenRecord(ctx));
    BlkFatShmHeaderTag *h = Head(ctx);
    if (!(h->u4CacheValid & KO_FAT_CACHE_CONTAINERS)) {
        SlotCard card(ctx->m_u4SlotId);
        Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
        KO_TRY(v.Open());
        DirItem item;
        KO_TRY(v.Select(KO_FAT_ID_CONTAINERS, nullptr, 0, 1, &item));
        // Read into a zeroed local buffer first, so a failed read leaves the image and its valid
        // bit untouched.
        u8 records[KO_FAT_CONTAINERS_SIZE] = {};
        u32 n = fatCntLimit(ctx) * KO_FAT_CNT_RECORD;
        /* A short table file: the records it lacks read as free. */
        if (item.size < n)
            n = item.size;
        KO_TRY(v.Read(0, n, records));
        memcpy(h->au1Containers, records, sizeof records);
        // Set last, once the image holds the whole table.
        h->u4CacheValid |= KO_FAT_CACHE_CONTAINERS;
    }
    if (table)
        *table = reinterpret_cast<FatCntRecord *>(h->au1Containers);
    if (tokenRecord)
        *tokenRecord = h->au1TokenInfo;
    return KO_R_OK;
}

u32 fatCntGetRecord(u32 slot, BlkFatTokenCtxTag **ctx, u32 index, FatCntRecord *copy, u32 *recNo)
{
    KO_TRY(fatGetFormattedContext(slot, ctx));
    FatCntRecord *table = nullptr;
    KO_TRY(fatLoadCntTable(*ctx, &table, nullptr));
    // The range check must come before the name check, which indexes the table with index - 1. An
    // empty name marks a free record and counts as a bad id.
    if (index < 1 || index > fatCntLimit(*ctx) || !table[index - 1].szName[0])
        return KO_FAIL(KO_R_FAT_BAD_CNT);
    if (copy)
        memcpy(copy, &table[index - 1], sizeof *copy);
    // Ids count from 1, record numbers from 0: id 3 is record 2.
    if (recNo)
        *recNo = index - 1;
    return KO_R_OK;
}

// Writes only the span that differs from the image, so the image must match the card beforehand.
// Callers therefore change a copy and pass that, never the image's own record, which would show no
// difference.
u32 fatCntWriteRecord(BlkFatTokenCtxTag *ctx, u32 recNo, const FatCntRecord *record)
{
    if (recNo >= KO_FAT_CNT_IMAGE_RECORDS)
        return KO_FAIL(KO_R_FAT_BAD_CNT);
    u8 *image = Head(ctx)->au1Containers + KO_FAT_CNT_RECORD * recNo;
    const u8 *now = reinterpret_cast<const u8 *>(record);
    // Goes in as the size to compare and comes back as the length of the differing span. If record
    // 2 differs over 4 bytes from byte 10, those 4 bytes go to offset 2 * KO_FAT_CNT_RECORD + 10.
    // Zero means nothing changed and the card is not touched.
    u32 length = KO_FAT_CNT_RECORD;
    const u32 first = DiffRange(now, image, &length);
    if (!length)
        return KO_R_OK;
    SlotCard card(ctx->m_u4SlotId);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    KO_TRY(v.SelectCardFile(KO_FAT_FILE_AREA1));
    DirItem item;
    KO_TRY(v.Select(KO_FAT_ID_CONTAINERS, nullptr, 0, 1, &item));
    KO_TRY(v.Write(KO_FAT_CNT_RECORD * recNo + first, length, now + first));
    // The image follows only after the card has taken the write; a failure leaves it with the old
    // record.
    memcpy(image, now, KO_FAT_CNT_RECORD);
    return KO_R_OK;
}

// There is a single application with id 0, so nothing is created: the call checks that the token
// has a formatted context and ignores the name and the other arguments.
u32 FatAppCreate(u32 u4SlotId, const char *, const u8 *, u32, u32, const u8 *, u32, u32, u32,
                 u32 *pu4AppId)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    if (pu4AppId)
        *pu4AppId = 0;
    return KO_R_OK;
}

/* The slot service keeps the FAT application list itself. */
u32 FatAppEnum(u32 u4SlotId, u8 *, u32 *)
{
    // Neither the list nor its length is written here.
    BlkFatTokenCtxTag *ctx = nullptr;
    return fatGetFormattedContext(u4SlotId, &ctx);
}

u32 FatAppDelete(u32 u4SlotId, const char *)
{
    // Removes nothing; the result only tells whether a formatted context could be had.
    BlkFatTokenCtxTag *ctx = nullptr;
    return fatGetFormattedContext(u4SlotId, &ctx);
}

u32 FatAppOpen(u32 u4SlotId, const char *, u32 *pu4AppId)
{
    // The name is not compared: any name opens application 0.
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    if (pu4AppId)
        *pu4AppId = 0;
    return KO_R_OK;
}

u32 FatAppGetId(u32 u4SlotId, u32 u4AppId, u32 *pu4Id)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    // Both 0 and 255 are accepted for the one application, and both give id 0.
    if (u4AppId != 0 && u4AppId != 255)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (pu4Id)
        *pu4Id = 0;
    return KO_R_OK;
}

u32 FatAppClose(u32 u4SlotId, u32 u4AppId)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    BlkFatTokenCtxTag *ctx = nullptr;
    return fatGetFormattedContext(u4SlotId, &ctx);
}

u32 FatCntGetId(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 *pu4Id)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatCntGetRecord(u4SlotId, &ctx, u4CntId, nullptr, nullptr));
    // The answer is 0 for every container that exists; the lookup above is there to reject ids
    // that name none.
    if (pu4Id)
        *pu4Id = 0;
    return KO_R_OK;
}

u32 FatCntList(u32 u4SlotId, u32 u4AppId, u32 *pu4CntIds, u32 *pu4Count)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4Count)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    FatCntRecord *table = nullptr;
    KO_TRY(fatLoadCntTable(ctx, &table, nullptr));
    u32 ids[KO_FAT_CNT_IMAGE_RECORDS];
    u32 n = 0;
    // Free records are skipped but keep their number: with records 0 and 2 in use the ids are 1
    // and 3.
    for (u32 r = 0; r < fatCntLimit(ctx); ++r)
        if (table[r].szName[0])
            ids[n++] = r + 1;
    /* The caller's count is the room of its array: no write past it. */
    const u32 rv = KoGetReturnCount(ids, n, pu4CntIds, pu4Count, sizeof ids[0]);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

// Builds a list of zero-ended names closed by one more zero. On failure *pu4Len keeps the caller's
// value, while the array may already be partly filled.
u32 FatCntListName(u32 u4SlotId, u32 u4AppId, char *pszNames, u32 *pu4Len)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4Len)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    FatCntRecord *table = nullptr;
    KO_TRY(fatLoadCntTable(ctx, &table, nullptr));
    // A null array counts as no room, so the call then ends in KO_R_FAT_LIST_SMALL and gives no
    // needed length.
    const u32 room = pszNames ? *pu4Len : 0;
    if (room)
        memset(pszNames, 0, room);
    u32 used = 0;
    for (u32 r = 0; r < fatCntLimit(ctx); ++r) {
        const u32 n = NameLength(table[r].szName, sizeof table[r].szName);
        if (!n)
            continue;
        // The 2 covers the name's own zero and the one that closes the list. Testing room < used
        // first keeps the unsigned subtraction from wrapping.
        if (room < used || room - used < n + 2)
            return KO_FAIL(KO_R_FAT_LIST_SMALL);
        memcpy(pszNames + used, table[r].szName, n);
        // The zero between names comes from the memset above. For "ab" and "cde", used goes 0, 3,
        // 7; the closing zero lands at 7 and the length is 8.
        used += n + 1;
    }
    // The check in the loop always leaves a byte for the closing zero, so this catches only an
    // empty table with no room at all.
    if (used >= room)
        return KO_FAIL(KO_R_FAT_LIST_SMALL);
    pszNames[used] = 0;
    *pu4Len = used + 1;
    return KO_R_OK;
}

u32 FatCntFind(u32 u4SlotId, u32 u4AppId, const char *pszCntName, u32 *pu4CntId)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pszCntName || !pu4CntId)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    FatCntRecord *table = nullptr;
    KO_TRY(fatLoadCntTable(ctx, &table, nullptr));
    const u32 rv = CntFind(table, fatCntLimit(ctx), pszCntName, pu4CntId);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 FatCntCreate(u32 u4SlotId, u32 u4AppId, const char *pszCntName, u32 *pu4CntId)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pszCntName || !pu4CntId)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    FatCntRecord *table = nullptr;
    KO_TRY(fatLoadCntTable(ctx, &table, nullptr));
    // Accepts 1 to 64 characters; a 65th is refused rather than cut off, as two long names could
    // otherwise become the same.
    const u32 n = NameLength(pszCntName, 64);
    if (!n || (n == 64 && pszCntName[64]))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The record count serves as "none found", since no record has that number. The loop keeps the
    // first free record but runs on, because a duplicate name may come after it.
    u32 freeRec = KO_FAT_CNT_IMAGE_RECORDS;
    for (u32 r = 0; r < fatCntLimit(ctx); ++r) {
        const u32 len = NameLength(table[r].szName, sizeof table[r].szName);
        if (!len) {
            if (freeRec == KO_FAT_CNT_IMAGE_RECORDS)
                freeRec = r;
        } else if (len == n && memcmp(table[r].szName, pszCntName, n) == 0) {
            return KO_FAIL(KO_R_FAT_EXISTS);
        }
    }
    if (freeRec == KO_FAT_CNT_IMAGE_RECORDS)
        return KO_FAIL(KO_R_FAT_NO_FREE_ID);
    FatCntRecord rec;
    memset(&rec, 0, sizeof rec);
    // All but the name stays zero, so the new container starts with no keys and no certificate.
    memcpy(rec.szName, pszCntName, n);
    KO_TRY(fatCntWriteRecord(ctx, freeRec, &rec));
    *pu4CntId = freeRec + 1;
    return KO_R_OK;
}

u32 FatCntDelete(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4DeleteFlag)
{
    // Delete fills a std::vector, which can throw, so it runs under the guard and not directly in
    // this extern "C" function.
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return Delete(u4SlotId, u4AppId, u4CntId, u4DeleteFlag); });
}

u32 FatCntGetInfo(u32 u4SlotId, u32 u4AppId, u32 u4CntId, BlkCntAttrTag *pblkCntAttr)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pblkCntAttr)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    KO_TRY(fatCntGetRecord(u4SlotId, &ctx, u4CntId, &rec, nullptr));
    // Works on the local copy before CntAttr reads it, so the table in the image is not changed
    // through rec. The 2 and 1 pick the key spec as in Delete's flags.
    DropErased(ctx, u4CntId, 2, rec.sign);
    DropErased(ctx, u4CntId, 1, rec.exch);
    CntAttr(rec, u4CntId, pblkCntAttr);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "FatCntGetInfo cntName = %s", pblkCntAttr->m_szName);
    return KO_R_OK;
}

} // extern "C"
