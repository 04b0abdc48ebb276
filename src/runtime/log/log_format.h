// Formatting of a record's text without the C library's printf machinery for
// the directives logging calls use; anything else goes to vsnprintf.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Writes what vsnprintf(buffer, size, format, args) would (at most size - 1
// characters and a terminator) and returns the number of characters written,
// the terminator not counted. size must be at least 1. args is consumed.
size_t KoLogFormat(char *buffer, size_t size, const char *format, va_list args);
