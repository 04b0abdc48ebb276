// The fixed challenge password every certificate request carries. No reader
// checks it; it lives here alone so that it can be changed in one place.
#pragma once

namespace ko {
namespace pki {
const char *P10ChallengePassword();
} // namespace pki
} // namespace ko
