/* Listing and reading token objects. Key pairs and certificates that came
 * onto the token by other roads than this module have no stored attributes:
 * their attributes are built from the container (the default sets), so
 * every key pair and certificate shows as PKCS#11 objects. A stored blob
 * that does not hold together is left aside for the default set. */
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ko/cert.h"
#include "ko/platform_pkcs.h"
#include "ko/wipe.h"
#include "pklib/pklib_internal.h"
#include "pklib/pklib_store.h"

using namespace ko::pklib;

namespace {

using Bytes = std::vector<u8>;

// kListRoom caps the containers, the application names and the filtered objects of a listing. The
// object ids get a larger room because they are read unfiltered first.
constexpr u32 kListRoom = 256;
constexpr u32 kObjectIdRoom = 512;
// Written into the blob with an explicit length of 13, its characters without the terminator, so a
// change of the text needs a change of that number too.
constexpr char kSm2Curve[] = "ChinaSM2Curve";
constexpr CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

/* Encryption and signing capability in the X.509 key-usage bits. */
constexpr u32 kUsageEncipher = 0x19C, kUsageSign = 0x3;
// The rule says which capability a default set withholds. PKLibCertUsageRule chooses it and Usage
// turns it into flags.
constexpr u32 kRuleNone = 1, kRuleNoSign = 2, kRuleNoDecrypt = 3;

// Returns the address of a constant with static lifetime, so an attribute item can keep the
// pointer until the blob is built.
const CK_BBOOL *Flag(bool on) { return on ? &kTrue : &kFalse; }

/* A blob built from items, into a vector. */
u32 Build(const PKLibAttrItem *items, u32 count, Bytes *out)
{
    // Two passes: the first, without a buffer, yields the size, the second fills the vector. The
    // final resize follows the length the second pass reports. Whatever the vector held before is
    // replaced.
    u32 length = 0;
    KO_TRY(PKLibBuildAttrBlob(items, count, nullptr, &length));
    out->assign(length, 0);
    KO_TRY(PKLibBuildAttrBlob(items, count, out->data(), &length));
    out->resize(length);
    return KO_R_OK;
}

/* CKA_ID of a key pair, by the product's hook. */
u32 CkaId(const void *key, const char *cntName, u32 keySpec, u8 *id, u32 *length)
{
    // The length is the room of id on input and the bytes used on output. The key may be null:
    // DefaultCertAttrs has no public key at hand and passes none.
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (!hooks.pfnGetCkaId)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    KO_TRY(hooks.pfnGetCkaId(key, cntName, keySpec, id, length));
    return KO_R_OK;
}

/* The whole certificate of a key spec. */
u32 ReadCert(u32 cnt, u32 keySpec, Bytes *cert)
{
    u32 length = 0;
    KO_TRY(XSlotCntReadCert(cnt, keySpec, nullptr, &length));
    // At least one byte is allocated, because the data pointer of an empty vector may be null, and
    // a null buffer is how the size is asked for. The later resize brings an empty certificate
    // back to zero bytes.
    cert->assign(length ? length : 1, 0);
    KO_TRY(XSlotCntReadCert(cnt, keySpec, cert->data(), &length));
    // The second call reports its own length; one beyond the allocation is refused before resize
    // could pad the vector with zeros that were never read.
    if (length > cert->size())
        return KO_FAIL(KO_R_BAD_DATA);
    cert->resize(length);
    return KO_R_OK;
}

/* A stored attribute object, whole; damaged is false when it does not hold
 * together. */
u32 ReadStored(u32 app, u32 id, Bytes *blob, bool *damaged)
{
    // Read in the same two steps as a certificate. A blob that fails AttrBlobValid sets *damaged
    // to true and still returns success, so the caller can turn to the default set; only a failed
    // read is an error.
    u32 length = 0;
    KO_TRY(XSlotObjectRead(app, id, nullptr, &length));
    blob->assign(length ? length : 1, 0);
    KO_TRY(XSlotObjectRead(app, id, blob->data(), &length));
    if (length > blob->size())
        return KO_FAIL(KO_R_BAD_DATA);
    blob->resize(length);
    *damaged = !AttrBlobValid(blob->data(), length);
    if (*damaged)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "stored attributes of 0x%08X do not hold together",
                id);
    return KO_R_OK;
}

