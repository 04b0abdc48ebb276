// The one place that holds the request's built-in challenge password.
#include "p10_settings.h"

namespace {
const char kChallengePassword[] = "111111";
static_assert(sizeof kChallengePassword == 7, "six decimal digits");
} // namespace

namespace ko {
namespace pki {
const char *P10ChallengePassword() { return kChallengePassword; }
} // namespace pki
} // namespace ko
