/* Variant hooks of signing with the sign data shown on the key (entry 14):
 * parts cut at the display separators for one card-OS build, the data sent
 * from a worker thread while the window shows, and the display names sent
 * first; and the stricter software verifications (entries 15 and 16). */
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "fat_sign2g.h"
#include "fat_variants.h"
#include "ko/apdu.h"
#include "ko/hash.h"
#include "ko/rsa.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "ko/wipe.h"

using namespace fat;

namespace {

// Signs data that the key displays, in three alternative ways, and checks two stricter signature
// formats in software. Each signing entry runs its worker function under ko::Guard and falls back
// on Sign2GSend when the data needs no special treatment. The split and names variants run inside
// Sign2GFramed and send a first, middle and last part, and the signature comes back with the last
// one. The worker variant shares a WorkerJob on the caller's stack with its thread, so the caller
// must wait for Finish before that record goes away. The verifiers compute the digest themselves
// and compare or verify it against the signature.
constexpr u32 kNoDisplay = 0xE060300Eu;
constexpr u32 kNoWorkerRecord = 0xE0603FFFu;
constexpr u32 kSplitAbove = 1536, kSplitFirst = 1920, kSplitWindow = 1984;
constexpr u32 kNamesWhole = 1920, kNamesRoom = 1917;
constexpr u32 kWorkerAnswerRoom = 2048;

// Turns one card status into kNoDisplay and passes the others through, so callers of the names
// command see the same code as when the markers are missing.
u32 Refused(u32 rv) { return rv == 0xE0616FEBu ? kNoDisplay : rv; }

// Finds the first occurrence of a text in data that need not be zero-terminated. The offset is
// optional and stays untouched on a miss.
bool Contains(const u8 *data, u32 len, const char *what, u32 *at)
{
    const u8 *end = data + len;
    const u8 *hit = std::search(data, end, what, what + strlen(what));
    if (hit == end)
        return false;
    if (at)
        *at = static_cast<u32>(hit - data);
    return true;
}

/* The card-OS build whose display needs the data cut at separators answers
 * the probe with (a prefix of) these bytes. */
bool SplitBuild(u32 slot)
{
    static const u8 kBuild[10] = {0xBD, 0x08, 0x02, 0x03, 0x58, 0x9B, 0x20, 0x16, 0x08, 0x19};
    ko::Apdu cmd(0x80, 0x33, 0x00, 0x00);
    // The probe carries the first four build bytes and six bytes of space. With the four header
    // bytes and one length byte that makes 15, the size of wire.
    cmd.Append(kBuild, 4).AppendSpace(6);
    u8 wire[15];
    const u32 len = static_cast<u32>(cmd.EncodeTo(wire, sizeof wire));
    u8 answer[16];
    u32 n = sizeof answer;
    const u32 rv = DrvSendApdu(slot, KO_ENC_PLAIN, wire, len, answer, &n);
    // A failed probe counts as "not this build", so signing goes on the ordinary way instead of
    // failing.
    if (rv != KO_R_OK) {
        KO_FAIL(rv);
        return false;
    }
    return n <= sizeof kBuild && memcmp(answer, kBuild, n) == 0;
}

// Sends the planned parts in order. Only the last part may write the caller's signature and
// length; the answers of the others go to scratch, whose length is reset for each part because the
// call can change it.
u32 SendPlan(u32 slot, u16 file, u8 code, const BlkSignDataTag *sd,
             const std::vector<SignPart> &plan, u8 *sig, u32 *sigLen)
{
    u8 scratch[512];
    for (const SignPart &p : plan) {
        const bool last = p.type == kSignPartLast;
        u32 scratchLen = sizeof scratch;
        KO_TRY(Sign2GPart(slot, file, code, p.type, sd, sd->m_pu1Data + p.at, p.len,
                          last ? sig : scratch, last ? sigLen : &scratchLen));
    }
    return KO_R_OK;
}

u32 Split(u32 slot, u16 file, u8 keyAlg, u8 code, const BlkSignDataTag *sd, u8 *sig, u32 *sigLen)
{
    return Sign2GFramed(slot, sd, sig, sigLen, [&](u32 block) {
        const bool build = SplitBuild(slot); // asked whatever the data
        const u8 *data = sd->m_pu1Data;
        const u32 total = sd->m_u4DataLen;
        // Cutting is only for this build, hash code 0, more than 1,536 bytes and data that holds a
        // separator; everything else takes the ordinary send.
        if (!build || code != 0 || total <= kSplitAbove || !Contains(data, total, "~|~", nullptr))
            return Sign2GSend(slot, file, keyAlg, code, sd, block, sig, sigLen);
        std::vector<SignPart> plan;
        const u32 planned = fatSign2GSplitPlan(data, total, &plan);
        /* The parts before a failing check go out as they would have. */
        const u32 rv = SendPlan(slot, file, code, sd, plan, sig, sigLen);
        // A sending error wins over the planning error. If all planned parts went out but the plan
        // was cut short, the check's code is returned, and no last part was sent, so the signature
        // was not written.
        return rv == KO_R_OK ? planned : rv;
    });
}

/* What the worker gets, and how it tells the caller it is done. */
struct WorkerJob {
    u32 slot;
    u16 file;
    u8 keyAlg;
    u8 code;
    u32 block;
    // The pointers are borrowed from the caller of Worker and stay valid because Worker does not
    // return before the job is finished.
    const BlkSignDataTag *sd;
    u8 *sig;
    u32 *sigLen;
    tagBlkUiParam *window;
    u32 result = KO_R_GENERAL;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;

