// The JSON command host: any request text in, one reply out that is a JSON
// object with the result and the command's name; the DN normalisation of the
// control API over the same text. The control API counts as bound without a
// slot library, so the commands' member handling runs too.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BlkCtrlFuncListTag *funcs = KoStdCtrlFuncs();
    if (funcs->u4Size != KO_CTRL_FUNC_LIST_SIZE) {
        funcs->u4Size = KO_CTRL_FUNC_LIST_SIZE;
        KoCtrlGetFuncList(funcs);
    }
    const std::string request(reinterpret_cast<const char *>(data), size);
    u32 replySize = 0;
    if (KoStdDataStreamIn(request.c_str(), static_cast<u32>(size), &replySize) != 0)
        __builtin_trap(); // a reply is always built
    std::vector<char> reply(replySize);
    KoStdDataStreamOut(reply.data(), replySize);
    if (replySize == 0 || reply.back() != '\0' || strlen(reply.data()) + 1 != replySize)
        __builtin_trap();
    KoJsonHandle doc = nullptr;
    const char *result = nullptr, *type = nullptr;
    if (KoJsonLoadFromMemory(reply.data(), 0, &doc) != 0 ||
        KoJsonGetAttrString(doc, "StringResult", &result) != 0 ||
        KoJsonGetAttrString(doc, "Type", &type) != 0 || strlen(result) < 8)
        __builtin_trap();
    KoJsonFree(&doc);

    std::vector<char> dn(request.c_str(), request.c_str() + strlen(request.c_str()) + 1);
    FormatDn(dn.data());
    if (strlen(dn.data()) > strlen(request.c_str()))
        __builtin_trap();
    return 0;
}
