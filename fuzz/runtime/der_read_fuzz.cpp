// Readers of parsed DER: signatures, names, key usage, algorithm ids, bit
// strings, integers and object identifiers.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ko/der_tree.h"

namespace {

// Most results are ignored because a node of the wrong kind may be refused; those calls only have
// to stay within memory. Recursion ends at depth 16, where the loop condition fails at once, so
// deeply nested input cannot exhaust the stack.
void ReadTree(const BlkBerNodeTag *node, u32 depth)
{
    for (; node && depth < 16; node = node->m_pNext) {
        u32 len = 0;
        // The reported length includes the closing NUL, which is why the last byte of the filled
        // buffer must be zero.
        if (KoDerTreeGetDnFromSubject(node, nullptr, &len) == KO_R_OK && len) {
            std::vector<char> text(len);
            if (KoDerTreeGetDnFromSubject(node, text.data(), &len) != KO_R_OK ||
                text[len - 1] != '\0')
                abort();
        }
        u32 usage = 0, alg = 0, hash = 0, cipher = 0, mode = 0;
        KoDerTreeGetKeyUsage(node, &usage);
        KoDerGetAlgIdFromAlgSequence(node, &alg, &hash);
        KoDerGetAsymAlgIdFromSequence2(node, &alg);
        KoDerOid2PBEKoAlgId(node, &hash, &cipher, &mode);
        u8 bits[64];
        u32 bitsLen = sizeof bits;
        KoDerGetBitString(node, bits, &bitsLen);
        char oid[KO_DER_OID_TEXT_SIZE];
        if (KoDerOid2Str(node, oid, sizeof oid) == KO_R_OK) {
            u8 tlv[KO_DER_OID_TLV_MAX];
            // The comparison below takes the TLV header as two bytes, tag and length: a tlvLen of
            // 5 leaves 3 content bytes to match the node's. Text that fills the whole oid buffer
            // is not converted back.
            u32 tlvLen = sizeof tlv;
            // A DER OID read as text converts back to the same content.
            if (strlen(oid) + 1 < sizeof oid && KoDerOidStr2Hex(oid, tlv, &tlvLen) == KO_R_OK &&
                (tlvLen - 2 != node->m_u4Len || memcmp(tlv + 2, node->m_pu1Data, tlvLen - 2)))
                abort();
        }
        ReadTree(node->m_pChild, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    const u32 n = (u32)size;

    // r||s from DER and back: the numbers survive (the input's INTEGERs may
    // carry extra leading zeros, the output's are minimal).
    u8 rs[1024];
    u32 rsLen = sizeof rs;
    if (KoDerDecodeEccSignature(data, n, rs, &rsLen) == KO_R_OK) {
        // Large enough for the widest pair rs can hold: two 512-byte numbers, each with a possible
        // leading zero and a 4-byte header, inside a 4-byte outer header, come to 1038 bytes.
        u8 der[1100];
        u32 derLen = sizeof der;
        if (KoDerEncodeEccSignature(rs, rsLen, der, &derLen) != KO_R_OK)
            abort();
        u8 rs2[1024];
        u32 rs2Len = sizeof rs2;
        // Minimal INTEGERs lose their leading zeros, so the half width is passed to pad them back:
        // an rsLen of 64 asks for 32 bytes each. Without it a short r or s would shift the bytes
        // and fail the comparison.
        if (KoDerDecodeEccSignatureEx(der, derLen, rsLen / 2, rs2, &rs2Len) != KO_R_OK ||
            rs2Len != rsLen || memcmp(rs, rs2, rsLen))
            abort();
    }
    u8 sm2[64];
    u32 sm2Len = sizeof sm2;
    KoDerDecodeSm2Signature(data, n, sm2, &sm2Len);
    // Here the raw input itself serves as r || s, so it must split into equal halves. It can be
    // far longer than the output buffers, which exercises their size limits.
    if (n && (n & 1) == 0) {
        u8 der[1100];
        u32 derLen = sizeof der;
        KoDerEncodeEccSignature(data, n, der, &derLen);
        u8 padded[1100];
        u32 paddedLen = sizeof padded;
        // Asks for halves three bytes wider than the input's: 64 input bytes give a width of 35.
        innerPaddingEccSignature(n / 2 + 3, data, n, padded, &paddedLen);
    }

    u32 alg = 0;
    KoDerGetAsymAlgIdFromSequence(data, n, &alg);
    u8 bits[256];
    u32 bitsLen = sizeof bits;
    KoDerGetBitString2(data, n, bits, &bitsLen);
    char text[KO_DER_OID_TEXT_SIZE];
    KoDerOidHex2Str(data, n, text, sizeof text);
    // Claims only 7 bytes of room, so longer texts meet the limit.
    KoDerOidHexValue2Str(data, n, text, 7);

    // A run of INTEGERs read with the cursor functions.
    const u8 *cur = data;
    u32 left = n;
    // An element that is not a readable INTEGER is skipped under its own tag, so the tag cannot be
    // what stops the run. The loop ends only because each successful call moves the cursor on;
    // cur[0] is read only while bytes are left.
    while (left) {
        u8 num[64];
        u32 numLen = sizeof num;
        if (KoDerDecodeBigInt(&cur, &left, num, &numLen) != KO_R_OK &&
            KoDerSkipTlv(&cur, &left, cur[0]) != KO_R_OK)
            break;
    }

    BlkBerNodeTag *tree = nullptr;
    if (KoBerTreeDeflat(data, n, &tree) == KO_R_OK) {
        ReadTree(tree, 0);
        KoBerTreeFree(tree);
    }
    return 0;
}