    void Finish(u32 rv)
    {
        {
            // Result and flag change together under the lock, so Join cannot see done without the
            // matching result.
            std::lock_guard<std::mutex> lock(m);
            result = rv;
            done = true;
        }
        cv.notify_all();
    }
    /* The worker's own waits are bounded (the card's time-out, the wait
     * limit), so this ends; the runtime's join would cancel a worker still
     * waiting for the button after a few seconds. */
    u32 Join()
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a worker that finished before the wait began as well as a spurious
        // wake-up.
        cv.wait(lock, [this] { return done; });
        return result;
    }
};

// Runs on the worker thread: sends the data, waits for the button if the card asks for it, hands
// over the signature and closes the window. It works on its own copy of the window block, which
// stays zeroed if the job has none and is wiped on return.
u32 RunWorker(WorkerJob &job)
{
    tagBlkUiParam copy;
    ko::WipeOnExit wipe(&copy, sizeof copy);
    memset(&copy, 0, sizeof copy);
    if (job.window)
        memcpy(&copy, job.window, sizeof copy);
    u8 answer[kWorkerAnswerRoom];
    u32 n = sizeof answer;
    u32 rv = Sign2GSend(job.slot, job.file, job.keyAlg, job.code, job.sd, job.block, answer, &n);
    // Only these two codes lead to polling the key with KeyGetPressStatus; any other result, good
    // or bad, skips the wait.
    if (rv == 0xE0619088u || rv == 0xE0619089u) {
        if (Hooks().pfnResetPressState)
            Hooks().pfnResetPressState(job.slot, &copy);
        // The send has used n for its own answer length, so the full room is restored before the
        // wait fills the same buffer.
        n = sizeof answer;
        rv = UiWaitKeyPress(job.slot, &copy, KeyGetPressStatus, answer, &n);
    }
    // The caller's buffer is touched only after success; until then the answer stays in the local
    // one.
    if (rv == KO_R_OK)
        rv = KoGetReturnData(answer, n, job.sig, job.sigLen);
    /* Ending the window lets the calling thread's wait return. */
    const u32 closed = UiConfirmClose(&copy);
    if (closed != KO_R_OK)
        KO_FAIL(closed);
    return rv;
}

