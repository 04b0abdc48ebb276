// Containers, keys, certificates and signing for the test token model: what
// the slot service hands the model is recorded, keys are OpenSSL keys, and
// signatures, decryptions and token hashes are made with OpenSSL so that a
// test can check the slot service's side against an independent oracle.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ko/slot.h"

namespace slottest {

struct CntPair {
    EVP_PKEY *key = nullptr; // the whole pair; null when none
    bool pub = false, pri = false;
    std::vector<u8> cert;
};

struct CntEntry {
    std::string name;
    u32 index = 0;
    CntPair pair[3]; // [1] exchange, [2] signature
};

struct CntModel {
    std::recursive_mutex lock;
    std::vector<CntEntry> cnts;
    u32 nextIndex = 1;
    u32 listHighBits = 0;         // ORed into every listed index
    u32 tokenLimit = 0xFFFFFFFFu; // u4TokenParam of the token information
    u32 verifyMode = 0, imageType = 0;
    u32 keyUsageResult = 0xE0603001u, keyUsage = 7;
    u32 is1G = 0, sm2Force = 0;              // token configuration words
    std::vector<u32> decResults, envResults; // scripted results of the next calls
    bool decUnpads = false;                  // RSA: the card removes the padding itself
    std::vector<std::string> calls;          // "event 80", "write-cert 3/2", "delete 3 33", ...
    // What the last sign, verify, hash and cipher calls were handed.
    u32 signAlg = 0;
    std::vector<u8> signValue;
    BlkSignDataTag signData{};
    std::vector<u8> signData2G; // the data still for the token
    u32 charSet = 0xFFFFFFFFu;
    std::vector<u32> hashUpdates; // lengths sent to TokenHashUpdate
    u32 encFinal = 0, encRaw = 0;
    std::vector<std::vector<u8>> decInputs, envBlocks;
    u32 writePrivate = 0;
    BlkAsymKeyTag written{};
};

CntModel &Cnt();
void ResetCnt();

// Installs the container entries into the test model's tables (both types).
void InstallCntModel();

// Helpers for tests.
EVP_PKEY *NewKey(u32 algId, u32 bits);
void FillPublic(EVP_PKEY *key, BlkAsymKeyTag *out);
// The same into a public record, the 1,036 bytes the slot operations take.
inline void FillPublic(EVP_PKEY *key, BlkPubKeyTag *out)
{
    BlkAsymKeyTag whole{};
    FillPublic(key, &whole);
    memcpy(out, &whole, sizeof *out);
}
// Adds a container directly (no slot service), with a key pair on a spec.
u32 AddCnt(const std::string &name, u32 keySpec = 0, u32 algId = 0, u32 bits = 0,
           const std::vector<u8> &cert = {});
CntEntry *FindCnt(u32 index);
// Writes the model's token-configuration words into the slot's record.
u32 ApplyTokenCfg(u32 slot);
u32 ApplyTokenCfgLocked(u32 slot);
// Za of an SM2 public point and user id, computed with OpenSSL's SM3.
std::vector<u8> Sm2Za(const u8 *x, const u8 *y, const std::string &id);
// A self-signed certificate with the given subject and issuer texts.
std::vector<u8> MakeCert(EVP_PKEY *key, const std::string &subjectCn, const std::string &issuerCn);

} // namespace slottest
