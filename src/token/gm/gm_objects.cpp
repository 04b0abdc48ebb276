// Stored objects of a GM application. Key objects (certificate, public and
// private key of a container key spec) live in the container's object
// store on the card and their sizes in the container record; data objects
// are card files named "KOOBJ" + 8 hex digits of the type + 4 of the
// object number, public or private by their access rights.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "gm_cnt_ops.h"
#include "gm_model.h"
#include "gm_tlv_cache.h"
#include "ko/runtime.h"

namespace {

// Creates, reads, writes, deletes and lists the objects of an application, each addressed by a
// 32-bit id whose top four bits are the type. Types 1 to 3 are key objects and go through the
// container record, the card's object commands and the TLV cache; types 0 and 4 are turned into a
// file name and go through the file commands. Operations that reach the card start with OpenApp,
// which finds the context and the application record. For key objects the card is changed first,
// and the record and the cache follow only when it agreed. gmParseObjectId and gmObjectIdFromName
// convert between ids and names and must stay each other's inverse.
constexpr char kObjectPrefix[] = "KOOBJ";
constexpr u32 kPrefixLen = sizeof kObjectPrefix - 1;
constexpr u32 kTypeDigits = 8, kNumberDigits = 4;
constexpr u32 kNameLen = kPrefixLen + kTypeDigits + kNumberDigits; /* 17 */
constexpr u32 kNameRoom = 33;
constexpr u32 kListRoom = 16897;
constexpr u32 kCntIdRoom = 2048;
// NewDataObject gives up when it meets more names than this.
constexpr u32 kNumbersMax = 512;
// Bounds the random draws that hit zero or a used number, so a crowded application ends in
// GM_R_NO_FREE and not in an endless loop.
constexpr u32 kMaxDraws = 65535;
// A data object is public only when both its read and write rights are 0xFF; GMObjectList takes
// anything else as private.
constexpr u32 kRightsPublic = 0xFF, kRightsPrivate = 0x11;
// Marks a private data object. In a key object's id the same bit is part of the key spec, so it
// says nothing about privacy there.
constexpr u32 kPrivateBit = 0x10000u;

// The pointers are borrowed from the model: nothing here frees them, and they are meant for the
// span of one operation.
struct App {
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppNodeTag *node = nullptr;
    BlkGMAppShmTag *rec = nullptr;
};

u32 OpenApp(u32 slot, u32 index, App *a)
{
    KO_TRY(gmGetContext(slot, &a->ctx));
    KO_TRY(gmGetAppInfo(a->ctx, index, &a->node, &a->rec));
    // A successful lookup may still bring no record; stopping here lets the callers use rec
    // without a test.
    if (!a->rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    return KO_R_OK;
}

// Answers false for types above 4 as well; those take the data-object path and are refused there
// by gmParseObjectId.
bool IsKeyObject(u32 id)
{
    const u32 type = id >> 28;
    return type >= GM_OBJ_CERT && type <= GM_OBJ_PRI;
}

// The container record's size word of a key object: certificate, public
// key, private key (packed record: copied, never referenced).
u8 *SizeWord(BlkGMCntShmTag *cnt, u32 keySpec, u32 type)
{
    BlkGMKeyHalfTag &half = keySpec == 2 ? cnt->blkSign : cnt->blkExch;
    // Types count from 1 and the words from 0, so the private key, type 3, sits at byte 8 of the
    // half's sizes.
    return reinterpret_cast<u8 *>(half.au4AttrSize) + 4 * (type - 1);
}

// A size of 0 stands for no object: GMObjectList passes over it and GMObjectRead answers an empty
// result.
u32 SizeOf(BlkGMCntShmTag *cnt, u32 keySpec, u32 type)
{
    u32 v = 0;
    memcpy(&v, SizeWord(cnt, keySpec, type), sizeof v);
    return v;
}

void SetSize(BlkGMCntShmTag *cnt, u32 keySpec, u32 type, u32 size)
{
    memcpy(SizeWord(cnt, keySpec, type), &size, sizeof size);
}

// A key object: its record, card kind, key spec and type.
struct KeyObject {
    // Points at the container record itself, so SetSize through it changes what later calls see.
    BlkGMCntShmTag *cnt = nullptr;
    u32 kind = 0, keySpec = 0, type = 0;
};

u32 KeyObjectOf(const App &a, u32 id, KeyObject *k)
{
    u32 cntId = 0;
    KO_TRY(gmParseObjectId(id, &cntId, &k->keySpec, &k->kind, nullptr, 0));
    // The key spec field is four bits wide, and gmParseObjectId passes it on unchecked. SizeWord
    // would treat any value but 2 as the exchange half, so the others are stopped here.
    if (k->keySpec != 1 && k->keySpec != 2)
        return KO_FAIL(GM_R_BAD_ARG);
    k->type = id >> 28;
    KO_TRY(gmGetCnt(a.ctx, a.rec, cntId, &k->cnt));
    return KO_R_OK;
}

// The buffer must have kNameRoom bytes. A key object's id would leave it unwritten, so callers
// sort those out with IsKeyObject first.
u32 DataName(u32 id, char *name)
{
    u32 cnt = 0, spec = 0, kind = 0;
    KO_TRY(gmParseObjectId(id, &cnt, &spec, &kind, name, kNameRoom));
    return KO_R_OK;
}

// Stops at the digit count, at the NUL or at the first character that is no hex digit: "002A"
// gives 42, "1G" gives 1, an empty text 0. Eight digits are the most a u32 can hold.
u32 HexValue(const char *text, u32 digits)
{
    u32 v = 0;
    for (u32 i = 0; i < digits && text[i]; ++i) {
        const char c = text[i];
        const u32 d = c >= '0' && c <= '9'   ? (u32)(c - '0')
                      : c >= 'A' && c <= 'F' ? (u32)(c - 'A' + 10)
                      : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10)
                                             : 16u;
        if (d == 16)
            break; // the value ends at the first non-digit
        v = v << 4 | d;
    }
    return v;
}

// The application's object-file names, each with its NUL.
u32 ObjectNames(const App &a, std::vector<char> *names, u32 *length)
{
    names->assign(kListRoom, '\0');
    *length = kListRoom;
    KO_TRY(gmListFiles(a.ctx, a.rec, 1, names->data(), length));
    // A length beyond the buffer would send the callers' walk over the names past its end.
    if (*length > kListRoom)
        return KO_FAIL(KO_R_GENERAL);
    return KO_R_OK;
}

// The application's container ids in card order, as the container listing
// gives them.
u32 ContainerIds(u32 slot, u32 index, std::vector<u32> *ids)
{
    ids->assign(kCntIdRoom, 0);
    u32 count = kCntIdRoom;
    KO_TRY(GMCntList(slot, index, ids->data(), &count));
    // The listing may report more ids than it was given room for, so the vector is never grown to
    // that count.
    ids->resize(count < kCntIdRoom ? count : kCntIdRoom);
    return KO_R_OK;
}

u32 NewDataObject(const App &a, u32 index, u32 type, u32 size, u32 *id)
{
    u32 rights = 0, isPrivate = 0;
    // 0x8000 and 0x8004 are the private forms of types 0 and 4. The id keeps just the low four
    // bits of the type, so privacy travels separately in isPrivate.
    switch (type) {
    case 0:
    case 4:
        rights = kRightsPublic;
        break;
    case 0x8000:
    case 0x8004:
        rights = kRightsPrivate;
        isPrivate = 1;
        break;
    default:
        return KO_FAIL(GM_R_BAD_ARG);
    }
    std::vector<char> names;
    u32 length = 0;
    KO_TRY(ObjectNames(a, &names, &length));
    // Numbers are collected across both types and both privacies, which makes a new number unique
    // among all the application's data objects.
    std::vector<u32> used;
    for (u32 at = 0; at < length && names[at];) {
        const char *name = names.data() + at;
        const u32 n = (u32)strnlen(name, length - at);
        if (used.size() == kNumbersMax)
            return KO_FAIL(GM_R_NO_FREE);
        // The number starts at offset 13: "KOOBJ00000004002A" gives 0x2A. A shorter name counts as
        // 0, which no object is given anyway.
        used.push_back(n > kPrefixLen + kTypeDigits
                           ? HexValue(name + kPrefixLen + kTypeDigits, kNumberDigits)
                           : 0u);
        at += n + 1;
    }
    // A preset id (an object written again under its old id) names its
    // number; it must be of this application, type and privacy, and free.
    u32 number = 0;
    if (*id != 0) {
        const u32 wanted = *id & 0xFFFFu;
        // Rebuilds the id from the arguments. Type 0x8004 in application 2 with number 0x2A makes
        // 0x4021002A, and a preset id that differs in any bit is refused.
        const u32 same = (type & 0xFu) << 28 | (index & 0xFFu) << 20 | isPrivate << 16 | wanted;
        bool taken = wanted == 0 || *id != same;
        for (u32 u : used)
            taken = taken || u == wanted;
        if (taken)
            return KO_FAIL(GM_R_BAD_ARG);
        number = wanted;
    }
    // Zero means that no number is chosen yet, so a preset number skips the loop and a drawn zero
    // counts as taken.
    for (u32 discarded = 0; number == 0;) {
        if (discarded >= kMaxDraws)
            return KO_FAIL(GM_R_NO_FREE);
        u8 r[4];
        KO_TRY(KoGetRand(r, sizeof r));
        const u32 candidate = (u32)r[2] << 8 | r[3];
        bool taken = candidate == 0;
        for (u32 u : used)
            taken = taken || u == candidate;
        if (taken)
            ++discarded;
        else
            number = candidate;
    }
    const u32 made = (type & 0xFu) << 28 | (index & 0xFFu) << 20 | isPrivate << 16 | number;
    char name[kNameRoom] = {};
    // The name holds only type and number. Privacy is stored on the card through the rights below,
    // which is where GMObjectList reads it back.
    KO_TRY(DataName(made, name));
    FILEATTRIBUTE attr;
    memset(&attr, 0, sizeof attr);
    // Copies the 17 characters without their NUL; the cleared structure supplies the zero after
    // them.
    memcpy(attr.FileName, name, kNameLen);
    attr.FileSize = size;
    attr.ReadRights = rights;
    attr.WriteRights = rights;
    // The caller's id is replaced only after the card has made the file, so a failure leaves it
    // unchanged.
    KO_TRY(GMCosFileCreate(a.ctx->u4SlotId, a.rec->u4AppId, a.rec->u4LongReply, attr));
    *id = made;
    return KO_R_OK;
}

// A data object's whole file: its size from the card, then the bytes in
// pieces the card's buffer and one answer take (a read of count 0 would
// answer nothing).
u32 ReadDataObject(const App &a, const char *name, u8 *buffer, u32 *length)
{
    FILEATTRIBUTE attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(GMCosFileGetInfo(a.ctx->u4SlotId, a.rec->u4AppId, reinterpret_cast<const u8 *>(name),
                            kNameLen, &attr));
    const u32 size = attr.FileSize;
    // Without a buffer this is a size query, answered from the file's attributes with no read.
    if (!buffer) {
        *length = size;
        return KO_R_OK;
    }
    if (*length < size) {
        *length = size;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetDevCache(a.ctx, &dev));
    // The read command takes its count as a u16, hence the ceiling of 0xFFFF. It also applies when
    // the card reports no buffer size; GMCosGetPieceSize then fits the piece to the command.
    u32 piece =
        dev->u4MaxBufferSize && dev->u4MaxBufferSize < 0xFFFF ? dev->u4MaxBufferSize : 0xFFFFu;
    if (size)
        KO_TRY(GMCosGetPieceSize(a.ctx->u4SlotId, GMCOS_PIECE_FILE_READ, kNameLen, piece, &piece));
    const BlkGMFileNameTag ref{reinterpret_cast<const u8 *>(name)};
    // With 5000 bytes and a piece of 2048 the reads are 2048, 2048 and 904. An empty file skips
    // the loop and answers length 0.
    for (u32 done = 0; done < size;) {
        const u32 want = size - done < piece ? size - done : piece;
        u32 got = want;
        KO_TRY(GMCosFileRead(a.ctx->u4SlotId, a.rec->u4AppId, &ref, kNameLen, done, (u16)want,
                             buffer + done, &got));
        // The next offset assumes a full piece, so a short answer has to fail or the buffer would
        // hold a gap.
        if (got != want)
            return KO_FAIL(0xE0603102u);
        done += want;
    }
    *length = size;
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 gmParseObjectId(u32 id, u32 *cnt, u32 *keySpec, u32 *kind, char *name, u32 nameSize)
{
    const u32 type = id >> 28;
    if (type > 4)
        return KO_FAIL(GM_R_BAD_ARG);
    // The low 16 bits are the container and bits 16 to 19 the key spec: 0x30220007 is the private
    // key of container 7, spec 2, and its card kind is 5.
    if (type >= GM_OBJ_CERT && type <= GM_OBJ_PRI) {
        const u32 spec = (id >> 16) & 0xFu;
        if (cnt)
            *cnt = id & 0xFFFFu;
        if (keySpec)
            *keySpec = spec;
        if (kind)
            *kind = gmObjCardKind(spec, type);
        return KO_R_OK;
    }
    // A data object has no container, so the outputs get values that no key object's id produces:
    // all ones, and key spec 0.
    if (cnt)
        *cnt = 0xFFFFFFFFu;
    if (keySpec)
        *keySpec = 0;
    if (kind)
        *kind = 0xFFFFFFFFu;
    char made[kNameRoom] = {};
    // Id 0x4021002A becomes "KOOBJ00000004002A"; its application and privacy bits do not enter the
    // name.
    snprintf(made, sizeof made, "%s%08X%04X", kObjectPrefix, type, id & 0xFFFFu);
    // The copy takes 18 bytes with the NUL. A smaller buffer is left untouched although the call
    // still succeeds.
    if (name && nameSize > kNameLen)
        memcpy(name, made, kNameLen + 1);
    return KO_R_OK;
}

int gmObjectIdFromName(const char *name, u32 length, u32 appIndex, u32 isPrivate, u32 *lastType,
                       u32 *id)
{
    if (!name || !lastType || !id || length < kPrefixLen ||
        strncmp(name, kObjectPrefix, kPrefixLen) != 0)
        return 0;
    // Only the name's own bytes are read: the digits stop at its end.
    char text[kNameRoom] = {};
    // At most 32 of the 33 bytes are filled, so the text keeps its NUL however long the name is.
    memcpy(text, name, length < kNameRoom - 1 ? length : kNameRoom - 1);
    const u32 n = (u32)strnlen(text, sizeof text);
    // The type is taken over only when all eight digits are there, that is from 13 characters on;
    // otherwise the caller's last type stands.
    if (n > kPrefixLen + kTypeDigits - 1)
        *lastType = HexValue(text + kPrefixLen, kTypeDigits);
    // Needs at least one character after the type digits, else the number is 0.
    // "KOOBJ00000004002A", private in application 2, gives the id 0x4021002A.
    const u32 number =
        n > kPrefixLen + kTypeDigits ? HexValue(text + kPrefixLen + kTypeDigits, kNumberDigits) : 0;
    *id = *lastType << 28 | (appIndex & 0xFFu) << 20 | (isPrivate ? kPrivateBit : 0) | number;
    return 1;
}

u32 GMObjectGetKeyPairId(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *pub, u32 *pri, u32 *cert)
{
    (void)slot;
    // Plain arithmetic with no look at the card, so an id comes out even for an object that does
    // not exist. Application 2, key spec 1 and container 7 give 0x20210007 for the public key.
    const u32 k = (app & 0xFFu) << 20 | (keySpec & 0xFu) << 16 | (cnt & 0xFFFFu);
    if (pub)
        *pub = 0x20000000u | k;
    if (pri)
        *pri = 0x30000000u | k;
    if (cert)
        *cert = 0x10000000u | k;
    return KO_R_OK;
}

u32 GMObjectGetCntHandle(u32 slot, u32 app, u32 id, u32 *cnt, u32 *keySpec)
{
    (void)slot;
    if (app > 0xFF)
        return KO_FAIL(GM_R_BAD_INDEX);
    // The container comes from the id alone. A data object's id also succeeds, with 0xFFFFFFFF and
    // key spec 0.
    KO_TRY(gmParseObjectId(id, cnt, keySpec, nullptr, nullptr, 0));
    return KO_R_OK;
}

u32 GMObjectCreate(u32 slot, u32 app, u32 type, u32 size, u32 *id)
{
    if (!id)
        return KO_FAIL(GM_R_BAD_ARG);
    // The work uses vectors, whose allocation can throw, so it runs inside Guard and not directly
    // in a function with C linkage.
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        App a;
        KO_TRY(OpenApp(slot, app, &a));
        // The incoming id chooses the path. Zero or a data object's id makes a file of the given
        // type; a key object's id carries its own type, and the type argument is then unused.
        if (*id == 0 || !IsKeyObject(*id))
            return NewDataObject(a, app, type, size, id);
        KeyObject k;
        KO_TRY(KeyObjectOf(a, *id, &k));
        KO_TRY(GMCos_Ex_ObjCreate(slot, a.rec->u4AppId, k.cnt->u4CntId, k.kind, size, 0xFF, 0xFF,
                                  0xFF));
        // The size is recorded at creation, and GMObjectRead relies on it. Dropping the cached
        // copy keeps an earlier object's bytes from answering for the new one.
        SetSize(k.cnt, k.keySpec, k.type, size);
        (void)gmCacheDeleteObj(a.ctx, a.rec->u4AppId, k.cnt->u4CntId, k.keySpec, k.type);
        return KO_R_OK;
    });
}