u32 Worker(u32 slot, u16 file, u8 keyAlg, u8 code, const BlkSignDataTag *sd, u8 *sig, u32 *sigLen)
{
    u32 block = 0;
    KO_TRY(Sign2GCheck(sd, sig, sigLen, &block));
    Confirmation window(slot);
    u32 countdown = 0;
    KO_TRY(Sign2GBegin(window, slot, sd, true, &countdown));
    u32 rv;
    // Data type 2 shows the window here while a second thread talks to the card. Other types are
    // sent on the calling thread and need no job.
    if (sd->m_u4DataType == 2) {
        window.SetCountdown(countdown);
        KO_TRY(window.Show());
        WorkerJob job;
        job.slot = slot;
        job.file = file;
        job.keyAlg = keyAlg;
        job.code = code;
        job.block = block;
        job.sd = sd;
        job.sig = sig;
        job.sigLen = sigLen;
        job.window = window.Block();
        BlkThreadTag *thread = nullptr;
        KO_TRY(KoThreadBegin(fatSign2GWorkerMain, &job, &thread));
        // The return value is not used: the outcome of the signing is the worker's result, taken
        // from Join on the next step.
        UiShowPrompting(slot, window.Block(), nullptr, nullptr, sig, sigLen);
        rv = job.Join();
        // Finish still notifies the condition variable after releasing the lock, when Join may
        // already have returned. The thread is therefore ended while job is still in scope.
        KoThreadEnd(thread);
    } else {
        rv = Sign2GSend(slot, file, keyAlg, code, sd, block, sig, sigLen);
    }
    window.End();
    // This card status is reported to callers as a cancellation.
    if (rv == 0xE0616FF8u)
        rv = KO_R_SLOT_CANCELLED;
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

u32 Names(u32 slot, u16 file, u8 keyAlg, u8 code, const BlkSignDataTag *sd, u8 *sig, u32 *sigLen)
{
    return Sign2GFramed(slot, sd, sig, sigLen, [&](u32 block) -> u32 {
        const u8 *data = sd->m_pu1Data;
        const u32 total = sd->m_u4DataLen;
        // Up to 1,920 bytes need no separate names command and go the ordinary way.
        if (total <= kNamesWhole)
            return Sign2GSend(slot, file, keyAlg, code, sd, block, sig, sigLen);
        u32 at = 0, first = 0;
        if (!fatFindDisplayNames(data, total, &at))
            return kNoDisplay;
        // True only for key algorithm 1 with no hashed count (all ones) and the Za flag set; the
        // first command then carries 32 data bytes fewer.
        const bool zaLess =
            keyAlg == 1 && sd->m_u4HashedCount == 0xFFFFFFFFu && sd->m_u4ZaFlag == 1;
        KO_TRY(fatSignNamesFirst(total, total - at, block, zaLess, &first));
        // The names section runs from its first marker to the end of the data. It is sent ahead
        // here, and its bytes still travel in their place in the data stream, since the loop below
        // continues from first up to total.
        u32 rv = fatSendSignNames(slot, file, code, sd, data + at, total - at, first);
        const u32 chunk = kSignPartRoom - block;
        u32 sent = first;
        u8 scratch[512];
        // The strict comparison keeps a remainder of exactly one chunk for the last part, so that
        // part is never empty: first is at most 1,917 while total is above 1,920.
        while (rv == KO_R_OK && total - sent > chunk) {
            u32 scratchLen = sizeof scratch;
            rv = Sign2GPart(slot, file, code, kSignPartMiddle, sd, data + sent, chunk, scratch,
                            &scratchLen);
            sent += chunk;
        }
        if (rv == KO_R_OK)
            rv = Sign2GPart(slot, file, code, kSignPartLast, sd, data + sent, total - sent, sig,
                            sigLen);
        return rv;
    });
}

/* Header of the first block of the double SM2 verification: 00 09 FF..
 * 00, then the DigestInfo prefix of the hash. */
const u8 *DoubleHeader(u32 hash)
{
    static const u8 kSm3[24] = {0x00, 0x09, 0xFF, 0xFF, 0xFF, 0x00, 0x30, 0x38,
                                0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF,
                                0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x28};
    static const u8 kSha256[24] = {0x00, 0x09, 0xFF, 0xFF, 0x00, 0x30, 0x39, 0x30,
                                   0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                   0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x28};
    if (hash == KO_HASH_SM3)
        return kSm3;
    // Both headers are 24 bytes, which leaves room for exactly 8 digest bytes in a 32-byte block.
    // Other hashes give null and the caller refuses them.
    if (hash == KO_HASH_SHA256)
        return kSha256;
    return nullptr;
}

} // namespace

