// Key-maker verification values of secure messaging.
//
// A genuine key proves its origin during session negotiation by a signature
// that verifies under one of its maker's public keys. The values are a build
// input (CMake setting KO_MAKER_KEYS); the default is the simulated key's
// test values, with which a build accepts only simulated keys.
#include "drv_internal.h"

namespace {

// kMakerRsa1024, kMakerRsa2048, kMakerSm2Point
#include "maker_key_values.h"

} // namespace

// The 128-byte modulus for a non-zero selector, the 256-byte one for 0; both
// are used with the public exponent 65537.
extern "C" u32 SmGetVendorRsaModulus(u32 selector, const u8 **modulus, u32 *length)
{
    if (!modulus || !length)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (selector) {
        *modulus = kMakerRsa1024;
        *length = sizeof kMakerRsa1024;
    } else {
        *modulus = kMakerRsa2048;
        *length = sizeof kMakerRsa2048;
    }
    return 0;
}

const u8 *drv::MakerSm2Point() { return kMakerSm2Point; }
