/* Key management: secret keys from the token's random generator, key pairs
 * generated in a container of the token, wrapping with the session's
 * encrypt context and unwrapping (an enveloped key pair first, then a key
 * deciphered with the session's decrypt context). */
#include <stdlib.h>
#include <string.h>

#include "crypto/mech_keyvalue.h"
#include "crypto/mech_ops.h"
#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "misc/p11_der.h"
#include "misc/p11_trace.h"
#include "object/obj_object.h"
#include "session/sess_session.h"

namespace {

// The limit is shared: SecretLength refuses longer requests, mechGenerateKey draws into a stack
// buffer of this size, and mechUnwrapKey deciphers into one and wipes exactly this many bytes.
// Change it and all three move together.
constexpr u64 kMaxSecret = 256;

/* A template attribute's value, or false. */
bool TemplateValue(const CK_ATTRIBUTE *tmpl, CK_ULONG count, u64 type, const void **value,
                   CK_ULONG *length)
{
    // The first entry of the type wins; a later duplicate is ignored. The value pointer is passed
    // on as it stands, null included, so the callers test it themselves.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == type) {
            *value = tmpl[i].pValue;
            *length = tmpl[i].ulValueLen;
            return true;
        }
    }
    return false;
}

// Reads a CK_ULONG attribute. A null value or one of another size counts as absent, and *out is
// then left alone, so callers can preload a default and ignore the result, as PairKeyType does.
bool TemplateUlong(const CK_ATTRIBUTE *tmpl, CK_ULONG count, u64 type, CK_ULONG *out)
{
    const void *v = nullptr;
    CK_ULONG n = 0;
    if (!TemplateValue(tmpl, count, type, &v, &n) || !v || n != sizeof(CK_ULONG))
        return false;
    // Copied bytewise because the application's pointer need not be aligned for a CK_ULONG.
    memcpy(out, v, sizeof *out);
    return true;
}

/* True when the template states the boolean as true. */
bool TemplateTrue(const CK_ATTRIBUTE *tmpl, CK_ULONG count, u64 type)
{
    const void *v = nullptr;
    CK_ULONG n = 0;
    // Only the first byte is looked at, so a longer value is accepted; an absent, null or empty
    // one reads as false.
    return TemplateValue(tmpl, count, type, &v, &n) && v && n >= 1 &&
           *static_cast<const u8 *>(v) != 0;
}

// One secret-key mechanism: the key type it makes and how many bytes it draws. mechGenerateKey
// finds the row by mechanism and then holds the template's key type against it.
struct SecretRow {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG keyType;
    u64 length; /* 0: from CKA_VALUE_LEN */
};
// Each mechanism may stand here once, as the search in mechGenerateKey runs through to the end and
// would keep the last match. A key type may repeat: the generic secret and the pre-master secret
// share one.
constexpr SecretRow kSecretRows[] = {
    {CKM_DES_KEY_GEN, CKK_DES, 8},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},
    {CKM_CDMF_KEY_GEN, CKK_CDMF, 32},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 0},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET, 48},
    {CKM_AES_KEY_GEN, CKK_AES, 0},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, 16},
    {CKM_SCB2_KEY_GEN, CKK_SCB2, 32},
};

/* A failure after a token object was made: the object goes again. */
void DropMade(u64 slot, CK_OBJECT_HANDLE *handle)
{
    // Only token objects are deleted here; for a session object just the handle is cleared. A zero
    // handle means nothing was made, so the call is harmless after an early failure.
    if (*handle && !P11_IS_SESSION_OBJECT(*handle))
        PKLib_DeleteObject(slot, *handle);
    *handle = 0;
}

