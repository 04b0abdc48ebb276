/*
 * Plays the card's side of secure messaging: it negotiates a session key in one of two RSA forms
 * or an SM2 form, then decrypts commands and encrypts answers under that key. Negotiate picks the
 * form from length and header bytes, and the form's handler proves the card with a maker
 * signature, opens a session and signs the exchange. Unwrap later finds the session by the id in
 * the command and hands a copy to the caller for Wrap. The first RSA form takes two commands and
 * keeps its transcript in between. Settings can inject faults, which run out by a counter.
 */
#include "secure_messaging.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "embedded_keys.h"

namespace simkey {
namespace {

// Passed to Corrupt as an offset when an answer does not contain that signature.
constexpr size_t kNone = static_cast<size_t>(-1);

const uint8_t kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

void Append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

// Does not check its range: from + n must lie within b. The negotiation handlers rely on the exact
// lengths tested in Negotiate.
Bytes Slice(const Bytes &b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

crypto::PKey Load(const char *pem)
{
    crypto::PKey k = crypto::LoadPrivatePem(pem);
    // Throwing here lets KeyMaterial::Get report a bad key at startup, so later users need not
    // test for null.
    if (!k)
        throw std::runtime_error("cannot load an embedded key");
    return k;
}

// 00 01, FF up to offset f - 1, 00 at f - 1: the signature block layout whose
// payload starts at offset f.
Bytes Type1Prefix(size_t f)
{
    Bytes b(f, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[f - 1] = 0x00;
    return b;
}

} // namespace

// The card's signature over a transcript: the SHA-1 DigestInfo in a type-1
// block, or, under the card-sig-tail fault, the DigestInfo right after eight
// FF bytes and the rest of the block filled with other bytes.
bool SecureMessaging::CardSign(const Bytes &transcript, Bytes &sig)
{
    const KeyMaterial &km = KeyMaterial::Get();
    if (settings_.negotiation_fault != NegotiationFault::CardSigTail)
        return crypto::RsaSignSha1(km.card_rsa.get(), crypto::Sha1(transcript), sig);
    // The prefix is 11 bytes, the DigestInfo with its digest 35, so 82 filler bytes complete the
    // 128-byte block.
    Bytes block = Type1Prefix(11);
    block.insert(block.end(), kSha1DigestInfo, kSha1DigestInfo + 15);
    Append(block, crypto::Sha1(transcript));
    block.resize(128, 0x5A);
    // The fault is used up here and not in Corrupt. With a count of 1 this signature is the last
    // one affected.
    if (--settings_.negotiation_fault_count <= 0)
        settings_.negotiation_fault = NegotiationFault::None;
    return crypto::RsaRawPrivate(km.card_rsa.get(), block, sig);
}

const KeyMaterial &KeyMaterial::Get()
{
    // Built on the first call and kept until the process ends, so references to it stay valid. If
    // a load throws, the static stays unset and the next call tries again.
    static const KeyMaterial *m = [] {
        auto *k = new KeyMaterial;
        k->maker_rsa1024 = Load(keys::kMakerRsa1024Pem);
        k->maker_rsa2048 = Load(keys::kMakerRsa2048Pem);
        k->maker_sm2 = Load(keys::kMakerSm2Pem);
        k->card_rsa = Load(keys::kCardRsa1024Pem);
        k->card_sm2 = Load(keys::kCardSm2Pem);
        // Derived once from the card's keys, because the negotiations need the modulus and the
        // point as bytes.
        k->card_modulus = crypto::RsaModulus(k->card_rsa.get());
        k->card_point = crypto::Sm2Point(k->card_sm2.get());
        return k;
    }();
    return *m;
}

Session &SessionTable::Create(crypto::Cipher c, uint32_t max)
{
    if (max == 0)
        max = 1;
    // Makes room for the new session by removing the least recently used ones. With last_use
    // values 3, 7 and 5 and a max of 3, the session with 3 goes. A max of 0 counts as 1, since the
    // new session itself needs a place.
    while (sessions_.size() >= max) {
        auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const Session &a, const Session &b) { return a.last_use < b.last_use; });
        sessions_.erase(oldest);
    }
    Session s;
    // Draws again until the id is nonzero and not in the table, so Find can match at most one
    // session.
    for (;;) {
        Bytes r = crypto::Random(4);
        s.id = (uint32_t(r[0]) << 24) | (r[1] << 16) | (r[2] << 8) | r[3];
        if (s.id != 0 && !Find(s.id))
            break;
    }
    s.cipher = c;
    // 16 bytes is the key size of both ciphers the negotiations use, Des3Ecb and Sm4Ecb;
    // Des3Ede3Ecb would need 24.
    s.key = crypto::Random(16);
    s.last_use = ++clock_;
    sessions_.push_back(s);
    return sessions_.back();
}

Session *SessionTable::Find(uint32_t id)
{
    for (Session &s : sessions_)
        if (s.id == id) {
            // A lookup counts as a use, which keeps busy sessions from being evicted by Create.
            // The clock is a plain counter, not a time.
            s.last_use = ++clock_;
            return &s;
        }
    return nullptr;
}

// Damages a finished answer according to the configured fault. The two offsets say where the
// maker's and the card's signature start. Callers run it last, after their own signatures are
// computed, so the damage is not covered by them.
void SecureMessaging::Corrupt(Bytes &answer, size_t maker_sig, size_t card_sig)
{
    NegotiationFault f = settings_.negotiation_fault;
    if (f == NegotiationFault::None || f == NegotiationFault::CardSigTail)
        return; // the tail is put in when the card signs
    // Short and Long need no signature, so they get offset 0 and pass the kNone test. A signature
    // fault on an answer without that signature returns here and leaves the counter alone for a
    // later answer.
    size_t at = f == NegotiationFault::BadMakerSig  ? maker_sig
                : f == NegotiationFault::BadCardSig ? card_sig
                                                    : 0;
    if (at == kNone)
        return;
    switch (f) {
    case NegotiationFault::BadMakerSig:
    case NegotiationFault::BadCardSig:
        // XOR with a nonzero value is certain to change the byte, and offset 20 lies inside the
        // signature.
        answer[at + 20] ^= 0x5A;
        break;
    case NegotiationFault::Short:
        answer.pop_back();
        break;
    case NegotiationFault::Long:
        answer.push_back(0x00);
        break;
    default:
        break;
    }
    if (--settings_.negotiation_fault_count <= 0)
        settings_.negotiation_fault = NegotiationFault::None;
}

CardAnswer SecureMessaging::Negotiate(const Apdu &a)
{
    const Bytes &d = a.data;
    static const uint8_t kV2Step1[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
    // The exact lengths matter because the handlers cut the data at fixed offsets without further
    // checks: 260 is 4 + 128 + 128 (modulus and signature), 132 is 4 + 128, and 68 is 4 + 64 for
    // an SM2 point.
    if (d.size() == 12 && std::memcmp(d.data(), kV2Step1, 8) == 0)
        return RsaFirstStep1(d);
    if (d.size() == 260 && d[0] == 0x01 && d[1] == 0x01 && d[2] == 0 && d[3] == 0)
        return RsaFirstStep2(d);
    if (d.size() == 132 && d[0] == 0x02 && d[1] == 0 && d[2] == 0 && d[3] == 0x00)
        return RsaSecond(d);
    if (d.size() == 68 && d[0] == 0x02 && d[1] == 0 && d[2] == 0 && d[3] == 0x08)
        return Sm2Form(d);
    return Sw(0x6A80);
}

// First RSA form, step 1: the maker's signature block over the card modulus.
CardAnswer SecureMessaging::RsaFirstStep1(const Bytes &data)
{
    const KeyMaterial &km = KeyMaterial::Get();
    bool big = settings_.maker_rsa_bits == 2048;
    size_t k = big ? 256 : 128;
    size_t f = big ? 108 : 11; // 20 + 128 or 20 + 97 payload bytes
    Bytes block = Type1Prefix(f);
    Append(block, crypto::Sha1(km.card_modulus));
    // The block holds as much of the modulus as fits after prefix and hash: 256 - 108 - 20 = 128
    // bytes, the whole modulus, or 128 - 11 - 20 = 97 bytes.
    Append(block, Slice(km.card_modulus, 0, k - f - 20));
    Bytes sig;
    if (!crypto::RsaRawPrivate(big ? km.maker_rsa2048.get() : km.maker_rsa1024.get(), block, sig))
        return Sw(0x6F00);
    // Bytes 0 and 2 to 11 are not examined by the host: a version byte, two
    // zero bytes and 8 bytes of the card's randomness.
    Bytes a1{0x01, static_cast<uint8_t>(big ? 0x00 : 0x01), 0x00, 0x00};
    Append(a1, crypto::Random(8));
    Append(a1, sig);
    // The 31 modulus bytes that did not fit follow in the clear, and the hash in the block covers
    // them too. The answer is 12 + 128 + 31 = 171 bytes, or 12 + 256 = 268 with the larger maker
    // key.
    if (!big)
        Append(a1, Slice(km.card_modulus, 97, 31));
    pending_v2_ = true;
    v2_transcript_ = data;
    // The transcript takes the answer before Corrupt changes it, so step 2 checks and signs over
    // the undamaged bytes.
    Append(v2_transcript_, a1);
    Corrupt(a1, 12, kNone);
    return CardAnswer{a1, 0x9000};
}

// First RSA form, step 2: checks the host's signature, sends the session key
// under the host key and signs the whole exchange.
CardAnswer SecureMessaging::RsaFirstStep2(const Bytes &data)
{
    if (!pending_v2_)
        return Sw(0x6985);
    // Cleared before any check, so one step 1 allows one attempt at step 2, whether it succeeds or
    // not.
    pending_v2_ = false;
    Bytes host_mod = Slice(data, 4, 128);
    Bytes host_sig = Slice(data, 132, 128);
    crypto::PKey host = crypto::RsaPublicFromModulus(host_mod);
    if (!host)
        return Sw(0x6A80);
    Bytes h1 = v2_transcript_;
    // The host signs the step 1 command data, the answer to it, and the first 132 bytes of this
    // command, which are its header and modulus.
    Append(h1, Slice(data, 0, 132));
    if (!crypto::RsaVerifySha1(host.get(), crypto::Sha1(h1), host_sig))
        return Sw(0x6982);
    // Opened only once the host's signature holds, so a bad one does not push an older session out
    // of the table.
    Session &s = NewSession(crypto::Cipher::Des3Ecb);
    Bytes secret{uint8_t(s.id >> 24), uint8_t(s.id >> 16), uint8_t(s.id >> 8), uint8_t(s.id)};
    Append(secret, s.key);
    Bytes block;
    if (!crypto::RsaPkcs1Encrypt(host.get(), secret, block))
        return Sw(0x6F00);
    // The card signs what the host signed plus the host's signature and the encrypted session
    // block, which ties the key to this exchange.
    Bytes h2 = h1;
    Append(h2, host_sig);
    Append(h2, block);
    Bytes sig;
    if (!CardSign(h2, sig))
        return Sw(0x6F00);
    Bytes a2 = block;
    Append(a2, sig);
    // The answer is the 128-byte session block and then the card's signature; no maker signature
    // is in it.
    Corrupt(a2, kNone, 128);
    return CardAnswer{a2, 0x9000};
}

// Second RSA form: maker block, session block under the host key, card
// signature, in one answer of 384 bytes.
CardAnswer SecureMessaging::RsaSecond(const Bytes &data)
{
    // Starting this form gives up a first-form negotiation that waits for its step 2.
    pending_v2_ = false;
    const KeyMaterial &km = KeyMaterial::Get();
    crypto::PKey host = crypto::RsaPublicFromModulus(Slice(data, 4, 128));
    if (!host)
        return Sw(0x6A80);
    Bytes b1 = Type1Prefix(11);
    b1.insert(b1.end(), kSha1DigestInfo, kSha1DigestInfo + 15);
    Append(b1, crypto::Sha1(km.card_modulus));
    // 11 + 15 + 20 + 82 = 128 bytes, so the block takes the first 82 bytes of the card modulus.
    Append(b1, Slice(km.card_modulus, 0, 82));
    Bytes block1;
    if (!crypto::RsaRawPrivate(km.maker_rsa1024.get(), b1, block1))
        return Sw(0x6F00);
    Session &s = NewSession(crypto::Cipher::Des3Ecb);
    // The remaining 46 modulus bytes travel in the encrypted block. With the 4-byte id and the
    // 16-byte key that makes 66 bytes, within the 117 that PKCS#1 padding leaves in 128.
    Bytes secret = Slice(km.card_modulus, 82, 46);
    Bytes sid{uint8_t(s.id >> 24), uint8_t(s.id >> 16), uint8_t(s.id >> 8), uint8_t(s.id)};
    Append(secret, sid);
    Append(secret, s.key);
    Bytes block2;
    if (!crypto::RsaPkcs1Encrypt(host.get(), secret, block2))
        return Sw(0x6F00);
    Bytes h = data;
    Append(h, block1);
    Append(h, block2);
    Bytes sig;
    if (!CardSign(h, sig))
        return Sw(0x6F00);
    Bytes answer = block1;
    Append(answer, block2);
    Append(answer, sig);
    Corrupt(answer, 0, 256);
    return CardAnswer{answer, 0x9000};
}

// SM2 form: card point certified by the maker, SM4 session key encrypted to
// the host point, card signature over the exchange; 312 bytes.
CardAnswer SecureMessaging::Sm2Form(const Bytes &data)
{
    pending_v2_ = false;
    const KeyMaterial &km = KeyMaterial::Get();
    crypto::PKey host = crypto::Sm2PublicFromPoint(Slice(data, 4, 64));
    if (!host)
        return Sw(0x6A80);
    Bytes a{0x00, 0x00, 0x00, 0x01}; // not examined by the host
    Append(a, km.card_point);
    Bytes maker_sig;
    // The maker signs the first 68 bytes, header and card point, before anything else is appended.
    if (!crypto::Sm2SignDigest(km.maker_sm2.get(), crypto::Sm3(a), maker_sig))
        return Sw(0x6F00);
    Append(a, maker_sig);
    Session &s = NewSession(crypto::Cipher::Sm4Ecb);
    Bytes secret{uint8_t(s.id >> 24), uint8_t(s.id >> 16), uint8_t(s.id >> 8), uint8_t(s.id)};
    Append(secret, s.key);
    Bytes c;
    if (!crypto::Sm2Encrypt(host.get(), secret, c))
        return Sw(0x6F00);
    Append(a, c); // C1 || C3 || C2 at 132..247
    // The card signs the host's command data followed by the answer so far, 248 bytes with the
    // maker signature and the encrypted key. Its own signature then fills offsets 248 to 311.
    Bytes signed_part = data;
    Append(signed_part, a);
    Bytes card_sig;
    if (!crypto::Sm2SignDigest(km.card_sm2.get(), crypto::Sm3(signed_part), card_sig))
        return Sw(0x6F00);
    Append(a, card_sig);
    Corrupt(a, 68, 248);
    return CardAnswer{a, 0x9000};
}

bool SecureMessaging::Unwrap(const Apdu &a, Bytes &inner, Session &session, CardAnswer &error)
{
    // The injected refusal comes before the command is looked at, so even a well-formed one for a
    // live session gets the configured status word.
    if (settings_.sm_refuse_count > 0) {
        --settings_.sm_refuse_count;
        error = Sw(settings_.sm_refuse_sw);
        return false;
    }
    const Bytes &d = a.data;
    // Four header bytes, of which the last is the padding count, and the four-byte session id come
    // first; at least one byte of ciphertext must follow.
    if (d.size() < 9) {
        error = Sw(0x6700);
        return false;
    }
    uint8_t p = d[3];
    uint32_t id = (uint32_t(d[4]) << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
    Session *s = table_.Find(id);
    if (!s) {
        error = Sw(settings_.unknown_session_sw);
        return false;
    }
    size_t b = crypto::BlockSize(s->cipher);
    Bytes ct(d.begin() + 8, d.end());
    Bytes pt;
    // The ciphertext must be whole blocks and the padding shorter than one block. With SM4, 32
    // bytes and a count of 5 give an inner command of 27 bytes.
    if (ct.size() % b != 0 || p >= b || p > ct.size() ||
        !crypto::Ecb(s->cipher, false, s->key, ct, pt)) {
        error = Sw(0x6988);
        return false;
    }
    inner.assign(pt.begin(), pt.end() - p);
    // The caller gets a copy, so it can still wrap the answer if the table entry goes away while
    // the command runs.
    session = *s;
    return true;
}

CardAnswer SecureMessaging::Wrap(const Session &s, const CardAnswer &in)
{
    size_t b = crypto::BlockSize(s.cipher);
    // Count byte, data and status word take 3 + n bytes. With SM4 and 20 data bytes that is 23, so
    // q = 9 and the total is 32. With 13 it is exactly 16; the outer modulo then turns 16 into 0,
    // so no empty extra block is added.
    size_t q = (b - (3 + in.data.size()) % b) % b;
    Bytes pt{static_cast<uint8_t>(q)};
    Append(pt, in.data);
    pt.push_back(static_cast<uint8_t>(in.sw >> 8));
    pt.push_back(static_cast<uint8_t>(in.sw));
    if (q) {
        // Padding is 80 followed by zeros, q bytes in all; the count at the front tells the host
        // how many to cut off.
        pt.push_back(0x80);
        pt.insert(pt.end(), q - 1, 0x00);
    }
    Bytes ct;
    if (!crypto::Ecb(s.cipher, true, s.key, pt, ct))
        return Sw(0x6F00);
    // The outer status word reports that wrapping worked; the command's own status word is inside
    // the encrypted data.
    return CardAnswer{ct, 0x9000};
}

} // namespace simkey
