// Small helpers the certificate, request and PKCS code share.
#pragma once

#include <ko/ber.h>
#include <ko/der_tree.h>
#include <ko/runtime.h>

#include <string.h>

#include <memory>
#include <vector>

namespace ko {
namespace pki {

// Owns a parsed or built tree for the length of a call.
class Tree {
public:
    Tree() = default;
    explicit Tree(BlkBerNodeTag *p) : p_(p) {}
    ~Tree() { KoBerTreeFree(p_); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    BlkBerNodeTag **out() { return &p_; }
    BlkBerNodeTag *get() const { return p_; }
    BlkBerNodeTag *release()
    {
        BlkBerNodeTag *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    BlkBerNodeTag *p_ = nullptr;
};

inline bool Is(const BlkBerNodeTag *n, u32 tag) { return n && n->m_u2Tag == tag; }
inline u32 Size(const BlkBerNodeTag *n) { return n->m_u1HeadLen + n->m_u4Len; }

// Serialises a tree into v.
inline u32 FlatInto(const BlkBerNodeTag *node, std::vector<u8> &v)
{
    u32 n = 0;
    u32 rv = KoBerTreeFlat(node, nullptr, &n);
    if (rv != KO_R_OK)
        return rv;
    v.resize(n);
    return KoBerTreeFlat(node, v.data(), &n);
}

// Appends the identifier and length octets of an element.
inline void PutHeader(std::vector<u8> &v, u32 tag, u32 len)
{
    u8 h[8];
    u32 n = KoBerEncodeTag(tag, h);
    n += KoBerEncodeLen(len, h + n);
    v.insert(v.end(), h, h + n);
}

inline void PutElement(std::vector<u8> &v, u32 tag, const u8 *data, u32 len)
{
    PutHeader(v, tag, len);
    if (len)
        v.insert(v.end(), data, data + len);
}

// Dotted text of an OID node, empty on failure.
inline bool OidIs(const BlkBerNodeTag *node, const char *oid)
{
    char text[KO_DER_OID_TEXT_SIZE];
    if (!node || node->m_u2Tag != KO_BER_OID)
        return false;
    if (KoDerOid2Str(node, text, sizeof text) != KO_R_OK)
        return false;
    return strcmp(text, oid) == 0;
}

// Hands an allocated copy to the caller (KoMemFree).
inline u32 GiveAlloc(const u8 *data, u32 len, u8 **out, u32 *outLen)
{
    void *p = nullptr;
    u32 rv = KoMemAlloc(&p, nullptr, len ? len : 1);
    if (rv != KO_R_OK)
        return rv;
    if (len)
        memcpy(p, data, len);
    *out = static_cast<u8 *>(p);
    *outLen = len;
    return KO_R_OK;
}

// Curve id whose coordinate size is the smallest that holds an r or s of
// `half` bytes; `preferred` when its size is that one. 0 when none does.
u32 CurveForHalf(u32 half, u32 preferred);

// Total size a certificate's header claims (a SEQUENCE with at most four
// length octets; at most six bytes are read), 0 when it is no such header.
// For the exported calls that get no length: the caller vouches for the bytes.
u32 CertClaimedSize(const u8 *der);

// KoCertGetParam on a buffer of derLen bytes: the certificate's header is
// read within them and the size it claims must fit in them
// (KO_R_BAD_DATA otherwise).
u32 CertGetParam(const u8 *der, u32 derLen, u32 id, void *out, u32 *ioLength);

// KoP7EncodeSignedData with the certificate's buffer size, checked the same way.
u32 P7EncodeSignedData(u32 keyAlgId, u32 hashAlgId, const u8 *content, u32 contentLen,
                       const u8 *certificate, u32 certificateLen, const u8 *signature,
                       u32 signatureLen, u8 **der, u32 *derLen);

} // namespace pki
} // namespace ko