/* The length of the value a secret-key mechanism draws. */
CK_RV SecretLength(const SecretRow &row, const CK_MECHANISM *m, const CK_ATTRIBUTE *tmpl,
                   CK_ULONG count, u64 *n)
{
    *n = row.length;
    // mechGenerateKey copies exactly two bytes from the parameter over the start of the secret, so
    // any other length is refused before a value is drawn.
    if (row.mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN && m->ulParameterLen != 2) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    // A fixed row ends here, so a CKA_VALUE_LEN in the template has no say in how many bytes are
    // drawn.
    if (row.length)
        return CKR_OK;
    CK_ULONG given = 0;
    // A length of zero is treated like a missing one. For example, a generic secret with
    // CKA_VALUE_LEN 20 gets n = 20, while 0 gives CKR_TEMPLATE_INCOMPLETE.
    if (!TemplateUlong(tmpl, count, CKA_VALUE_LEN, &given) || given == 0)
        return KO_FAIL(CKR_TEMPLATE_INCOMPLETE);
    // AES has only these three key sizes; a generic secret may have any length from 1 up to
    // kMaxSecret.
    if (row.keyType == CKK_AES && given != 16 && given != 24 && given != 32)
        return KO_FAIL(CKR_ATTRIBUTE_VALUE_INVALID);
    if (given > kMaxSecret) // the value is drawn into a 256-byte buffer
        return KO_FAIL(CKR_ATTRIBUTE_VALUE_INVALID);
    *n = given;
    return CKR_OK;
}

// ---- Key pairs ----

/* The key type of a key-pair generation from its templates. */
CK_RV PairKeyType(const CK_MECHANISM *m, const CK_ATTRIBUTE *pub, CK_ULONG pubCount,
                  const CK_ATTRIBUTE *pri, CK_ULONG priCount, CK_ULONG *keyType)
{
    // 0xFFFFFFFF marks a key type that neither template gave. Zero cannot serve for that, since
    // CKK_RSA is 0.
    CK_ULONG cls = 0, type = 0xFFFFFFFFu, priType = 0;
    // A class is optional in either template, but when one is given it must fit the template's
    // side of the pair.
    if (TemplateUlong(pub, pubCount, CKA_CLASS, &cls) && cls != CKO_PUBLIC_KEY)
        return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
    TemplateUlong(pub, pubCount, CKA_KEY_TYPE, &type);
    if (TemplateUlong(pri, priCount, CKA_CLASS, &cls) && cls != CKO_PRIVATE_KEY)
        return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
    // Either template may name the key type alone. When both do they must agree, and from here on
    // type holds the one value that the mechanism is checked against.
    if (TemplateUlong(pri, priCount, CKA_KEY_TYPE, &priType)) {
        if (type != 0xFFFFFFFFu && priType != type)
            return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
        type = priType;
    }
    const bool none = type == 0xFFFFFFFFu;
    // The mechanism decides the key type; the templates can only contradict it. With no type
    // given, CKM_EC_KEY_PAIR_GEN yields CKK_SM2_ALT, and a template that says CKK_RSA for it fails
    // as inconsistent.
    switch (m->mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        if (!none && type != CKK_RSA)
            return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
        *keyType = CKK_RSA;
        return CKR_OK;
    case CKM_DSA_KEY_PAIR_GEN:
        if (!none && type >= 2)
            return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
        *keyType = CKK_DSA;
        return CKR_OK;
    case CKM_EC_KEY_PAIR_GEN:
        if (!none && type != CKK_SM2_ALT)
            return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
        *keyType = CKK_SM2_ALT;
        return CKR_OK;
    case CKM_SM2_KEY_PAIR_GEN:
        if (!none && type != CKK_SM2)
            return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
        *keyType = CKK_SM2;
        return CKR_OK;
    default:
        P11_ERROR_NUMBER(28);
        return KO_FAIL(CKR_MECHANISM_INVALID);
    }
}

// An attribute that is present with an empty value counts as missing, so NamePair replaces an
// empty label or id just as it would an absent one.
bool NonEmpty(const AttrList *list, u64 type, AttrRecord **record)
{
    return AttrListFind(list, type, record) && *record && (*record)->valueLen;
}

/* Both lists get one value of the type: the private key's, else the
 * public key's; false when neither has one. */
CK_RV ShareValue(AttrList *pub, AttrList *pri, u64 type, bool *shared)
{
    AttrRecord *r = nullptr;
    *shared = true;
    // The private key's value is copied only when the public key has none. If both lists hold a
    // value neither is changed, so two different labels given by the caller both stay.
    if (NonEmpty(pri, type, &r)) {
        AttrRecord *mine = nullptr;
        if (!NonEmpty(pub, type, &mine))
            return AttrListSetValue(pub, type, r->pValue, r->valueLen);
        return CKR_OK;
    }
    if (NonEmpty(pub, type, &r))
        return AttrListSetValue(pri, type, r->pValue, r->valueLen);
    *shared = false;
    return CKR_OK;
}