u32 GMObjectWrite(u32 slot, u32 app, u32 id, const u8 *data, u32 length)
{
    if (!data)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    if (IsKeyObject(id)) {
        KeyObject k;
        KO_TRY(KeyObjectOf(a, id, &k));
        // The card is written before the cache, so a refused write cannot leave bytes in the cache
        // that the card never took. The size word stays as it was.
        KO_TRY(GMCos_Ex_ObjWrite(slot, a.rec->u4AppId, k.cnt->u4CntId, k.kind, data, length));
        KO_TRY(
            gmCachePutObj(a.ctx, a.rec->u4AppId, k.cnt->u4CntId, k.keySpec, k.type, data, length));
        return KO_R_OK;
    }
    // One write command carries the whole blob, unless one exchange with
    // the key cannot: then it goes in as many as it takes.
    if (length > 0xFFFF)
        return KO_FAIL(GM_R_BAD_ARG);
    char name[kNameRoom] = {};
    KO_TRY(DataName(id, name));
    u32 piece = length;
    // An empty blob skips the piece calculation but still goes to gmWriteFileInPieces, which sends
    // one command without data.
    if (length)
        KO_TRY(GMCosGetPieceSize(slot, GMCOS_PIECE_FILE_WRITE, kNameLen, length, &piece));
    KO_TRY(gmWriteFileInPieces(slot, a.rec->u4AppId, name, kNameLen, 0, data, length, piece));
    return KO_R_OK;
}