u32 StoredId(u32 cnt, u32 keySpec, u32 kind, u32 *id)
{
    // One lookup gives the ids of all three parts of the key pair, and the kind picks one; any
    // kind other than certificate or public gets the private key's id.
    u32 pub = 0, pri = 0, cert = 0;
    KO_TRY(XSlotObjectGetKeyPairId(cnt, keySpec, &pub, &pri, &cert));
    *id = kind == PKLIB_KIND_CERT ? cert : kind == PKLIB_KIND_PUBLIC ? pub : pri;
    return KO_R_OK;
}

/* Appends the record {type, value} to a blob. */
void AppendRecord(Bytes *blob, u32 type, const u8 *value, u32 length)
{
    // Type and length are stored as four bytes each, low byte first, whatever the byte order of
    // the host. A value of 300 bytes (0x12C) has the length bytes 2C 01 00 00.
    const u8 head[8] = {static_cast<u8>(type),         static_cast<u8>(type >> 8),
                        static_cast<u8>(type >> 16),   static_cast<u8>(type >> 24),
                        static_cast<u8>(length),       static_cast<u8>(length >> 8),
                        static_cast<u8>(length >> 16), static_cast<u8>(length >> 24)};
    blob->insert(blob->end(), head, head + 8);
    blob->insert(blob->end(), value, value + length);
}

// ---- Default sets ----

u32 DefaultCertAttrs(const char *cntName, u32 keySpec, const Bytes &cert, Bytes *out)
{
    u8 id[128];
    u32 idLen = sizeof id;
    KO_TRY(CkaId(nullptr, cntName, keySpec, id, &idLen));
    const CK_ULONG cls = CKO_CERTIFICATE, type = CKC_X_509;
    // CK_ULONG is wider than four bytes on some platforms, while the blob holds these values as
    // four bytes, so they are narrowed before their addresses go into the items.
    const u32 cls4 = static_cast<u32>(cls), type4 = static_cast<u32>(type);
    // Serial number, subject and issuer as the certificate holds them (the
    // serial number as its DER INTEGER); empty when it does not parse.
    auto info = std::make_unique<BlkCertInfoTag>();
    // The items below point into this structure, so it has to live until Build has copied the
    // values.
    memset(info.get(), 0, sizeof *info);
    // An empty or unreadable certificate is no error here: the object still appears, with its
    // value and with serial number, subject and issuer of length zero.
    const bool parsed =
        !cert.empty() && KoCertParse(cert.data(), (u32)cert.size(), nullptr, 0, info.get()) == 0;
    const PKLibAttrItem items[] = {
        {CKA_CLASS, &cls4, 4},
        {CKA_CERTIFICATE_TYPE, &type4, 4},
        {CKA_TOKEN, &kTrue, 1},
        {CKA_PRIVATE, &kFalse, 1},
        {CKA_ID, id, idLen},
        {CKA_LABEL, cntName, KoStrnlen(cntName, 64)},
        {CKA_SERIAL_NUMBER, parsed ? info->m_pu1SerialNumber : nullptr,
         parsed ? info->m_u4SerialNumberLen : 0},
        {CKA_SUBJECT, parsed ? info->m_pu1Subject : nullptr, parsed ? info->m_u4SubjectLen : 0},
        {CKA_ISSUER, parsed ? info->m_pu1Issuer : nullptr, parsed ? info->m_u4IssuerLen : 0},
        {CKA_VALUE, cert.data(), (u32)cert.size()},
    };
    // The count is written by hand and has to follow the number of items above; the same goes for
    // the 12 in the key sets.
    return Build(items, 10, out);
}

/* The usage flags of a key's default set. */
struct Usage {
    bool sign, decrypt;
    // Rule 2 gives sign false and decrypt true, rule 3 the reverse. Rule 1, or any other value,
    // leaves both true.
    explicit Usage(u32 rule) : sign(rule != kRuleNoSign), decrypt(rule != kRuleNoDecrypt) {}
};