/* Labels and ids of a new key pair. Without a label both get a GUID; without
 * an id both get the container naming's: the label and the suffix of the
 * signature key pair, or of the exchange key pair when the templates ask
 * only for deciphering or unwrapping. */
CK_RV NamePair(AttrList *pub, AttrList *pri, const CK_ATTRIBUTE *pubTmpl, CK_ULONG pubCount,
               const CK_ATTRIBUTE *priTmpl, CK_ULONG priCount)
{
    bool shared = false;
    // The label has to be settled before the id, because a made-up id is built from the label.
    KO_TRY(ShareValue(pub, pri, CKA_LABEL, &shared));
    if (!shared) {
        char guid[100] = {0};
        // One GUID is drawn and set in both lists, so the two halves of the pair can be matched by
        // label.
        KO_TRY(P11GenGuid(guid, sizeof guid));
        KO_TRY(AttrListSetValue(pub, CKA_LABEL, guid, strlen(guid)));
        KO_TRY(AttrListSetValue(pri, CKA_LABEL, guid, strlen(guid)));
    }
    KO_TRY(ShareValue(pub, pri, CKA_ID, &shared));
    // An id from either template is used as it is, and no container suffix is added to it.
    if (shared)
        return CKR_OK;
    // A use is taken from either half of the pair: CKA_SIGN on the private key and CKA_VERIFY on
    // the public key say the same. The caller's templates are read here, not the lists, because
    // the lists already hold defaults such as CKA_WRAP and CKA_UNWRAP, which would make every pair
    // look like an exchange pair.
    const bool sign = TemplateTrue(priTmpl, priCount, CKA_SIGN) ||
                      TemplateTrue(priTmpl, priCount, CKA_SIGN_RECOVER) ||
                      TemplateTrue(pubTmpl, pubCount, CKA_VERIFY) ||
                      TemplateTrue(pubTmpl, pubCount, CKA_VERIFY_RECOVER);
    const bool exchange = TemplateTrue(priTmpl, priCount, CKA_DECRYPT) ||
                          TemplateTrue(priTmpl, priCount, CKA_UNWRAP) ||
                          TemplateTrue(pubTmpl, pubCount, CKA_ENCRYPT) ||
                          TemplateTrue(pubTmpl, pubCount, CKA_WRAP);
    AttrRecord *label = nullptr;
    // The private key's label is the base of the id for both keys, even where the public key has a
    // different label of its own.
    AttrListFind(pri, CKA_LABEL, &label);
    const u64 n = label ? label->valueLen : 0;
    // Two bytes more than the label, for '#' and the digit. The id is counted, not NUL-terminated,
    // so its length goes along with each use.
    u8 *id = static_cast<u8 *>(malloc(n + 2));
    if (!id)
        return KO_FAIL(CKR_HOST_MEMORY);
    if (n)
        memcpy(id, label->pValue, n);
    id[n] = '#';
    // Signing wins when both uses are asked for, and it is also the answer when none is. The label
    // "abc" with only CKA_DECRYPT gives the five bytes "abc#2"; with CKA_SIGN added, or with no
    // use stated, it gives "abc#1".
    id[n + 1] = exchange && !sign ? '2' : '1';
    CK_RV rv = AttrListSetValue(pub, CKA_ID, id, n + 2);
    if (rv == CKR_OK)
        rv = AttrListSetValue(pri, CKA_ID, id, n + 2);
    free(id);
    return rv;
}

// Serializes a list and describes the result for the token call. The descriptor points into the
// blob and owns nothing, so the caller must keep the blob until the descriptor has been used, and
// free it then.
CK_RV Blob(const AttrList *list, CK_ULONG cls, u8 **blob, PKLibObjectDesc *desc)
{
    u64 length = 0;
    KO_TRY(ObjSerializeAttributes(blob, &length, list));
    *desc = PKLibObjectDesc{cls, *blob, length};
    return CKR_OK;
}