u32 GMObjectRead(u32 slot, u32 app, u32 id, u8 *buffer, u32 *length)
{
    if (!length)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    if (!IsKeyObject(id)) {
        char name[kNameRoom] = {};
        KO_TRY(DataName(id, name));
        KO_TRY(ReadDataObject(a, name, buffer, length));
        return KO_R_OK;
    }
    KeyObject k;
    KO_TRY(KeyObjectOf(a, id, &k));
    const u32 size = SizeOf(k.cnt, k.keySpec, k.type);
    // An absent object is a success with length 0, with or without a buffer; a null buffer asks
    // for the size.
    if (size == 0 || !buffer) {
        *length = size;
        return KO_R_OK;
    }
    if (*length < size) {
        *length = size;
        // Key objects report a short buffer with this code, data objects with
        // KO_R_BUFFER_TOO_SMALL; a caller that retries has to know both.
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    }
    u32 got = *length;
    // Any failure of the cache counts as a miss and leads to the card, not to an error.
    if (gmCacheGetObj(a.ctx, a.rec->u4AppId, k.cnt->u4CntId, k.keySpec, k.type, buffer, &got) ==
        KO_R_OK) {
        *length = got;
        return KO_R_OK;
    }
    // Set again because the cache lookup was free to change it.
    got = *length;
    KO_TRY(GMCos_Ex_ObjRead(slot, a.rec->u4AppId, k.cnt->u4CntId, k.kind, size, buffer, &got));
    *length = got;
    KO_TRY(gmCachePutObj(a.ctx, a.rec->u4AppId, k.cnt->u4CntId, k.keySpec, k.type, buffer, got));
    return KO_R_OK;
}

