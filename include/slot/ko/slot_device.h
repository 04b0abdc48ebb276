/* Records of the device-level slot operations: the format request, the
 * card-OS feature record and the fingerprint alias list. */
#pragma once
#include "ko/base.h"

/* Format modes and the length word that means "leave it as it is". */
#define KO_INIT_MODE_MAX 3u
#define KO_INIT_KEEP_LEN 0xFFFFFFFFu
#define KO_INIT_TEXT_MAX 64u

/* Fingerprints: numbers 0 to 9, 255 in an unregister means all of them. */
#define KO_FP_INDEX_MAX 9u
#define KO_FP_INDEX_ALL 255u
#define KO_FP_ALIAS_MAX 16u
#define KO_FP_ALIAS_FIELD 17u
#define KO_FP_MAX_COUNT 10u

/* Basic and extended size of the card-OS feature record. */
#define KO_COS_FEATURES_BASIC 208u
#define KO_COS_FEATURES_EXT 273u

#pragma pack(push, 1)
/* A format request (392 bytes, caller-owned, read only). The front ends send
 * mode 0: {0, label and its length, the SO PIN and its length, the user PIN
 * retry count}, or all zeros (host bridge, token manager). A length of
 * 0xFFFFFFFF leaves that value as it is; any other length is at most 64.
 *
 * The PIN field at 76 holds the SO PIN in mode 0 (PKCS#11 C_InitToken). It
 * never becomes a user PIN: the slot service hands the token model a copy of
 * a mode-0 request with that field and its length cleared, so the format
 * leaves the product's default PINs, and wipes the copy. Only mode 1 (which
 * the front ends do not send) carries a new user PIN there, cached when
 * u4KeepPin is set. Bytes the slot service does not name belong to the token
 * model and its hooks. */
typedef struct BlkInitTokenParamTag {
    u32 u4Mode; /* 0 to 3 */
    u8 au1Model1[4];
    char szLabel[64];
    u32 u4LabelLen;
    u8 au1Pin[64]; /* mode 0: the SO PIN; mode 1: the new user PIN */
    u32 u4PinLen;
    u8 u1UserPinRetry;
    u8 au1Model2[3];
    u32 u4KeepPin; /* mode 1: cache the new user PIN */
    u8 au1Model3[16];
    u32 u4Mode1Limit; /* mode 1: at most 32 */
    u8 au1Model4[220];
} BlkInitTokenParamTag;

/* Entries lie 22 bytes apart: number, 17-byte alias, 4 zero bytes; the
 * last one has no zero bytes and ends the record. */
#define KO_FP_ENTRY_STRIDE 22u
#define KO_FP_ENTRY_AT(i) ((i)*KO_FP_ENTRY_STRIDE)

/* The alias list of one PIN type (233 bytes, packed, caller-owned): the
 * caller sets the size word at 4 to its room (at least 233; 232 or less is
 * refused with 0xE0600005), SlotFpEnumAlias writes all 233 bytes. Entry i
 * begins at 13 + 22i: four zero bytes, the finger number, the alias. */
typedef struct BlkFpEnumInfoTag {
    u32 u4Zero;
    u32 u4Size; /* in: the room; out: 233 */
    u32 u4PinType;
    u8 u1Count;
    u8 au1Zero[4];
    u8 au1Entries[KO_FP_ENTRY_AT(KO_FP_MAX_COUNT - 1) + 1 + KO_FP_ALIAS_FIELD];
} BlkFpEnumInfoTag;

/* The card-OS feature record, copied from the slot's merged configuration. */
typedef struct BlkCosFeaturesTag {
    u32 u4Extended; /* set by the caller */
    u32 au4CosFeature1[16];
    u32 au4CosFeature2[16];
    u32 au4CosFeature4[16];
    u8 au1CosFeatureId[8];
    u8 au1CosFeatureWord[4];
    u32 au4CosFeature3[16]; /* extended form only */
    u8 u1CosFeatureByte;    /* extended form only */
} BlkCosFeaturesTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkInitTokenParamTag) == 392, "format request");
static_assert(offsetof(BlkInitTokenParamTag, szLabel) == 8, "label");
static_assert(offsetof(BlkInitTokenParamTag, u4LabelLen) == 72, "label length");
static_assert(offsetof(BlkInitTokenParamTag, au1Pin) == 76, "SO PIN (mode 0)");
static_assert(offsetof(BlkInitTokenParamTag, u4PinLen) == 140, "SO PIN length (mode 0)");
static_assert(offsetof(BlkInitTokenParamTag, u1UserPinRetry) == 144, "retry count");
static_assert(offsetof(BlkInitTokenParamTag, u4KeepPin) == 148, "keep flag");
static_assert(offsetof(BlkInitTokenParamTag, u4Mode1Limit) == 168, "mode-1 value");
static_assert(sizeof(BlkFpEnumInfoTag) == 233, "alias list");
static_assert(offsetof(BlkFpEnumInfoTag, u1Count) == 12, "count");
static_assert(offsetof(BlkFpEnumInfoTag, u4Size) == 4, "size word");
static_assert(offsetof(BlkFpEnumInfoTag, au1Entries) == 17, "entries");
static_assert(sizeof(BlkCosFeaturesTag) == KO_COS_FEATURES_EXT, "feature record");
static_assert(offsetof(BlkCosFeaturesTag, au4CosFeature3) == KO_COS_FEATURES_BASIC, "basic form");
static_assert(offsetof(BlkCosFeaturesTag, au4CosFeature4) == 132, "block 4");
#endif
