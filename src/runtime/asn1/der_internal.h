// Tables shared by the DER builders and readers of the runtime.
#pragma once

#include "ko/base.h"

namespace ko {
namespace asn1 {

// Key algorithm and hash ids of a dotted algorithm OID (exact match).
u32 OidMapAlg(const char *oid, u32 *keyAlg, u32 *hash);

// Dotted OID of a curve id (not SM2), or null.
const char *CurveOid(u32 curveId);

// One row of the X.509 name attribute table: attribute type 2.5.4.n.
struct AttrType {
    u8 n;
    const char *printed;
    const char *alternative;
    const char *longName;
};

// Row of 2.5.4.n, or null.
const AttrType *AttrByNumber(u8 n);

// Row whose alternative, printed or long name equals the type (exact case).
const AttrType *AttrByName(const char *type);

} // namespace asn1
} // namespace ko
