/* Trace lines of templates and mechanisms, and small utilities of the module.
 * Traces never carry values: a template's values may be key components and a
 * mechanism's parameter may carry key material, so both log types and
 * lengths only. */
#pragma once

#include "ko/p11_vendor.h"

void P11TraceTemplate(const char *file, u32 line, const CK_ATTRIBUTE *tmpl, CK_ULONG count);
void P11TraceMechanism(const char *file, u32 line, const CK_MECHANISM *mechanism);
#define P11_TRACE_TEMPLATE(t, n) P11TraceTemplate(__FILE__, __LINE__, (t), (n))
#define P11_TRACE_MECHANISM(m) P11TraceMechanism(__FILE__, __LINE__, (m))

void P11Free(void *block);
CK_RV P11ReturnCode(CK_RV code);
/* A random GUID text (36 characters and a NUL) for the names of new
 * containers. */
u32 P11GenGuid(char *buffer, u32 size);
