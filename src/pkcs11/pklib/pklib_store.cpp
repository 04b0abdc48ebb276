/* Containers as the object store sees them: presence of their key-pair
 * parts, names, the stored attribute objects under the ids reserved per key
 * pair, the two files of a certificate without key spec, and the handles of
 * key-pair parts. */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ko/runtime.h"
#include "pklib/pklib_internal.h"
#include "pklib/pklib_store.h"

namespace {

// Maps a container, key spec and part kind onto state bits, object ids or file names, then runs
// the token calls on them. Creation, update and deletion read the state first to decide whether a
// part is taken or a container is empty. Parts under key spec 1 or 2 keep their attributes in an
// object, while a certificate under key spec 0 goes into two named files. Nothing is cached
// between calls: ids and container records are fetched from the slot layer each time.
constexpr u32 kFileRights = 255;
constexpr u32 kCardRefusesData = 0x6A80;

// Any key spec but 2 selects the exchange record, so the range has to be checked before the call.
const BlkCntKeyAttrTag *KeyAttrOf(const BlkCntAttrTag *attr, u32 keySpec)
{
    return keySpec == 2 ? &attr->m_blkSignKey : &attr->m_blkExchKey;
}

/* Presence bit and object word of a part. */
u32 PresenceBit(u32 kind)
{
    return kind == PKLIB_KIND_CERT     ? KO_CNT_HAS_CERT
           : kind == PKLIB_KIND_PUBLIC ? KO_CNT_HAS_PUBKEY
                                       : KO_CNT_HAS_PRIKEY;
}

u32 ObjectWord(const BlkCntKeyAttrTag *k, u32 kind)
{
    // The words are ordered public, private, certificate, which is not the order of the kind
    // numbers.
    return kind == PKLIB_KIND_CERT     ? k->m_au4ModelUse[2]
           : kind == PKLIB_KIND_PUBLIC ? k->m_au4ModelUse[0]
                                       : k->m_au4ModelUse[1];
}

u32 SlotTypeOfKind(u32 kind) { return kind; /* 1, 2, 3 as the classes */ }

u32 IdOfKind(u32 kind, u32 pub, u32 pri, u32 cert)
{
    return kind == PKLIB_KIND_CERT ? cert : kind == PKLIB_KIND_PUBLIC ? pub : pri;
}

void FileName(const char *cntName, const char *suffix, char name[65])
{
    memset(name, 0, 65);
    KoStrCopy(name, 65, cntName);
    // At most 64, so the room left for the suffix is never zero: a name of 10 characters leaves 55
    // bytes, terminator included.
    const u32 used = KoStrnlen(name, 64);
    KoStrCopy(name + used, 65 - used, suffix);
}

/* Creates a named file at the size of its content and writes it. */
u32 WriteNamedFile(u32 app, const char *name, const u8 *data, u32 length)
{
    u32 file = 0;
    KO_TRY(XSlotFileCreateViaNameEx(app, name, length, kFileRights, kFileRights, &file));
    // Empty content still leaves a file of length 0, so a later lookup by name finds it.
    if (length)
        KO_TRY(XSlotFileWrite(app, file, data, 0, length));
    return KO_R_OK;
}

u32 DeleteNamedFile(u32 app, const char *name)
{
    u32 file = 0;
    if (XSlotFileFindEx(app, name, &file) != KO_R_OK)
        return KO_R_OK; // nothing to replace
    KO_TRY(XSlotFileDelete(app, file));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 PKLibCntItemState(const BlkCntAttrTag *attr, u32 keySpec, u32 kind)
{
    // Key spec 0 has no key record and reports neither bit.
    if (keySpec != 1 && keySpec != 2)
        return 0;
    const BlkCntKeyAttrTag *k = KeyAttrOf(attr, keySpec);
    u32 state = 0;
    if (k->m_u4ExistFlag & PresenceBit(kind))
        state |= 1;
    // Independent of the first bit: a state of 2 is an attribute object whose part is not in the
    // container.
    if (ObjectWord(k, kind) != 0)
        state |= 2;
    return state;
}

u32 PKLibCntItemFlags(const BlkCntAttrTag *attr, u32 keySpec, u32 kind, u32 *present, u32 *stored)
{
    // Fails where the state call returns 0, so a bad key spec is not mistaken for an absent part;
    // the outputs stay untouched.
    if (keySpec != 1 && keySpec != 2)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    const u32 state = PKLibCntItemState(attr, keySpec, kind);
    *present = state & 1;
    *stored = (state >> 1) & 1;
    return KO_R_OK;
}

void PKLibCntName(const BlkCntAttrTag *attr, char name[65])
{
    // Bounded at 64, so a name that fills the field without a terminator still ends at name[64].
    const u32 n = KoStrnlen(attr->m_szName, 64);
    memcpy(name, attr->m_szName, n);
    name[n] = '\0';
}

u32 PKLibReadCntAttr(u32 cnt, BlkCntAttrTag *attr)
{
    memset(attr, 0, sizeof *attr);
    KO_TRY(XSlotCntGetInfo(cnt, attr));
    return KO_R_OK;
}

void PKLibObjectFileName(const char *cntName, char name[65]) { FileName(cntName, "Cert0", name); }

void PKLibPublicFileName(const char *cntName, char name[65]) { FileName(cntName, "CertA0", name); }

u32 PKLibReadPubKey(u32 cnt, u32 keySpec, BlkPubKeyTag *key)
{
    memset(key, 0, sizeof *key);
    KO_TRY(XSlotCntReadPubKey2(cnt, keySpec, key));
    // Lengths come from the token and are checked before a caller uses them to index the fixed
    // arrays. SM2 must have exactly 32 bytes; RSA may be shorter than its arrays.
    if ((key->m_u4AlgId == KO_ASYM_SM2 && key->m_u4ModLen != 32) ||
        (key->m_u4AlgId == KO_ASYM_RSA &&
         (key->m_u4ModLen > sizeof key->m_u1N || key->m_u4ELen > sizeof key->m_u1E)))
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

u32 PKLibStoreKeyPairObject(u32 app, u32 cnt, u32 keySpec, u32 kind, const u8 *blob, u32 length,
                            const u8 *cert, u32 certLen, bool tolerate6A80)
{
    u32 pub = 0, pri = 0, certId = 0;
    KO_TRY(XSlotObjectGetKeyPairId(cnt, keySpec, &pub, &pri, &certId));
    const u32 reserved = IdOfKind(kind, pub, pri, certId);
    XSlotObjectDelete(app, reserved); // there may be none yet
    // No record survives the filter: the part has no stored attributes.
    const bool store = length != 0;
    u32 id = reserved;
    if (store)
        KO_TRY(XSlotObjectCreate(app, SlotTypeOfKind(kind), length, &id));
    // Written even when no attributes are stored, which is why the early return comes after it.
    if (cert)
        KO_TRY(XSlotCntWriteCert(cnt, keySpec, cert, certLen));
    if (!store)
        return KO_R_OK;
    const u32 rv = XSlotObjectWrite(app, id, blob, length);
    if (rv == KO_R_OK)
        return KO_R_OK;
    // The low 16 bits are compared, so 0x12346A80 would match too. A certificate written above
    // stays in place.
    if (tolerate6A80 && (rv & 0xFFFFu) == kCardRefusesData) {
        XSlotObjectDelete(app, id); // the defaults stand for it
        return KO_R_OK;
    }
    return KO_FAIL(rv);
}

u32 PKLibWriteCertFiles(u32 app, u32 cnt, const u8 *blob, u32 length, bool replace)
{
    std::vector<u8> value(length ? length : 1), filtered(length ? length : 1);
    u32 valueLen = length, filteredLen = 0;
    u32 rv = AttrBlobGetValue(blob, length, value.data(), &valueLen);
    // Leaves before any file is touched, so a blob without a usable value keeps the old pair
    // intact.
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    PKLibFilterAttributes(filtered.data(), &filteredLen, blob, length, PKLIB_FILTER_CERT);
    BlkCntAttrTag attr;
    KO_TRY(PKLibReadCntAttr(cnt, &attr));
    char cntName[65], objectFile[65], publicFile[65];
    PKLibCntName(&attr, cntName);
    PKLibObjectFileName(cntName, objectFile);
    PKLibPublicFileName(cntName, publicFile);
    if (replace) {
        KO_TRY(DeleteNamedFile(app, objectFile));
        KO_TRY(DeleteNamedFile(app, publicFile));
    }
    // The first file takes the bare certificate value, the second the filtered attribute records.
    KO_TRY(WriteNamedFile(app, objectFile, value.data(), valueLen));
    KO_TRY(WriteNamedFile(app, publicFile, filtered.data(), filteredLen));
    return KO_R_OK;
}

u32 PKLibKeyPartHandle(u32 tokenType, u32 cnt, u32 keySpec, u32 kind, u64 *handle)
{
    u32 pub = 0, pri = 0, cert = 0;
    // The same ids the attribute objects are stored under, so a part without a stored object can
    // still be given a handle.
    KO_TRY(XSlotObjectGetKeyPairId(cnt, keySpec, &pub, &pri, &cert));
    KO_TRY(PKLibMakeKeyObjectHandle(tokenType, kind, pub, pri, cert, handle));
    return KO_R_OK;
}

} // extern "C"