namespace {

u32 SendNames(u32 slot, u16 keyFile, u8 hashCode, const BlkSignDataTag *sd, const u8 *names,
              u32 namesLen, u32 first)
{
    // The names and data lengths travel in 16-bit fields, and the data field may grow by 5 bytes,
    // so both limits are checked before the casts below. The value must fit its array, as it is
    // copied from there by its stated length.
    if (!sd || (!names && namesLen) || namesLen > 0xFFFF || first > sd->m_u4DataLen ||
        first + 5u > 0xFFFF || sd->m_u4ValueLen > sizeof sd->m_au1Value)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    ko::Apdu cmd(0x80, 0x38, 0x04, hashCode);
    cmd.Extended();
    cmd.Append(0xB1).AppendBe16(static_cast<u16>(namesLen)).Append(names, namesLen);
    cmd.Append(0xC0).Append(0x02).AppendBe16(keyFile);
    cmd.Append(0xC1).Append(static_cast<u8>(sd->m_u4ValueLen));
    cmd.Append(sd->m_au1Value, sd->m_u4ValueLen).Append(0xC2);
    if (sd->m_u4HashedCount == 0xFFFFFFFFu) {
        cmd.AppendBe16(static_cast<u16>(first));
    } else {
        // With a hashed count, the data field starts with the 4-byte count and a 1-byte host hash
        // length. For first = 1,376 the length field says 1,381.
        cmd.AppendBe16(static_cast<u16>(first + 5)).AppendBe32(sd->m_u4HashedCount);
        cmd.Append(static_cast<u8>(sd->m_u4HostHashLen));
    }
    cmd.Append(sd->m_pu1Data, first);
    const std::vector<u8> wire = cmd.Encode();
    // An empty result means the command could not be encoded, and nothing is sent.
    if (wire.empty())
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u32 rv = Refused(KO_CALL_ENTRY(Hooks(), pfnSendSecureApdu, slot, wire.data(),
                                         static_cast<u32>(wire.size()), nullptr, nullptr));
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

} // namespace

namespace {

// Recovers the padded block with the public key, strips the type 9 padding and compares the rest
// with the expected hash prefix and digest. Key lengths are checked against the key's arrays
// first.
u32 VerifyType9(const BlkAsymKeyTag *key, const BlkSignDataTag *signData, const u8 *signature,
                u32 length)
{
    if (!key || !signData || !signature || key->m_u4ModLen > sizeof key->m_u1N ||
        key->m_u4ELen > sizeof key->m_u1E)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (length != key->m_u4ModLen)
        return KO_FAIL(KO_R_BAD_SIGNATURE);
    u8 expected[256];
    const u32 prefix = KoHashGetOid(signData->m_u4HashAlgId, expected);
    // The digest is written right behind the prefix, so capping the prefix at 32 leaves at least
    // 224 of the 256 bytes for it.
    if (prefix > 32)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 digestLen = 0;
    KO_TRY(SignDataDigest(*key, *signData, expected + prefix, &digestLen));
    std::vector<u8> block(key->m_u4ModLen);
    KO_TRY(
        KoRsaEnc(key->m_u4ModLen, key->m_u1N, key->m_u1E, key->m_u4ELen, signature, block.data()));
    std::vector<u8> data(key->m_u4ModLen);
    u32 dataLen = static_cast<u32>(data.size());
    KO_TRY(KoPaddingRemove(block.data(), key->m_u4ModLen, KO_PAD_PKCS1_TYPE9, key->m_u4ModLen,
                           data.data(), &dataLen));
    // The length must match exactly before the bytes are compared: with a 19-byte prefix and a
    // 32-byte digest, only 51 recovered bytes pass. This also keeps the comparison inside the
    // filled part of both buffers.
    if (dataLen != prefix + digestLen || memcmp(data.data(), expected, dataLen) != 0)
        return KO_FAIL(KO_R_BAD_SIGNATURE);
    return KO_R_OK;
}

} // namespace

namespace fat {

// Plans the cuts without sending anything. For 5,000 bytes, if the checks return 1,900 and then
// 1,950, the parts are first 1,900, middle 1,950 and last 1,150. Parts are appended only after
// their check succeeds, so on an error the list holds the good ones and no last part.
u32 fatSign2GSplitPlan(const u8 *data, u32 total, std::vector<SignPart> *parts)
{
    parts->clear();
    u32 p = 0;
    // Below 1,920 bytes a single cut is enough: with 1,700 bytes and a cut at 1,600, the first
    // part has 1,600 and the last 100.
    if (total < kSplitFirst) {
        KO_TRY(CheckEndSignDataLenForTdwn(data, 0, total, &p));
        parts->push_back({kSignPartFirst, 0, p});
        parts->push_back({kSignPartLast, p, total - p});
        return KO_R_OK;
    }
    KO_TRY(CheckSignDataLenForTdwn(data, 0, kSplitFirst, &p));
    parts->push_back({kSignPartFirst, 0, p});
    u32 sent = p;
    // The loop advances by what the check returns, so it relies on a successful check giving a
    // part longer than zero.
    while (total - sent > kSplitWindow) {
        KO_TRY(CheckSignDataLenForTdwn(data, sent, kSplitWindow, &p));
        parts->push_back({kSignPartMiddle, sent, p});
        sent += p;
    }
    // A remainder of 1,537 to 1,984 bytes is cut once more, so that the last part begins at a
    // separator; a shorter one goes out whole.
    if (total - sent > kSplitAbove) {
        KO_TRY(CheckEndSignDataLenForTdwn(data, sent, total - sent, &p));
        parts->push_back({kSignPartMiddle, sent, p});
        sent += p;
    }
    parts->push_back({kSignPartLast, sent, total - sent});
    return KO_R_OK;
}

bool fatFindDisplayNames(const u8 *data, u32 len, u32 *at)
{
    u32 a = 0, b = 0;
    // Both markers are required, but either may come first. The output is not written when one is
    // missing.
    if (!Contains(data, len, "_field_dispNames", &a) ||
        !Contains(data, len, "_field_DispNameCNs", &b))
        return false;
    *at = a < b ? a : b;
    return true;
}

u32 fatSignNamesFirst(u32 total, u32 namesLen, u32 block, bool zaLess, u32 *first)
{
    /* Names that leave the first command no room, or less than the Za
     * share, cannot be shown. */
    if (block == 0 || namesLen > kNamesRoom)
        return KO_FAIL(kNoDisplay);
    // Rounds down to whole blocks. With 4,000 bytes in total, 500 bytes of names and a block of
    // 16, there is room for 1,417 bytes, which becomes 1,408, or 1,376 once the 32 bytes come off.
    u32 f = std::min(total, kNamesRoom - namesLen) / block * block;
    if (zaLess) {
        if (f < 32)
            return KO_FAIL(kNoDisplay);
        f -= 32;
    }
    *first = f;
    return KO_R_OK;
}

} // namespace fat

extern "C" {

u32 fatSendSignNames(u32 slot, u16 keyFile, u8 hashCode, const BlkSignDataTag *sd, const u8 *names,
                     u32 namesLen, u32 first)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return SendNames(slot, keyFile, hashCode, sd, names, namesLen, first);
    });
}

