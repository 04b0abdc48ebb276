// The mulx/adx field path, its table lookups with AVX2. Only this file is
// compiled for those instructions (see the subsystem's build file, and the
// lookups' own target); it runs only where the processor reports them.
#include "sm2_curve.h"

#if defined(__x86_64__)
#define KO_SM2_NS mulx
#define KO_SM2_MULX
#include "sm2_curve_impl.h"

const ko_asym::Sm2Ops *ko_asym::Sm2MulxOps() { return &mulx::kOps; }
#else
const ko_asym::Sm2Ops *ko_asym::Sm2MulxOps() { return nullptr; }
#endif
