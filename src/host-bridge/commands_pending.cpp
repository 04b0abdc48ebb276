/* The commands of the enrolment family: in the table under their names,
 * answering "not supported" after the bind check until they are carried
 * out. */
#include "host_internal.h"
#include "ko/runtime.h"

namespace {

u32 NotSupported(char **ppszResult)
{
    ko::host::RunCommand(ppszResult, [](const char **) { return KO_FAIL(KO_R_HOST_UNSUPPORTED); });
    return KO_R_OK;
}

} // namespace

extern "C" {

#define KO_COMMAND_PENDING(name)                                                                   \
    u32 name(KoJsonHandle, char **ppszResult) { return NotSupported(ppszResult); }
KO_COMMAND_PENDING(koKeyGenKeyPair)
KO_COMMAND_PENDING(koKeyImportCert)
KO_COMMAND_PENDING(koConstructP10)
KO_COMMAND_PENDING(koConstructCertReqInfo)
KO_COMMAND_PENDING(koIssueCert)
#undef KO_COMMAND_PENDING

} // extern "C"