u32 fatSign2GWorkerMain(void *param)
{
    if (!param)
        return KO_FAIL(kNoWorkerRecord);
    // The guard sits inside, so that Finish follows with whatever code it returns. Join has no
    // time-out of its own and would wait forever if a path skipped Finish.
    WorkerJob *job = static_cast<WorkerJob *>(param);
    const u32 rv = ko::Guard(__FILE__, __LINE__, [&] { return RunWorker(*job); });
    job->Finish(rv);
    return rv;
}

u32 PlatformFatSign2GSplit(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode,
                           const BlkSignDataTag *signData, u8 *signature, u32 *length)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Split(slot, keyFile, keyAlg, hashCode, signData, signature, length);
    });
}

u32 PlatformFatSign2GWorker(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode,
                            const BlkSignDataTag *signData, u8 *signature, u32 *length)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Worker(slot, keyFile, keyAlg, hashCode, signData, signature, length);
    });
}

u32 PlatformFatSign2GNames(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode,
                           const BlkSignDataTag *signData, u8 *signature, u32 *length)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Names(slot, keyFile, keyAlg, hashCode, signData, signature, length);
    });
}

u32 PlatformFatVerifyRsaType9(u32, const BlkAsymKeyTag *key, const BlkSignDataTag *signData,
                              const u8 *signature, u32 length)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return VerifyType9(key, signData, signature, length); });
}

// Checks two SM2 signatures over two 32-byte blocks that together carry the digest; both must
// hold. RSA keys go to the standard RSA verification instead.
u32 PlatformFatVerifySm2Double(u32 reserved, const BlkAsymKeyTag *key,
                               const BlkSignDataTag *signData, const u8 *signature, u32 length)
{
    if (!key || !signData || !signature)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA)
        return PlatformFatVerifyRsa(reserved, key, signData, signature, length);
    // Two signatures of 64 bytes each, every one made of two 32-byte halves.
    if (length != 128)
        return KO_FAIL(KO_R_BAD_SIGNATURE);
    u8 d[64];
    u32 digestLen = 0;
    KO_TRY(SignDataDigest(*key, *signData, d, &digestLen));
    const u8 *header = DoubleHeader(signData->m_u4HashAlgId);
    if (!header || digestLen != 32)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    static const u8 kSecond[8] = {0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    u8 block1[32], block2[32];
    // The digest is spread over both blocks: 24 header bytes with digest bytes 0 to 7, then 8
    // fixed bytes with digest bytes 8 to 31.
    memcpy(block1, header, 24);
    memcpy(block1 + 24, d, 8);
    memcpy(block2, kSecond, 8);
    memcpy(block2 + 8, d + 8, 24);
    KO_TRY(KoSm2Verify(key->m_u1Sm2X, key->m_u1Sm2Y, block1, signature, signature + 32));
    KO_TRY(KoSm2Verify(key->m_u1Sm2X, key->m_u1Sm2Y, block2, signature + 64, signature + 96));
    return KO_R_OK;
}

} // extern "C"
