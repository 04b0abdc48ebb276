/* The control functions of the key, PIN, certificate, signing and
 * enrolment families: named and listed, not carried out by this build. */
#include "host_internal.h"
#include "ko/runtime.h"

extern "C" {

#define KO_CTRL_PENDING(n, name, params)                                                           \
    KO_API u32 name params { return KO_FAIL(KO_R_HOST_UNSUPPORTED); }
KO_CTRL_FAMILY_FUNCS(KO_CTRL_PENDING)
#undef KO_CTRL_PENDING

} // extern "C"
