// Text decoders: Base64, Base58 and distinguished-name text.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ko/base64.h"
#include "ko/der_tree.h"

// Puts one input through three text decoders in turn. Text that a decoder refuses is passed over,
// but text it accepts must survive the way back: decoded bytes are encoded and decoded again and
// must match, and an accepted subject must serialise. A broken expectation ends in abort(). Most
// calls run twice, first with a null buffer to learn the length, then with a buffer of that
// length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    const u32 n = (u32)size;

    // Three bytes for each started group of four characters, plus one so that empty input still
    // has a buffer: 5 characters give 3 * 2 + 1 = 7.
    std::vector<u8> bytes(3 * ((size + 3) / 4) + 1);
    const u32 got = KoBase64Decode(text, n, bytes.data());
    if (got) {
        // Four characters for each started group of three bytes, plus the NUL that strlen needs
        // below.
        std::vector<char> again(4 * ((got + 2) / 3) + 1);
        if (KoBase64Encode(bytes.data(), got, again.data(), (u32)again.size()) == 0)
            abort();
        std::vector<u8> back(3 * ((again.size() + 3) / 4) + 1);
        if (KoBase64Decode(again.data(), (u32)strlen(again.data()), back.data()) != got ||
            memcmp(back.data(), bytes.data(), got))
            abort();
    }

    if (n <= 512) {
        u32 len = 0;
        if (n && KoBase58Decode(text, n, nullptr, &len) == KO_R_OK) {
            std::vector<u8> raw(len + 1);
            if (KoBase58Decode(text, n, raw.data(), &len) != KO_R_OK)
                abort();
            if (len) {
                std::vector<char> enc(2 * len + 8);
                u32 encLen = (u32)enc.size();
                if (KoBase58Encode(raw.data(), len, enc.data(), &encLen) != KO_R_OK)
                    abort();
                // Canonical text (no leading zero digits beyond the "1"s) comes back.
                std::vector<u8> raw2(len + 1);
                u32 len2 = len;
                // encLen counts the closing NUL, which is no Base58 digit, hence the - 1.
                if (KoBase58Decode(enc.data(), encLen - 1, raw2.data(), &len2) != KO_R_OK ||
                    len2 != len || memcmp(raw.data(), raw2.data(), len))
                    abort();
            }
        }
        if (n) {
            std::vector<char> enc(n + n * 138 / 100 + 2);
            u32 encLen = (u32)enc.size();
            if (KoBase58Encode(data, n, enc.data(), &encLen) != KO_R_OK)
                abort();
        }
    }

    BlkBerNodeTag *name = nullptr;
    if (KoDerTreeNewSubjectSequence(text, n, &name) == KO_R_OK) {
        u32 len = 0;
        if (KoBerTreeFlat(name, nullptr, &len) != KO_R_OK)
            abort();
        std::vector<u8> der(len);
        if (KoBerTreeFlat(name, der.data(), &len) != KO_R_OK)
            abort();
        u32 dnLen = 0;
        // A subject without children is not asked for its text.
        if (name->m_pChild && KoDerTreeGetDnFromSubject(name, nullptr, &dnLen) == KO_R_OK) {
            std::vector<char> dn(dnLen ? dnLen : 1);
            if (KoDerTreeGetDnFromSubject(name, dn.data(), &dnLen) != KO_R_OK)
                abort();
        }
        KoDerTreeFree(&name);
    }
    return 0;
}