u32 GMObjectDelete(u32 slot, u32 app, u32 id)
{
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    if (IsKeyObject(id)) {
        KeyObject k;
        KO_TRY(KeyObjectOf(a, id, &k));
        // The record and the cache are cleared only after the card has deleted the object, so a
        // refused delete leaves it listed and readable.
        KO_TRY(GMCos_Ex_ObjDelete(slot, a.rec->u4AppId, k.cnt->u4CntId, k.kind, 0));
        SetSize(k.cnt, k.keySpec, k.type, 0);
        (void)gmCacheDeleteObj(a.ctx, a.rec->u4AppId, k.cnt->u4CntId, k.keySpec, k.type);
        return KO_R_OK;
    }
    char name[kNameRoom] = {};
    KO_TRY(DataName(id, name));
    // Data objects have neither size word nor cache entry here, so removing the file is all there
    // is to do.
    KO_TRY(GMCosFileDelete(slot, a.rec->u4AppId, reinterpret_cast<const u8 *>(name), kNameLen));
    return KO_R_OK;
}

u32 GMObjectList(u32 slot, u32 app, u32 isPrivate, u32 *ids, u32 *count)
{
    if (!count)
        return KO_FAIL(GM_R_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        App a;
        KO_TRY(OpenApp(slot, app, &a));
        std::vector<u32> found;
        std::vector<u32> cnts;
        KO_TRY(ContainerIds(slot, app, &cnts));
        for (u32 c : cnts) {
            BlkGMCntShmTag *rec = nullptr;
            KO_TRY(gmGetCnt(a.ctx, a.rec, c, &rec));
            const u32 k = (app & 0xFFu) << 20 | c;
            // Pairs of key spec and type. Only private keys count as private; public keys and
            // certificates go in the public list.
            static const u32 kPrivate[][2] = {{1, GM_OBJ_PRI}, {2, GM_OBJ_PRI}};
            static const u32 kPublic[][2] = {
                {1, GM_OBJ_PUB}, {1, GM_OBJ_CERT}, {2, GM_OBJ_PUB}, {2, GM_OBJ_CERT}};
            const auto take = [&](const u32(*list)[2], u32 n) {
                // Only objects with a recorded size are listed. Key spec 2, type 3 in container 7
                // of application 2 gives 0x30220007.
                for (u32 i = 0; i < n; ++i)
                    if (SizeOf(rec, list[i][0], list[i][1]) != 0)
                        found.push_back(list[i][1] << 28 | list[i][0] << 16 | k);
            };
            if (isPrivate)
                take(kPrivate, 2);
            else
                take(kPublic, 4);
        }
        std::vector<char> names;
        u32 length = 0;
        KO_TRY(ObjectNames(a, &names, &length));
        u32 lastType = 0;
        for (u32 at = 0; at < length && names[at];) {
            const char *name = names.data() + at;
            const u32 n = (u32)strnlen(name, length - at);
            at += n + 1;
            FILEATTRIBUTE attr;
            memset(&attr, 0, sizeof attr);
            // A file whose rights cannot be read is logged and left out, and the rest of the list
            // still comes through.
            if (GMCosFileGetInfo(slot, a.rec->u4AppId, reinterpret_cast<const u8 *>(name), n,
                                 &attr) != KO_R_OK) {
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, " Get the rights of P11 Object FAILED!");
                continue;
            }
            const bool filePrivate =
                !(attr.ReadRights == kRightsPublic && attr.WriteRights == kRightsPublic);
            u32 typeBefore = lastType, id = 0;
            if (!gmObjectIdFromName(name, n, app, filePrivate ? 1 : 0, &typeBefore, &id))
                continue;
            // Kept for files of the other privacy as well, since a short name takes its type from
            // the recognised name before it, whichever list that one belongs to.
            lastType = typeBefore;
            if (filePrivate == (isPrivate != 0))
                found.push_back(id);
        }
        KO_TRY(KoGetReturnCount(found.data(), (u32)found.size(), ids, count, sizeof(u32)));
        return KO_R_OK;
    });
}

