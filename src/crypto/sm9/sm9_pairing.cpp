/* The portable field path of the point and pairing operations. */
#define KO_SM9_NS portable
#include "sm9_pairing_impl.h"