// ---- Wrapping ----

bool IsPadForm(CK_MECHANISM_TYPE m)
{
    // These modes pad their input, so they take data of any length. That is why mechWrapKey lets
    // them carry a private key's encoding as well as a secret key.
    return m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD || m == CKM_CDMF_CBC_PAD ||
           m == CKM_AES_CBC_PAD;
}

// Mechanisms that mechWrapKey accepts for secret keys alone. The unpadded block modes need whole
// blocks, which the encoding of a private key does not promise.
bool IsSecretOnlyWrap(CK_MECHANISM_TYPE m)
{
    switch (m) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_CDMF_ECB:
    case CKM_CDMF_CBC:
    case CKM_AES_ECB:
    case CKM_AES_CBC:
        return true;
    default:
        return false;
    }
}

// The set also contains the two RSA mechanisms, through IsSecretOnlyWrap. mechUnwrapKey therefore
// tests for RSA separately, before it relies on this answer.
bool IsSymmetricUnwrap(CK_MECHANISM_TYPE m) { return IsSecretOnlyWrap(m) || IsPadForm(m); }

/* A wiped, freed buffer. */
struct Secret {
    // Owned by the struct and released with free, so it has to come from malloc. Null means
    // nothing was fetched.
    u8 *bytes = nullptr;
    u64 length = 0;
    // Runs on every way out of mechWrapKey, so the plain key does not stay in the heap when the
    // encryption fails. The bytes must be cleared before the free, while the memory still belongs
    // to us.
    ~Secret()
    {
        if (bytes) {
            KoMemSafeClear(bytes, static_cast<u32>(length));
            free(bytes);
        }
    }
};

/* The envelope path of unwrapping: a key pair imported into a container.
 * CKR_DATA_INVALID when the call is not one (the key-decryption path then
 * runs). */
CK_RV UnwrapEnvelope(P11Session *s, u64 slot, const CK_MECHANISM *m, CK_OBJECT_HANDLE unwrapping,
                     const u8 *wrapped, CK_ULONG wrappedLen, const CK_ATTRIBUTE *tmpl,
                     CK_ULONG count, CK_OBJECT_HANDLE *key)
{
    CK_ULONG keyType = 0;
    // The key type of the imported pair follows from the mechanism, not from the template: RSA for
    // CKM_RSA_PKCS, SM2 for the two SM2 forms.
    if (m->mechanism == CKM_RSA_PKCS)
        keyType = CKK_RSA;
    else if (m->mechanism == CKM_SM2_ENCRYPT || m->mechanism == CKM_SM2_ENCRYPT_ALT)
        keyType = CKK_SM2;
    else
        return KO_FAIL(CKR_MECHANISM_INVALID);
    CK_ULONG cls = 0;
    // A missing class ends up here too. The code is returned without KO_FAIL because it is a
    // signal to mechUnwrapKey to go on, not a failure of the call.
    if (!TemplateUlong(tmpl, count, CKA_CLASS, &cls) || cls != CKO_PRIVATE_KEY)
        return CKR_DATA_INVALID; // a secret key: deciphered below
    // The import creates a private key, so the session must be allowed to see private objects
    // before any work is done.
    if (!ObjSessionSeesPrivate(s))
        return KO_FAIL(CKR_USER_NOT_LOGGED_IN);
    AttrList *list = nullptr;
    KO_TRY(ObjBuildFromTemplate(tmpl, count, P11_MODE_UNWRAP, CKO_PRIVATE_KEY, keyType, &list));
    u8 *blob = nullptr;
    u64 length = 0;
    CK_RV rv = ObjSerializeAttributes(&blob, &length, list);
    // The list is needed only until it is serialized. Freeing it ahead of the check covers success
    // and failure alike.
    ObjFree(list);
    if (rv != CKR_OK)
        return rv;
    u64 handle = 0;
    // The token gets the serialized template together with the wrapped bytes and the handle of the
    // unwrapping key; no plain private key passes through this function. The new handle lands in a
    // local first, so *key keeps the caller's zero unless the import succeeds.
    rv = PKLibImportKeyPair(slot, keyType, unwrapping, blob, length, wrapped, wrappedLen, &handle);
    free(blob);
    if (rv == CKR_OK)
        *key = handle;
    return rv;
}

} // namespace