u32 GMObjectFilter(u32 slot, u32 app, u32 type, u32 *ids, u32 *count)
{
    (void)slot;
    if (app > 0xFF)
        return KO_FAIL(GM_R_BAD_INDEX);
    if (!ids || !count)
        return KO_FAIL(GM_R_BAD_ARG);
    u32 nibble = 0;
    // Stays -1 for key objects, because the bit tested below belongs to their key spec.
    int privateWanted = -1; // -1: the bit does not count
    switch (type) {
    case 0:
    case 4:
        nibble = type;
        privateWanted = 0;
        break;
    case 1:
    case 2:
    case 3:
        nibble = type;
        break;
    case 0x8000:
    case 0x8004:
        nibble = type & 0xFu;
        privateWanted = 1;
        break;
    default:
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    }
    u32 kept = 0;
    // Filters in place and keeps the order: kept never passes i, so no unread id is overwritten.
    // From 0x10210007, 0x4021002A and 0x40200005, type 0x8004 keeps only the second, and count
    // becomes 1.
    for (u32 i = 0; i < *count; ++i) {
        const u32 id = ids[i];
        const bool isPrivate = (id & kPrivateBit) != 0;
        if (id >> 28 == nibble && (privateWanted < 0 || isPrivate == (privateWanted == 1)))
            ids[kept++] = id;
    }
    *count = kept;
    return KO_R_OK;
}

} // extern "C"
