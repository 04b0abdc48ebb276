/* The mulx/adx field path of the point and pairing operations; it runs only
 * where the processor reports those instructions (see sm9_path.cpp). */
#define KO_SM9_NS mulx
#define KO_SM9_MULX
#include "sm9_pairing_impl.h"