CK_RV mechGenerateKey(P11Session *s, u64 slot, const CK_MECHANISM *m, const CK_ATTRIBUTE *tmpl,
                      CK_ULONG count, CK_OBJECT_HANDLE *key)
{
    *key = 0;
    CK_ULONG cls = 0, givenType = 0;
    // The class may be left out, but a different one is refused, since these mechanisms make
    // nothing but secret keys.
    if (TemplateUlong(tmpl, count, CKA_CLASS, &cls) && cls != CKO_SECRET_KEY)
        return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
    const bool hasType = TemplateUlong(tmpl, count, CKA_KEY_TYPE, &givenType);
    const SecretRow *row = nullptr;
    for (const SecretRow &r : kSecretRows) {
        if (r.mechanism == m->mechanism)
            row = &r;
    }
    if (!row) {
        P11_ERROR_NUMBER(28);
        return KO_FAIL(CKR_MECHANISM_INVALID);
    }
    // The key type may be omitted too; the row supplies it. One that is given must match, so
    // CKM_AES_KEY_GEN with CKK_DES3 fails here, before any random bytes are drawn.
    if (hasType && givenType != row->keyType) {
        P11_ERROR_NUMBER(49);
        return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
    }
    u64 n = 0;
    // The length is settled before the list is built, so that a bad template can return at once
    // with nothing to free.
    KO_TRY(SecretLength(*row, m, tmpl, count, &n));
    AttrList *list = nullptr;
    KO_TRY(
        ObjBuildFromTemplate(tmpl, count, P11_MODE_GENERATE, CKO_SECRET_KEY, row->keyType, &list));
    // Overwrites whatever the template said: the key is made here, and the caller must not be able
    // to claim otherwise.
    CK_RV rv = mechSetBoolAttr(list, CKA_LOCAL, true, true);
    // This length is fixed by the mechanism and not read from the template, so it is recorded in
    // the object here.
    if (rv == CKR_OK && row->mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN)
        rv = AttrListSetUlong(list, CKA_VALUE_LEN, 48);
    u8 value[kMaxSecret];
    if (rv == CKR_OK)
        rv = PKLib_GetRandom(slot, value, n);
    // This has to follow the random draw, which would otherwise overwrite the version. Of the 48
    // bytes the first two are the version and the other 46 stay random.
    if (rv == CKR_OK && row->mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN)
        memcpy(value, m->pParameter, 2); // the client's version leads the secret
    if (rv == CKR_OK)
        rv = AttrListSetValue(list, CKA_VALUE, value, n);
    // The whole buffer is wiped, not just n bytes, and before rv is examined, so both the failing
    // and the successful path leave no key on the stack.
    KoMemSafeClear(value, sizeof value);
    if (rv != CKR_OK) {
        ObjFree(list);
        return rv;
    }
    // The list must not be freed after this call, whatever it returns. Up to here each failure has
    // to free it.
    rv = ObjCreate(key, s, slot, list, CKO_SECRET_KEY, row->keyType); // takes the list
    if (rv != CKR_OK)
        DropMade(slot, key);
    return rv;
}