u32 DefaultPublicAttrs(const char *cntName, u32 keySpec, const BlkPubKeyTag &key, u32 rule,
                       Bytes *out)
{
    u8 id[128];
    u32 idLen = sizeof id;
    KO_TRY(CkaId(&key, cntName, keySpec, id, &idLen));
    // The public key mirrors its private half: the sign flag becomes CKA_VERIFY, the decrypt flag
    // becomes CKA_ENCRYPT and CKA_WRAP.
    const Usage use(rule);
    const bool sm2 = key.m_u4AlgId == KO_ASYM_SM2;
    const u32 cls = CKO_PUBLIC_KEY, keyType = sm2 ? CKK_SM2 : CKK_RSA;
    const u32 nameLen = KoStrnlen(cntName, 64);
    // The modulus length is in bytes, so 256 gives 2048 bits. Only the RSA set below uses it.
    const u32 bits = key.m_u4ModLen * 8;
    // SM2 keys carry the curve name and two coordinates of 32 bytes where RSA keys carry modulus,
    // exponent and size in bits.
    if (sm2) {
        const PKLibAttrItem items[] = {
            {CKA_CLASS, &cls, 4},
            {CKA_KEY_TYPE, &keyType, 4},
            {CKA_TOKEN, &kTrue, 1},
            {CKA_PRIVATE, &kFalse, 1},
            {CKA_VERIFY, Flag(use.sign), 1},
            {CKA_ID, id, idLen},
            {CKA_LABEL, cntName, nameLen},
            {CKA_ENCRYPT, Flag(use.decrypt), 1},
            {CKA_WRAP, Flag(use.decrypt), 1},
            {CKA_SM2_CURVE, kSm2Curve, 13},
            {CKA_SM2_X, key.m_u1Sm2X, 32},
            {CKA_SM2_Y, key.m_u1Sm2Y, 32},
        };
        return Build(items, 12, out);
    }
    const PKLibAttrItem items[] = {
        {CKA_CLASS, &cls, 4},
        {CKA_KEY_TYPE, &keyType, 4},
        {CKA_TOKEN, &kTrue, 1},
        {CKA_PRIVATE, &kFalse, 1},
        {CKA_VERIFY, Flag(use.sign), 1},
        {CKA_ID, id, idLen},
        {CKA_LABEL, cntName, nameLen},
        {CKA_MODULUS, key.m_u1N, key.m_u4ModLen},
        {CKA_PUBLIC_EXPONENT, key.m_u1E, key.m_u4ELen},
        {CKA_ENCRYPT, Flag(use.decrypt), 1},
        {CKA_WRAP, Flag(use.decrypt), 1},
        // Every RSA public key has its size; clients size their buffers by it.
        {CKA_MODULUS_BITS, &bits, 4},
    };
    return Build(items, 12, out);
}

u32 DefaultPrivateAttrs(const char *cntName, u32 keySpec, const BlkPubKeyTag &key, u32 rule,
                        Bytes *out)
{
    u8 id[128];
    u32 idLen = sizeof id;
    KO_TRY(CkaId(&key, cntName, keySpec, id, &idLen));
    const Usage use(rule);
    const bool sm2 = key.m_u4AlgId == KO_ASYM_SM2;
    const u32 cls = CKO_PRIVATE_KEY, keyType = sm2 ? CKK_SM2 : CKK_RSA;
    const u32 nameLen = KoStrnlen(cntName, 64);
    // The modulus length also tells whether an SM2 public key was read. PKLibReadPrivateKey hands
    // in a zeroed key when it wasn't, and the coordinates then go out with length 0 instead of 32
    // zero bytes.
    const u32 pointLen = key.m_u4ModLen ? 32 : 0; // no point when the public key is gone
    if (sm2) {
        const PKLibAttrItem items[] = {
            {CKA_CLASS, &cls, 4},
            {CKA_KEY_TYPE, &keyType, 4},
            {CKA_TOKEN, &kTrue, 1},
            {CKA_PRIVATE, &kTrue, 1},
            {CKA_DECRYPT, Flag(use.decrypt), 1},
            {CKA_SIGN, Flag(use.sign), 1},
            {CKA_ID, id, idLen},
            {CKA_LABEL, cntName, nameLen},
            {CKA_SENSITIVE, &kTrue, 1},
            {CKA_UNWRAP, Flag(use.decrypt), 1},
            {CKA_SM2_X, key.m_u1Sm2X, pointLen},
            {CKA_SM2_Y, key.m_u1Sm2Y, pointLen},
        };
        return Build(items, 12, out);
    }
    // With a zeroed key the modulus and exponent lengths are 0 as well, so the RSA set needs no
    // special case for a missing public key.
    const PKLibAttrItem items[] = {
        {CKA_CLASS, &cls, 4},
        {CKA_KEY_TYPE, &keyType, 4},
        {CKA_TOKEN, &kTrue, 1},
        {CKA_PRIVATE, &kTrue, 1},
        {CKA_DECRYPT, Flag(use.decrypt), 1},
        {CKA_SIGN, Flag(use.sign), 1},
        {CKA_ID, id, idLen},
        {CKA_LABEL, cntName, nameLen},
        {CKA_MODULUS, key.m_u1N, key.m_u4ModLen},
        {CKA_PUBLIC_EXPONENT, key.m_u1E, key.m_u4ELen},
        {CKA_SENSITIVE, &kTrue, 1},
        {CKA_UNWRAP, Flag(use.decrypt), 1},
    };
    return Build(items, 12, out);
}

