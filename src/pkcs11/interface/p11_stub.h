/* Entry points whose work is not in the module yet: they answer
 * CKR_FUNCTION_NOT_SUPPORTED through the usual frame. */
#pragma once

#include "global/p11_global.h"

#define P11_NOT_YET(name)                                                                          \
    do {                                                                                           \
        P11_ENTER(name);                                                                           \
        P11_LEAVE(CKR_FUNCTION_NOT_SUPPORTED);                                                     \
    } while (0)