CK_RV mechGenerateKeyPair(P11Session *s, u64 slot, const CK_MECHANISM *m,
                          const CK_ATTRIBUTE *pubTmpl, CK_ULONG pubCount,
                          const CK_ATTRIBUTE *priTmpl, CK_ULONG priCount,
                          CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey)
{
    *publicKey = *privateKey = 0;
    CK_ULONG keyType = 0;
    // Both lists are built for this one key type, so it must be known before either template is
    // turned into a list.
    CK_RV rv = PairKeyType(m, pubTmpl, pubCount, priTmpl, priCount, &keyType);
    if (rv != CKR_OK) {
        P11_ERROR_NUMBER(49);
        P11_ERROR("innerGetPubKeyTypeFromTmpl");
        return rv;
    }
    AttrList *pub = nullptr, *pri = nullptr;
    if ((rv = ObjBuildFromTemplate(pubTmpl, pubCount, P11_MODE_GENERATE, CKO_PUBLIC_KEY, keyType,
                                   &pub)) != CKR_OK) {
        P11_ERROR("PUB");
        return rv;
    }
    if ((rv = ObjBuildFromTemplate(priTmpl, priCount, P11_MODE_GENERATE, CKO_PRIVATE_KEY, keyType,
                                   &pri)) != CKR_OK) {
        P11_ERROR("PRI");
        // The public list already exists at this point and has no other owner, so it has to go
        // before the return.
        ObjFree(pub);
        return rv;
    }
    // One boolean to put on a list. With overwrite the value is forced; without it the value is
    // only a default for an attribute the list does not have yet.
    struct Set {
        AttrList *list;
        u64 type;
        bool value;
        bool overwrite;
    };
    // The forced entries are the pair's fixed properties: both keys are local token objects, and
    // the private key is private, sensitive and not extractable. A private template with
    // CKA_EXTRACTABLE true still ends up false, whereas a CKA_UNWRAP of false is kept.
    const Set sets[] = {
        {pub, CKA_LOCAL, true, true},      {pub, CKA_TOKEN, true, true},
        {pub, CKA_SENSITIVE, true, false}, {pub, CKA_EXTRACTABLE, false, false},
        {pub, CKA_WRAP, true, false},      {pri, CKA_LOCAL, true, true},
        {pri, CKA_TOKEN, true, true},      {pri, CKA_PRIVATE, true, true},
        {pri, CKA_SENSITIVE, true, true},  {pri, CKA_EXTRACTABLE, false, true},
        {pri, CKA_UNWRAP, true, false},
    };
    // After the first failure the remaining entries are passed over, and rv carries the error past
    // the later steps down to the common cleanup.
    for (const Set &x : sets) {
        if (rv == CKR_OK)
            rv = mechSetBoolAttr(x.list, x.type, x.value, x.overwrite);
    }
    if (rv == CKR_OK)
        rv = NamePair(pub, pri, pubTmpl, pubCount, priTmpl, priCount);
    if (rv == CKR_OK) {
        // Must come after the table, which sets CKA_PRIVATE on the private key; tested earlier,
        // the lists would not yet show it. A private object calls for a read-write session with
        // the user logged in.
        const bool isPrivate = ObjIsPrivate(pub) || ObjIsPrivate(pri);
        if (isPrivate && s->state != CKS_RW_USER_FUNCTIONS)
            rv = KO_FAIL(CKR_USER_NOT_LOGGED_IN);
        else if (!isPrivate && s->state < CKS_RW_PUBLIC_SESSION)
            rv = KO_FAIL(CKR_SESSION_READ_ONLY);
    }
    // Null from the start, so the frees below are valid even when an earlier error skipped the
    // serializing.
    u8 *pubBlob = nullptr, *priBlob = nullptr;
    PKLibObjectDesc pubDesc{}, priDesc{};
    if (rv == CKR_OK)
        rv = Blob(pub, CKO_PUBLIC_KEY, &pubBlob, &pubDesc);
    if (rv == CKR_OK)
        rv = Blob(pri, CKO_PRIVATE_KEY, &priBlob, &priDesc);
    u64 pubHandle = 0, priHandle = 0;
    if (rv == CKR_OK)
        rv = PKLib_GenerateKeyPair(keyType, slot, &pubDesc, &priDesc, &pubHandle, &priHandle);
    // The descriptors point into the blobs, so nothing may be released before the generation has
    // returned.
    ObjFree(pub);
    ObjFree(pri);
    free(pubBlob);
    free(priBlob);
    if (rv != CKR_OK) {
        // A failure may leave one half of the pair on the token. Both handles are offered for
        // deletion, the zero ones are ignored, and the caller's handles remain zero.
        DropMade(slot, &pubHandle);
        DropMade(slot, &priHandle);
        return rv;
    }
    *publicKey = pubHandle;
    *privateKey = priHandle;
    return CKR_OK;
}