// ---- Readers per kind ----

/* The container and, per key spec, whether a part is there. */
struct CntPart {
    BlkCntAttrTag attr;
    char name[65];
    // present says that the container holds the part, stored that an attribute blob exists for it.
    // Load sets both, and LoadStored relies on them, so Load has to come first.
    u32 present = 0, stored = 0;
    u32 cnt_ = 0, keySpec_ = 0, kind_ = 0;
    /* A part the container does not hold is no object. */
    u32 Load(u32 cnt, u32 keySpec, u32 kind)
    {
        cnt_ = cnt;
        keySpec_ = keySpec;
        kind_ = kind;
        KO_TRY(PKLibReadCntAttr(cnt, &attr));
        PKLibCntName(&attr, name);
        KO_TRY(PKLibCntItemFlags(&attr, keySpec, kind, &present, &stored));
        // This turns a handle to a part that is gone into an error before any key or certificate
        // is read.
        if (!present)
            return KO_FAIL(CKR_KEY_HANDLE_INVALID);
        return KO_R_OK;
    }
    /* The part's stored attribute blob into out; *whole stays false when
     * there is none or it is damaged (the default set stands for it then). */
    u32 LoadStored(u32 app, Bytes *out, bool *whole) const
    {
        *whole = false;
        // No stored blob counts as success with *whole false, which sends the caller to the
        // default set.
        if (!stored)
            return KO_R_OK;
        u32 id = 0;
        bool damaged = false;
        KO_TRY(StoredId(cnt_, keySpec_, kind_, &id));
        // A damaged blob remains in out, but the default sets go through Build, which replaces the
        // content. A read error is passed up and does not fall back to the default set.
        KO_TRY(ReadStored(app, id, out, &damaged));
        *whole = !damaged;
        return KO_R_OK;
    }
};

u32 PKLibReadKeyPairCert(u32 app, u32 cnt, u32 keySpec, Bytes *out)
{
    CntPart part;
    KO_TRY(part.Load(cnt, keySpec, PKLIB_KIND_CERT));
    Bytes cert;
    // The certificate is read before the stored attributes because both outcomes need it: it is
    // appended to a whole blob or described by the default set.
    KO_TRY(ReadCert(cnt, keySpec, &cert));
    bool whole = false;
    KO_TRY(part.LoadStored(app, out, &whole));
    if (whole) {
        // The container's certificate, so a replaced one shows its value.
        AppendRecord(out, CKA_VALUE, cert.data(), (u32)cert.size());
        return KO_R_OK;
    }
    return DefaultCertAttrs(part.name, keySpec, cert, out);
}

u32 FileContent(u32 app, const char *name, Bytes *out)
{
    u32 file = 0;
    KO_TRY(XSlotFileFindEx(app, name, &file));
    BlkFileAttrExTag attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(XSlotFileGetAttrEx(app, file, &attr));
    const u32 size = attr.u4FileSize;
    // The size comes from the token, so it is checked against the read limit before it decides an
    // allocation.
    if (size > PKLIB_READ_ROOM)
        return KO_FAIL(KO_R_BAD_DATA);
    out->assign(size, 0);
    // An empty file succeeds with an empty vector and no read call.
    if (size)
        KO_TRY(XSlotFileRead(app, file, out->data(), 0, size));
    return KO_R_OK;
}

