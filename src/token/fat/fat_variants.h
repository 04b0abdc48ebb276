/* Variant implementations for slots of the FAT hook table. The standard
 * table installs none of them; a product puts one into its slot in place of
 * the standard function or of an empty entry. */
#pragma once
#include "fat_hooks.h"

KO_BEGIN_DECLS

/* Slot 1: secure messaging chosen by the card-OS version. */
u32 PlatformFatSendApduByDevVer(u32 slot, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
u32 PlatformFatSendApduByCosVer(u32 slot, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
/* Slot 2: a 10-byte serial gets the "BANKRQ" prefix. */
u32 PlatformFatGetSnWithPrefix(u32 slot, u8 *out, u32 *ioLen);
/* Slot 4: the application data, or the customer code in its place. */
u32 PlatformFatGetAppDataOrCfg(u32 slot, u8 *out, u32 capacity);
/* Slots 5 and 6: PIN transformations. */
u32 PlatformFatPinSha1(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);
u32 PlatformFatPinMd5(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);
u32 PlatformFatPinSm3Sn(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);
/* Slots 8 to 11: command builders. */
u32 PlatformFatBuildVerifyPinPlain(u32 slot, u8 ref, const u8 *pin, u32 len, u8 *apdu,
                                   u32 *apduLen);
u32 PlatformFatBuildVerifyPinSm4(u32 slot, u8 ref, const u8 *pin, u32 len, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildVerifyPinShares(u32 slot, u8 ref, const u8 *pin, u32 len, u8 *apdu,
                                    u32 *apduLen);
u32 PlatformFatBuildDevAuthChallenge(u32 slot, u8 ref, const u8 *key, u32 len, u8 *apdu,
                                     u32 *apduLen);
u32 PlatformFatBuildChangePinPlain(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                   u32 newLen, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildChangePinMasked(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                    const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildChangePinSm4(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                 u32 newLen, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildChangePinDirect(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                    const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildChangePinShares(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                    const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen);
/* Cores with the arguments of slot 20. The masked core leaves the masked new
 * PIN in the caller's buffer. */
u32 PlatformFatBuildChangePinMaskedCore(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, u8 *newPin,
                                        u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                        u32 challengeLen);
u32 PlatformFatBuildChangePinSm4Core(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                     const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen,
                                     const u8 *challenge, u32 challengeLen);
u32 PlatformFatBuildChangePinDirectCore(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                        const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen,
                                        const u8 *challenge, u32 challengeLen);
u32 PlatformFatBuildChangePinSharesCore(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                        const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen,
                                        const u8 *challenge, u32 challengeLen);

/* Slots 21 to 23: remote-authorisation commands. */
u32 fatBuildRemoteApdu(u8 p2, u8 p1, const u8 *first, u32 firstLen, const u8 *second, u32 secondLen,
                       u8 *apdu, u32 *apduLen);
u32 PlatformFatGetRemoteAuthParam(u32 slot, u32 op, u8 *buf, u32 *len);
u32 PlatformFatInitRemote(u32 slot, u32 signCode, const void *remote,
                          const BlkInitTokenParamTag *param, u8 *answer, u32 *answerLen);
u32 PlatformFatBuildUnblockPinRemote(u32 slot, u32 ref, u32 signCode, const void *remote,
                                     const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen,
                                     u8 *apdu, u32 *apduLen);

/* Slot 13: format variants. */
u32 PlatformFatFormatChecked(u32 slot, const BlkInitTokenParamTag *param, u8 *answer,
                             u32 *answerLen);
u32 PlatformFatFormatIssuer(u32 slot, const BlkInitTokenParamTag *param, u8 *answer,
                            u32 *answerLen);
u32 PlatformFatFormatLayout(u32 slot, const BlkInitTokenParamTag *param, u8 *answer,
                            u32 *answerLen);
/* The issuer's PIN (type 3), derived at run time from the configured root
 * key and tag, the card's application data and its chip serial. */
u32 PlatformFatAuthPinType3(u32 slot);

/* Slot 14: signing with the sign data shown on the key, the data cut at
 * display separators, sent from a worker thread, or with the display names
 * first. */
u32 PlatformFatSign2GSplit(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode,
                           const BlkSignDataTag *signData, u8 *signature, u32 *length);
u32 PlatformFatSign2GWorker(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode,
                            const BlkSignDataTag *signData, u8 *signature, u32 *length);
u32 PlatformFatSign2GNames(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode,
                           const BlkSignDataTag *signData, u8 *signature, u32 *length);
/* The worker of PlatformFatSign2GWorker; param is its job record. */
u32 fatSign2GWorkerMain(void *param);
/* The first command of the names variant: the display names, the key, the
 * value to sign and the first `first` data bytes. */
u32 fatSendSignNames(u32 slot, u16 keyFile, u8 hashCode, const BlkSignDataTag *signData,
                     const u8 *names, u32 namesLen, u32 first);
/* Slots 15 and 16: stricter software verifications. */
u32 PlatformFatVerifyRsaType9(u32 reserved, const BlkAsymKeyTag *key,
                              const BlkSignDataTag *signData, const u8 *signature, u32 length);
u32 PlatformFatVerifySm2Double(u32 reserved, const BlkAsymKeyTag *key,
                               const BlkSignDataTag *signData, const u8 *signature, u32 length);

/* Display windows of signing data: where a part may end at a separator. */
u32 CheckSignDataLenForTdwn(const u8 *data, u32 sent, u32 window, u32 *part);
u32 CheckEndSignDataLenForTdwn(const u8 *data, u32 sent, u32 window, u32 *part);

/* Routines no slot holds. */
u32 PlatformFatRefreshPinInfo(u32 slot);
u32 PlatformFatGetCosVersion(u32 slot, u16 *version);
u32 PlatformFatSelectFile(u32 slot, u32 id);

KO_END_DECLS

#ifdef __cplusplus
#include <vector>

namespace fat {

/* One sign command of a display signature: part type, data offset, length. */
struct SignPart {
    u32 type, at, len;
};
/* The parts of data longer than 1,536 bytes cut at display separators; on
 * a failing check, the parts before it and the check's code. */
u32 fatSign2GSplitPlan(const u8 *data, u32 total, std::vector<SignPart> *parts);
/* Where the display-name section begins: the earlier of its two markers;
 * false unless both are there. */
bool fatFindDisplayNames(const u8 *data, u32 len, u32 *at);
/* The data bytes the names command carries beside namesLen bytes of names. */
u32 fatSignNamesFirst(u32 total, u32 namesLen, u32 block, bool zaLess, u32 *first);

} // namespace fat
#endif
