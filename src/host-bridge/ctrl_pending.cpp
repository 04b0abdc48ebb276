/* The control functions of the key, PIN, certificate, signing and
 * enrolment families: named and listed, not carried out by this build. */
#include "host_internal.h"
#include "ko/runtime.h"

extern "C" {

// params brings its own parentheses, so a row's name and params form the whole signature; the stub
// leaves the caller's output arguments untouched.
#define KO_CTRL_PENDING(n, name, params)                                                           \
    KO_API u32 name params { return KO_FAIL(KO_R_HOST_UNSUPPORTED); }
// Pasting the family number selects the row's macro: 13 becomes KO_CTRL_PENDING_13 and yields a
// stub, 14 yields nothing. A number with no define below fails to compile.
#define KO_CTRL_PENDING_ROW(n, name, params) KO_CTRL_PENDING_##n(n, name, params)
#define KO_CTRL_PENDING_3 KO_CTRL_PENDING
#define KO_CTRL_PENDING_4 KO_CTRL_PENDING
#define KO_CTRL_PENDING_5 KO_CTRL_PENDING
#define KO_CTRL_PENDING_6 KO_CTRL_PENDING
#define KO_CTRL_PENDING_7 KO_CTRL_PENDING
#define KO_CTRL_PENDING_8 KO_CTRL_PENDING
#define KO_CTRL_PENDING_9 KO_CTRL_PENDING
#define KO_CTRL_PENDING_10 KO_CTRL_PENDING
#define KO_CTRL_PENDING_11 KO_CTRL_PENDING
#define KO_CTRL_PENDING_12 KO_CTRL_PENDING
#define KO_CTRL_PENDING_13 KO_CTRL_PENDING
// Expands to nothing: stubs for a family whose functions have bodies elsewhere would define the
// same names twice.
#define KO_CTRL_DONE(n, name, params)
#define KO_CTRL_PENDING_14 KO_CTRL_DONE
#define KO_CTRL_PENDING_15 KO_CTRL_DONE
#define KO_CTRL_PENDING_16 KO_CTRL_DONE
#define KO_CTRL_PENDING_17 KO_CTRL_DONE
#define KO_CTRL_PENDING_18 KO_CTRL_DONE
#define KO_CTRL_PENDING_19 KO_CTRL_PENDING
#define KO_CTRL_PENDING_20 KO_CTRL_PENDING
#define KO_CTRL_PENDING_21 KO_CTRL_PENDING
#define KO_CTRL_PENDING_22 KO_CTRL_PENDING
KO_CTRL_FAMILY_FUNCS(KO_CTRL_PENDING_ROW)

} // extern "C"