u32 PKLibReadStoredCert(u32 app, u32 cnt, Bytes *out)
{
    BlkCntAttrTag attr;
    KO_TRY(PKLibReadCntAttr(cnt, &attr));
    char cntName[65], objectFile[65], publicFile[65];
    PKLibCntName(&attr, cntName);
    PKLibObjectFileName(cntName, objectFile);
    PKLibPublicFileName(cntName, publicFile);
    Bytes cert;
    // The object file holds the certificate itself and the public file its attributes. Both must
    // be readable; attributes that are there but don't hold together are merely dropped.
    KO_TRY(FileContent(app, objectFile, &cert));
    KO_TRY(FileContent(app, publicFile, out));
    if (!AttrBlobValid(out->data(), (u32)out->size()))
        out->clear(); // what is left is the certificate itself
    AppendRecord(out, CKA_VALUE, cert.data(), (u32)cert.size());
    return KO_R_OK;
}

u32 PKLibReadPublicKey(u32 app, u32 cnt, u32 keySpec, Bytes *out)
{
    CntPart part;
    KO_TRY(part.Load(cnt, keySpec, PKLIB_KIND_PUBLIC));
    BlkPubKeyTag key;
    // The key is read from the container on both paths, so a public key that can't be read fails
    // here even when its stored blob is whole.
    KO_TRY(PKLibReadPubKey(cnt, keySpec, &key));
    bool whole = false;
    KO_TRY(part.LoadStored(app, out, &whole));
    if (whole) {
        // The buffer has the full key room, but only the first at bytes are records; inserting the
        // rest would add zero padding to the blob.
        Bytes keyRecords(PKLIB_KEY_ROOM);
        u32 at = 0;
        KO_TRY(PKLibAppendPublicKey(keyRecords.data(), PKLIB_KEY_ROOM, &at, &key));
        out->insert(out->end(), keyRecords.begin(), keyRecords.begin() + at);
        return KO_R_OK;
    }
    return DefaultPublicAttrs(part.name, keySpec, key, PKLibCertUsageRule(&part.attr, cnt, keySpec),
                              out);
}

u32 PKLibReadPrivateKey(u32 app, u32 cnt, u32 keySpec, Bytes *out)
{
    CntPart part;
    KO_TRY(part.Load(cnt, keySpec, PKLIB_KIND_PRIVATE));
    bool whole = false;
    KO_TRY(part.LoadStored(app, out, &whole));
    if (whole)
        return KO_R_OK; // the stored blob holds the public parts as well
    // A private key whose public key was deleted stays an object (with its
    // public parts empty), so that it can be deleted too.
    BlkPubKeyTag key;
    // Other than for the public key object, a failed read is tolerated here. Only the algorithm is
    // then taken from the container attributes, where key type 1 means SM2 and everything else is
    // treated as RSA.
    if (PKLibReadPubKey(cnt, keySpec, &key) != KO_R_OK) {
        const BlkCntKeyAttrTag &k = keySpec == 2 ? part.attr.m_blkSignKey : part.attr.m_blkExchKey;
        // Clears whatever the failed read may have left, so all lengths are 0 and the public parts
        // come out empty.
        memset(&key, 0, sizeof key);
        key.m_u4AlgId = k.m_u4KeyType == 1 ? KO_ASYM_SM2 : KO_ASYM_RSA;
    }
    return DefaultPrivateAttrs(part.name, keySpec, key,
                               PKLibCertUsageRule(&part.attr, cnt, keySpec), out);
}

/* Encryption and signature capability of a certificate. */
u32 PKLibCertUsageFlags(const Bytes &cert, bool *encipher, bool *sign)
{
    auto info = std::make_unique<BlkCertInfoTag>();
    memset(info.get(), 0, sizeof *info);
    info->m_u4Level = 1;
    if (cert.empty() || KoCertParse(cert.data(), (u32)cert.size(), nullptr, 0, info.get()) != 0)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    // A certificate without extensions states no key usage and so counts as good for both
    // purposes.
    if (!info->m_pu1Extensions) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "blkCertInfo.m_pu1DerExtInfo is null");
        *encipher = *sign = true;
        return KO_R_OK;
    }
    // The result of the parse is not examined. If usage stays 0, both capabilities come out false,
    // which PKLibCertUsageRule treats as no restriction.
    u32 usage = 0;
    KoCertParseKeyUsage(info->m_pu1Extensions, info->m_u4ExtensionsLen, &usage);
    *encipher = (usage & kUsageEncipher) != 0;
    *sign = (usage & kUsageSign) != 0;
    return KO_R_OK;
}

