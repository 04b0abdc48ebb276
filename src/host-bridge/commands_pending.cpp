/* The commands of the key, PIN, certificate, signing and enrolment
 * families: in the table under their names, answering "not supported"
 * after the bind check until they are carried out. */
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
KO_COMMAND_PENDING(koKeyEnum)
KO_COMMAND_PENDING(koKeyInit)
KO_COMMAND_PENDING(koKeyCheckDefaultPin)
KO_COMMAND_PENDING(koKeyGetPinRetry)
KO_COMMAND_PENDING(koKeyGetPinMaxRetry)
KO_COMMAND_PENDING(koKeyVerifyPin)
KO_COMMAND_PENDING(koKeyChangePin)
KO_COMMAND_PENDING(koKeyUnblockPin)
KO_COMMAND_PENDING(koKeyGetSnByCert)
KO_COMMAND_PENDING(koKeyEnumCert)
KO_COMMAND_PENDING(koKeySelectCertByDlg)
KO_COMMAND_PENDING(koKeyReadCert)
KO_COMMAND_PENDING(koKeySign)
KO_COMMAND_PENDING(koKeyHash)
KO_COMMAND_PENDING(koKeyAsymEnc)
KO_COMMAND_PENDING(koKeyAsymDec)
KO_COMMAND_PENDING(koVerifySignature)
#undef KO_COMMAND_PENDING

} // extern "C"
