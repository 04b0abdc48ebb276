/* The slot function table handed to every other module, and the lookup of one
 * operation by name. Both work before SlotLibInit: the table is constant. */
#include <string.h>

#include "slot_frame.h"

namespace {

const BlkSlotFunTag kSlotFunList = {
    KO_SLOT_FUN_SIZE,
    KO_SLOT_FUN_VERSION,
#define KO_SLOT_FUN_ENTRY(n, name, fwd, params, args) name,
    KO_SLOT_OPS(KO_SLOT_FUN_ENTRY)
#undef KO_SLOT_FUN_ENTRY
        {nullptr, nullptr, nullptr},
};

struct NamedFunction {
    void *function;
    char name[72];
};

const NamedFunction kNames[] = {
#define KO_SLOT_FUN_NAME(n, name, fwd, params, args) {reinterpret_cast<void *>(&name), #name},
    KO_SLOT_OPS(KO_SLOT_FUN_NAME)
#undef KO_SLOT_FUN_NAME
        {nullptr, ""},
};
static_assert(sizeof kNames / sizeof kNames[0] == KO_SLOT_FUN_COUNT + 1, "one row per operation");

} // namespace

extern "C" {

KO_API u32 SlotGetFunctionList(BlkSlotFunTag *pblkFunList)
{
    if (!pblkFunList)
        return KO_R_SLOT_BAD_ARG;
    return ko::slot::CopyVersionedTable(&kSlotFunList, sizeof kSlotFunList, pblkFunList);
}

KO_API void *SlotGetFunction(const char *szName)
{
    if (!szName || szName[0] == '\0' || strnlen(szName, 65) > 64)
        return nullptr;
    for (const NamedFunction *row = kNames; row->function; ++row) {
        if (strcmp(row->name, szName) == 0)
            return row->function;
    }
    return nullptr;
}

} // extern "C"