/* The applications of the listing: the configured one, or every one. */
u32 ListApps(u64 slot, u32 tokenType, std::vector<u32> *apps)
{
    // For this token type the slot number itself stands for the application, and nothing has to be
    // opened. A type that is neither FAT nor GM yields an empty list, not an error.
    if (tokenType == PKLIB_TOKEN_FAT) {
        apps->push_back(static_cast<u32>(slot));
        return KO_R_OK;
    }
    if (tokenType != PKLIB_TOKEN_GM)
        return KO_R_OK;
    char name[33] = {};
    u32 nameLen = sizeof name;
    u32 pinType = 0;
    KO_TRY(PKLibGetLoginTarget(slot, CKU_USER, &pinType, name, &nameLen));
    std::vector<std::string> names;
    // A configured application name limits the listing to that application; an empty one leads to
    // the enumeration.
    if (name[0]) {
        names.emplace_back(name);
    } else {
        u32 size = 0;
        KO_TRY(XSlotAppEnum(static_cast<u32>(slot), nullptr, &size));
        // The two extra zero bytes guarantee that the name list ends with a terminator and an
        // empty name.
        std::vector<char> list(size + 2, '\0');
        KO_TRY(XSlotAppEnum(static_cast<u32>(slot), list.data(), &size));
        // The names lie one after another, each with its NUL, up to an empty one. "A\0BC\0\0"
        // gives "A" at 0 and "BC" at 2, then stops at 5.
        for (u32 at = 0; at < size && list[at];) {
            const std::string one(list.data() + at, KoStrnlen(list.data() + at, size - at));
            names.push_back(one);
            at += (u32)one.size() + 1;
        }
        // More names than the limit fail the call, so a listing is not silently cut short here.
        if (names.size() > kListRoom)
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    for (const std::string &n : names) {
        u32 app = 0;
        KO_TRY(PKLibOpenApp(slot, n.c_str(), &app));
        apps->push_back(app);
    }
    return KO_R_OK;
}

/* The stored objects of one type (public or private listing, then the
 * filter), at most kListRoom of them. */
u32 StoredObjects(u32 app, EnBool privateList, u32 slotType, std::vector<u32> *ids)
{
    // The ids are listed without regard to type, then filtered in place, so count shrinks in the
    // same buffer. The first check guards the filter against a count beyond that buffer, the
    // second applies the smaller limit to what remains.
    std::vector<u32> list(kObjectIdRoom);
    u32 count = kObjectIdRoom;
    KO_TRY(XSlotObjectList(app, privateList, list.data(), &count));
    if (count > kObjectIdRoom)
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(XSlotObjectFilter(app, slotType, list.data(), &count));
    if (count > kListRoom)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    ids->assign(list.begin(), list.begin() + count);
    return KO_R_OK;
}

u32 ListLocked(u64 slot, u32 selector, std::vector<u64> *out)
{
    // Runs with the slot lock already held by PKLib_ListObject. Handles are appended in three
    // rounds: key pair parts, certificates without key spec, then stored data objects and secret
    // keys. An error leaves out partly filled, and the caller then discards it.
    u32 tokenType = 0;
    KO_TRY(PKLibGetTokenType(slot, &tokenType));
    std::vector<u32> apps;
    KO_TRY(ListApps(slot, tokenType, &apps));
    const bool publicPart = selector == PKLIB_LIST_ALL || selector == PKLIB_LIST_PUBLIC;
    const bool privatePart = selector == PKLIB_LIST_ALL || selector == PKLIB_LIST_PRIVATE;
    // Containers of every application, at most kListRoom in all.
    std::vector<std::pair<u32, u32>> cnts; // application, container
    for (u32 app : apps) {
        u32 list[kListRoom] = {};
        // The room shrinks as applications are walked: after 200 containers in the first, the next
        // one may report 56. The loop tests the total again, so a larger count can't exceed the
        // limit.
        u32 count = kListRoom - (u32)cnts.size();
        KO_TRY(XSlotCntList(app, list, &count));
        for (u32 i = 0; i < count && cnts.size() < kListRoom; ++i)
            cnts.emplace_back(app, list[i]);
    }
    struct Part {
        u32 keySpec, kind;
    };
    // Within a container the signature key pair comes before the exchange key pair, and a public
    // key before its certificate.
    static const Part kPublicParts[] = {
        {2, PKLIB_KIND_PUBLIC}, {2, PKLIB_KIND_CERT}, {1, PKLIB_KIND_PUBLIC}, {1, PKLIB_KIND_CERT}};
    static const Part kPrivateParts[] = {{2, PKLIB_KIND_PRIVATE}, {1, PKLIB_KIND_PRIVATE}};
    for (const auto &c : cnts) {
        BlkCntAttrTag attr;
        KO_TRY(PKLibReadCntAttr(c.second, &attr));
        // The return type is spelled out because KO_TRY returns error codes from inside the
        // lambda; the outer KO_TRY then passes them on.
        const auto take = [&](const Part *parts, u32 n) -> u32 {
            for (u32 i = 0; i < n; ++i) {
                // A container may hold just some of its parts; an absent one gets no handle.
                if (!PKLibCntItemState(&attr, parts[i].keySpec, parts[i].kind))
                    continue;
                u64 handle = 0;
                KO_TRY(PKLibKeyPartHandle(tokenType, c.second, parts[i].keySpec, parts[i].kind,
                                          &handle));
                out->push_back(handle);
            }
            return KO_R_OK;
        };
        if (publicPart)
            KO_TRY(take(kPublicParts, 4));
        if (privatePart)
            KO_TRY(take(kPrivateParts, 2));
    }
    // Certificates without key spec: the files of their container.
    for (const auto &c : cnts) {
        BlkCntAttrTag attr;
        KO_TRY(PKLibReadCntAttr(c.second, &attr));
        char cntName[65], fileName[65];
        PKLibCntName(&attr, cntName);
        PKLibObjectFileName(cntName, fileName);
        u32 file = 0;
        u64 handle = 0;
        // A missing file simply means that the container has no such certificate, so neither
        // failure ends the listing. Key spec 0 in the handle later leads the read to
        // PKLibReadStoredCert.
        if (XSlotFileFindEx(c.first, fileName, &file) == KO_R_OK &&
            PKLibKeyPartHandle(tokenType, c.second, 0, PKLIB_KIND_CERT, &handle) == KO_R_OK)
            out->push_back(handle);
    }
    // Data objects and secret keys.
    struct Stored {
        bool wanted;
        EnBool privateList;
        u32 slotType, objectClass;
    };
    // Data objects exist in a public and a private listing, secret keys are taken from the private
    // one only. The slot type drives the filter, the object class goes into the handle.
    const Stored kStored[] = {
        {publicPart, 0, 0, CKO_DATA},
        {privatePart, 1, PKLIB_SLOT_TYPE_PRIVATE | CKO_DATA, CKO_DATA},
        {privatePart, 1, CKO_SECRET_KEY, CKO_SECRET_KEY},
    };
    for (u32 app : apps) {
        for (const Stored &s : kStored) {
            if (!s.wanted)
                continue;
            std::vector<u32> ids;
            KO_TRY(StoredObjects(app, s.privateList, s.slotType, &ids));
            for (u32 id : ids) {
                u64 handle = 0;
                KO_TRY(PKLibMakeObjectHandle(tokenType, s.objectClass, id, &handle));
                out->push_back(handle);
            }
        }
    }
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 PKLibCertUsageRule(const BlkCntAttrTag *attr, u32 cnt, u32 keySpec)
{
    // Without a certificate for this key spec there is nothing to derive a limit from, so the key
    // keeps both capabilities.
    if (!(PKLibCntItemState(attr, keySpec, PKLIB_KIND_CERT) & 1))
        return kRuleNone;
    Bytes cert;
    bool encipher = true, sign = true;
    // A certificate that can't be read or parsed places no limit on the key, and the default set
    // is still built.
    if (ReadCert(cnt, keySpec, &cert) != KO_R_OK ||
        PKLibCertUsageFlags(cert, &encipher, &sign) != KO_R_OK)
        return kRuleNone;
    const bool bothCerts = (PKLibCntItemState(attr, 1, PKLIB_KIND_CERT) & 1) &&
                           (PKLibCntItemState(attr, 2, PKLIB_KIND_CERT) & 1);
    // A limit applies only when both key specs have a certificate. A sign-only certificate then
    // yields kRuleNoDecrypt, but if it is the only one in the container, its key may still
    // decrypt.
    if ((encipher && sign) || !bothCerts)
        return kRuleNone;
    if (encipher)
        return kRuleNoSign;
    if (sign)
        return kRuleNoDecrypt;
    return kRuleNone;
}

u32 PKLibReadObjectByClass(u64 slot, u32 tokenType, u64 handle, u8 *buffer, u32 *length,
                           PKLibKeyPlace *place)
{
    u32 cls = 0, id = 0, app = 0;
    KO_TRY(PKLibParseObjectHandle(slot, tokenType, handle, &cls, &id, nullptr, &app));
    Bytes blob;
    // Data objects and secret keys are copied straight from their stored blob. They belong to no
    // container, so place is left untouched for them.
    if (cls == CKO_DATA || cls == CKO_SECRET_KEY) {
        // The local length keeps *length unchanged if the read fails.
        u32 n = *length;
        KO_TRY(XSlotObjectRead(app, id, buffer, &n));
        *length = n;
        return KO_R_OK;
    }
    if (cls != CKO_CERTIFICATE && cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    u32 cnt = 0, keySpec = 0;
    KO_TRY(XSlotObjectGetCntHandle(app, id, &cnt, &keySpec));
    // Filled before the attributes are read, so the caller may find it set even when the read then
    // fails.
    if (place)
        *place = PKLibKeyPlace{keySpec, cnt, cls, app};
    u32 rv;
    // Key spec 0 marks a certificate kept in files of the container instead of beside a key pair.
    if (cls == CKO_CERTIFICATE)
        rv = keySpec == 0 ? PKLibReadStoredCert(app, cnt, &blob)
                          : PKLibReadKeyPairCert(app, cnt, keySpec, &blob);
    else if (cls == CKO_PUBLIC_KEY)
        rv = PKLibReadPublicKey(app, cnt, keySpec, &blob);
    else
        rv = PKLibReadPrivateKey(app, cnt, keySpec, &blob);
    if (rv != KO_R_OK)
        return rv;
    if (blob.size() > PKLIB_READ_ROOM)
        return KO_FAIL(CKR_BUFFER_TOO_SMALL);
    return PKLibCopyOut(buffer, length, blob.data(), (u32)blob.size());
}

u32 PKLib_ListObject(u64 slot, u64 *handles, u64 *count, u64 ignored, u32 selector)
{
    PKLIB_ENTER("PKLib_ListObject");
    (void)ignored;
    if (!count)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    std::vector<u64> found;
    if (rv == KO_R_OK)
        rv = PK_STEP(
            ko::Guard(__FILE__, __LINE__, [&] { return ListLocked(slot, selector, &found); }));
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    // On input *count is the room in handles. Too little room is an argument error that does not
    // report the number needed, and *count stays as it was. A null array passes only when nothing
    // was found.
    if (found.size() > *count || (!handles && !found.empty()))
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    for (size_t i = 0; i < found.size(); ++i)
        handles[i] = found[i];
    *count = found.size();
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLib_ReadObject(u64 slot, u64 handle, u8 *buffer, u64 *length)
{
    // No place is asked for; callers that also need container and key spec use
    // PKLibReadObjectPlaced directly.
    return PKLibReadObjectPlaced(slot, handle, buffer, length, nullptr);
}

u32 PKLibReadObjectPlaced(u64 slot, u64 handle, u8 *buffer, u64 *length, PKLibKeyPlace *place)
{
    PKLIB_ENTER("PKLib_ReadObject");
    if (!length)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    u32 tokenType = 0;
    if (rv == KO_R_OK)
        rv = PK_STEP(PKLibGetTokenType(slot, &tokenType));
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    // The object is first put together in a work buffer of full size, so the read does not depend
    // on the caller's room; that matters only in the final copy.
    std::vector<u8> work(PKLIB_READ_ROOM);
    // The content may be a secret key, so it is wiped on every way out. Declared after work, the
    // guard is destroyed before it, while the memory is still valid.
    ko::WipeOnExit wipe(work.data(), PKLIB_READ_ROOM);
    u32 produced = PKLIB_READ_ROOM;
    rv = ko::Guard(__FILE__, __LINE__, [&] {
        return PKLibReadObjectByClass(slot, tokenType, handle, work.data(), &produced, place);
    });
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    // Clamped, not cast: a length of 0x100000010 would otherwise be cut to 0x10 and look like a
    // tiny buffer.
    u32 n = *length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(*length);
    // The length goes back to the caller even if the copy fails, so any size PKLibCopyOut left in
    // n is passed on with its error.
    rv = PKLibCopyOut(buffer, &n, work.data(), produced);
    *length = n;
    PKLIB_LEAVE(rv);
}

} // extern "C"