CK_RV mechWrapKey(P11Session *s, u64 slot, const CK_MECHANISM *m, CK_OBJECT_HANDLE wrappingKey,
                  CK_OBJECT_HANDLE key, u8 *wrapped, CK_ULONG *wrappedLen)
{
    if (wrappingKey == 0) {
        P11_ERROR(" Invalid Wrap Key handle error !\n");
        return KO_FAIL(CKR_WRAPPING_KEY_HANDLE_INVALID);
    }
    if (key == 0) {
        P11_ERROR(" Invalid Key handle error !\n");
        return KO_FAIL(CKR_KEY_HANDLE_INVALID);
    }
    ObjRef wrapper, target;
    KO_TRY(ObjGetByHandle(&wrapper, slot, s, wrappingKey));
    KO_TRY(ObjGetByHandle(&target, slot, s, key));
    // The wrapping key itself must permit the use; being able to encrypt is not enough.
    if (!ObjGetBoolAttr(wrapper.list, CKA_WRAP, false))
        return KO_FAIL(CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_ULONG cls = 0;
    const bool hasClass = AttrListGetUlong(target.list, CKA_CLASS, &cls);
    // Three conditions: the key is extractable, its class is known, and the mechanism suits that
    // class. A private key is refused with CKM_AES_CBC but passes with CKM_AES_CBC_PAD, and
    // AttrGetKeyForWrap then decides whether its key type can be encoded.
    const bool wrappable =
        ObjGetBoolAttr(target.list, CKA_EXTRACTABLE, false) && hasClass &&
        (IsPadForm(m->mechanism) || (IsSecretOnlyWrap(m->mechanism) && cls == CKO_SECRET_KEY));
    if (!wrappable) {
        P11_ERROR("Wrap Object can not ben Wraped \n");
        return KO_FAIL(CKR_KEY_NOT_WRAPPABLE);
    }
    Secret data;
    // The plain key is fetched before the session's encrypt context is set up, so a key that
    // cannot be encoded leaves that context untouched.
    CK_RV rv = AttrGetKeyForWrap(target.list, &data.bytes, &data.length);
    if (rv != CKR_OK) {
        P11_ERROR(" Can not get Wrap Data \n");
        return rv;
    }
    rv = mechOperationInit(slot, s, &s->encrypt, wrappingKey, m, 0, kP11OpEncrypt);
    if (rv != CKR_OK) {
        P11_ERROR(" encrypt Key error \n");
        return rv;
    }
    rv = mechEncrypt(slot, s, &s->encrypt, data.bytes, data.length, wrapped, wrappedLen);
    if (rv != CKR_OK)
        P11_ERROR(" encrypt Key error \n");
    // Released after success and failure alike. Otherwise the session would be left with an
    // encryption the application never started.
    mechOperationFree(&s->encrypt, kP11OpEncrypt);
    return rv;
}

CK_RV mechUnwrapKey(P11Session *s, u64 slot, const CK_MECHANISM *m, CK_OBJECT_HANDLE unwrappingKey,
                    const u8 *wrapped, CK_ULONG wrappedLen, const CK_ATTRIBUTE *tmpl,
                    CK_ULONG count, CK_OBJECT_HANDLE *key)
{
    *key = 0;
    CK_RV rv = UnwrapEnvelope(s, slot, m, unwrappingKey, wrapped, wrappedLen, tmpl, count, key);
    // CKR_DATA_INVALID alone leads on to the decryption below. Every other result, success
    // included, is final, and on success *key is already set.
    if (rv != CKR_DATA_INVALID)
        return rv;
    if (!key || !wrapped) {
        P11_ERROR(" Param  invalid error!\n");
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    }
    if (unwrappingKey == 0) {
        P11_ERROR(" wrapping key  invalid error!\n");
        return KO_FAIL(CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    }
    {
        // The reference lives only inside this block and serves the permission check; the
        // decryption below names the key by its handle again.
        ObjRef unwrapper;
        if ((rv = ObjGetByHandle(&unwrapper, slot, s, unwrappingKey)) != CKR_OK) {
            P11_ERROR(" Get Template error ! \n");
            return rv;
        }
        if (!ObjGetBoolAttr(unwrapper.list, CKA_UNWRAP, false))
            return KO_FAIL(CKR_KEY_FUNCTION_NOT_PERMITTED);
    }
    CK_ULONG cls = 0, keyType = 0;
    const bool hasClass = TemplateUlong(tmpl, count, CKA_CLASS, &cls);
    const bool hasType = TemplateUlong(tmpl, count, CKA_KEY_TYPE, &keyType);
    // The deciphered bytes of a secret key are bare and say nothing about their type, so the
    // template has to give the key type as well as the class.
    if (!hasClass || (!hasType && cls != CKO_PRIVATE_KEY)) {
        P11_ERROR(" unwrap template incomplete error \n");
        return KO_FAIL(CKR_TEMPLATE_INCOMPLETE);
    }
    const bool rsa = m->mechanism == CKM_RSA_PKCS || m->mechanism == CKM_RSA_X_509;
    if ((rsa && cls != CKO_SECRET_KEY) || (!rsa && !IsSymmetricUnwrap(m->mechanism))) {
        P11_ERROR(rsa ? " can support Key \n" : " invalid mechanism used by unwrap error !\n");
        if (rsa)
            P11_ERROR("Wrapping Object can not do Wrapping \n");
        return KO_FAIL(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
    }
    // Whatever the reason, a context that cannot be set up is reported as CKR_WRAPPED_KEY_INVALID;
    // the underlying code is not passed on.
    if (mechOperationInit(slot, s, &s->decrypt, unwrappingKey, m, 0, kP11OpDecrypt) != CKR_OK) {
        P11_ERROR(" encrypt Key error \n");
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    }
    u8 plain[kMaxSecret];
    // Goes in as the room in the buffer and comes back as the number of bytes deciphered, which is
    // the length used from then on.
    CK_ULONG plainLen = sizeof plain;
    rv = mechDecrypt(slot, s, &s->decrypt, wrapped, wrappedLen, plain, &plainLen);
    // Freed before rv is looked at, so a failed decryption does not leave the session's decrypt
    // context occupied.
    mechOperationFree(&s->decrypt, kP11OpDecrypt);
    // Declared ahead of the error check so that its destructor clears the plain key on every
    // return from here on, including the failing ones.
    struct Wipe {
        u8 *p;
        ~Wipe() { KoMemSafeClear(p, kMaxSecret); }
    } wipe{plain};
    if (rv != CKR_OK) {
        P11_ERROR(" decrypt Key error in unwrapkey \n");
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    if (cls == CKO_PRIVATE_KEY) {
        const u8 *algorithm, *privateKey;
        u64 algorithmLen, privateKeyLen;
        if (derParsePrivateKeyInfo(plain, plainLen, &algorithm, &algorithmLen, &privateKey,
                                   &privateKeyLen) != CKR_OK) {
            P11_ERROR(" unformat data error !\n");
            P11_ERROR(" Unwrapping key Type inconsistent error!\n");
            return KO_FAIL(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
        }
        if (algorithmLen >= sizeof kP11DerRsaOid &&
            memcmp(algorithm, kP11DerRsaOid, sizeof kP11DerRsaOid) == 0)
            keyType = CKK_RSA;
        else if (algorithmLen >= sizeof kP11DerDsaOid &&
                 memcmp(algorithm, kP11DerDsaOid, sizeof kP11DerDsaOid) == 0)
            keyType = CKK_DSA;
        else
            return KO_FAIL(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
    }
    AttrList *list = nullptr;
    if (ObjBuildFromTemplate(tmpl, count, P11_MODE_UNWRAP, cls, keyType, &list) != CKR_OK) {
        P11_ERROR(" create unwrap key object error\n");
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    rv = AttrSetUnwrappedValue(list, cls, keyType, plain, plainLen,
                               m->mechanism == CKM_RSA_X_509 ? 1 : 0);
    // The list still belongs to this function here and must be freed; once ObjCreate has been
    // called it does not.
    if (rv != CKR_OK) {
        ObjFree(list);
        return rv;
    }
    if (ObjCreate(key, s, slot, list, cls, keyType) != CKR_OK) { // takes the list
        P11_ERROR(" create unwrap key object error\n");
        *key = 0;
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    return CKR_OK;
}
