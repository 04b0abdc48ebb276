/* The command table and the commands that touch no key: the quit command,
 * the two echoes and "koReadFile". */
#include "host_internal.h"
#include "ko/runtime.h"

const BlkNativeHostMethodTag g_NativeHostAPI[kKoNativeHostMethods] = {
#define KO_NATIVE_HOST_ROW(name) {#name, name},
    KO_NATIVE_HOST_COMMANDS(KO_NATIVE_HOST_ROW)
#undef KO_NATIVE_HOST_ROW
};
static_assert(sizeof(g_NativeHostAPI) / sizeof(g_NativeHostAPI[0]) == 26, "26 commands");

namespace ko::host {

u32 RequiredMember(KoJsonHandle hRequest, const char *pszName, const char **ppszText)
{
    KO_TRY(KoJsonGetAttrString(hRequest, pszName, ppszText));
    return KO_R_OK;
}

} // namespace ko::host

namespace {

/* Answers the member's text unchanged. */
u32 Echo(KoJsonHandle hRequest, const char *name, char **ppszResult)
{
    ko::host::RunCommand(ppszResult, [&](const char **payload) {
        return ko::host::RequiredMember(hRequest, name, payload);
    });
    return KO_R_OK;
}

} // namespace

extern "C" {

/* Answers "00000001" and changes nothing: the library stays bound. */
u32 koNativeHostQuit(KoJsonHandle, char **ppszResult)
{
    PlatformGetRetData(1, "", 0, ppszResult);
    return 1;
}

KO_API u32 koLongDataTrans(KoJsonHandle hRequest, char **ppszResult)
{
    return Echo(hRequest, "InputMsg", ppszResult);
}

KO_API u32 koKeyNew(KoJsonHandle hRequest, char **ppszResult)
{
    return Echo(hRequest, "KeySn", ppszResult);
}

u32 koReadFile(KoJsonHandle hRequest, char **ppszResult)
{
    std::string text;
    return ko::host::RunCommand(ppszResult, [&](const char **payload) -> u32 {
        const char *name = nullptr;
        KO_TRY(ko::host::RequiredMember(hRequest, "FileName", &name));
        if (name[0] == '\0')
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(ko::host::ReadFileBase64(ko::host::ReadFileDirs::Configured(), name, text));
        *payload = text.c_str();
        return KO_R_OK;
    });
}

} // extern "C"
