/* The commands of the key and PIN family: list the keys, format one, read
 * its PIN counters, verify, change and unblock its PINs. */
#include <stdio.h>

#include <functional>
#include <vector>

#include "host_internal.h"
#include "ko/runtime.h"

namespace {

using ko::host::RequiredMember;
using ko::host::RunCommand;

/* Room of the key list: 32 keys of 64 characters, their separators, the
 * NUL. */
constexpr u32 kKeyListRoom = 2113;
/* Room of a number's decimal text. */
constexpr size_t kNumberRoom = 16;

// The uses in this file are all inside RunCommand callbacks, so the list is fetched when a command
// runs and not when the program loads.
const BlkCtrlFuncListTag &Ctrl() { return *KoStdCtrlFuncs(); }

/* A decimal number member; a bad number is passed on as 0xFFFFFFFF. */
u32 NumberMember(KoJsonHandle hRequest, const char *pszName, u32 *pu4Value)
{
    const char *text = nullptr;
    KO_TRY(RequiredMember(hRequest, pszName, &text));
    *pu4Value = StringToU4(text, static_cast<u32>(strlen(text)));
    return KO_R_OK;
}

/* Which counter of a PIN a command answers. */
enum class PinCounter { MaxRetry, RetryLeft, IsDefault };

// Asks for one value only: the pointers of the other two are null. The status of RunCommand is
// dropped and KO_R_OK returned, so a failure can show only in ppszResult. The other commands of
// this file do the same.
u32 PinInfoCommand(KoJsonHandle hRequest, char **ppszResult, PinCounter counter)
{
    // Outlives the callback, as the payload points to it. The longest int, "-2147483648", takes 12
    // characters with its NUL and fits in the 16.
    char text[kNumberRoom] = {0};
    RunCommand(ppszResult, [&](const char **payload) -> u32 {
        const char *serial = nullptr;
        u32 pinType = 0, value = 0;
        KO_TRY(RequiredMember(hRequest, "KeySn", &serial));
        KO_TRY(NumberMember(hRequest, "PinType", &pinType));
        KO_TRY(Ctrl().pfnKoCtrlGetPinInfo(serial, pinType,
                                          counter == PinCounter::MaxRetry ? &value : nullptr,
                                          counter == PinCounter::RetryLeft ? &value : nullptr,
                                          counter == PinCounter::IsDefault ? &value : nullptr));
        // Printed as a signed number: a value of 0xFFFFFFFF would read "-1".
        snprintf(text, sizeof text, "%d", static_cast<int>(value));
        *payload = text;
        return KO_R_OK;
    });
    return KO_R_OK;
}

} // namespace

namespace ko::host {

// Runs list to fill a buffer of u4Room characters, then has the result formatted for the answer.
// The certificate list command uses it too, with a larger room.
u32 ListCommand(char **ppszResult, u32 u4Room, const std::function<u32(char *, u32 *)> &list)
{
    // Kept outside the callback because the payload is this buffer itself.
    std::vector<char> buffer(u4Room, '\0');
    RunCommand(ppszResult, [&](const char **payload) -> u32 {
        u32 size = u4Room;
        KO_TRY(list(buffer.data(), &size));
        // The list call may have changed size to the length it used; the formatter must be told
        // the whole room again.
        size = u4Room;
        // Source and target are the same buffer, so the formatted text replaces the raw list and
        // must fit in the same room.
        KO_TRY(CtrlFormatStringList(buffer.data(), buffer.data(), &size));
        *payload = buffer.data();
        return KO_R_OK;
    });
    return KO_R_OK;
}

} // namespace ko::host

extern "C" {

u32 koKeyEnum(KoJsonHandle, char **ppszResult)
{
    // The room of 2113 is 32 * 64 = 2048 for the serials, 64 for separators (two characters a key)
    // and 1 for the NUL.
    return ko::host::ListCommand(ppszResult, kKeyListRoom, [](char *list, u32 *size) {
        return Ctrl().pfnKoCtrlListUsbKey(list, size);
    });
}

// The serial is all that is read from the request, and the answer carries no payload.
u32 koKeyInit(KoJsonHandle hRequest, char **ppszResult)
{
    RunCommand(ppszResult, [&](const char **) -> u32 {
        const char *serial = nullptr;
        KO_TRY(RequiredMember(hRequest, "KeySn", &serial));
        KO_TRY(Ctrl().pfnKoCtrlFormatUsbKey(serial));
        return KO_R_OK;
    });
    return KO_R_OK;
}

// Answers a decimal number like the two retry commands, not a word such as true or false.
u32 koKeyCheckDefaultPin(KoJsonHandle hRequest, char **ppszResult)
{
    return PinInfoCommand(hRequest, ppszResult, PinCounter::IsDefault);
}

u32 koKeyGetPinRetry(KoJsonHandle hRequest, char **ppszResult)
{
    return PinInfoCommand(hRequest, ppszResult, PinCounter::RetryLeft);
}

u32 koKeyGetPinMaxRetry(KoJsonHandle hRequest, char **ppszResult)
{
    return PinInfoCommand(hRequest, ppszResult, PinCounter::MaxRetry);
}

u32 koKeyVerifyPin(KoJsonHandle hRequest, char **ppszResult)
{
    RunCommand(ppszResult, [&](const char **) -> u32 {
        const char *serial = nullptr, *pin = nullptr;
        u32 pinType = 0;
        // The members are all read before the key is called, so an incomplete request fails
        // without a PIN having been tried.
        KO_TRY(RequiredMember(hRequest, "KeySn", &serial));
        KO_TRY(NumberMember(hRequest, "PinType", &pinType));
        // The member must be present even when the dialog is wanted: leaving it out fails the
        // command, and only an empty text becomes the null that is passed on.
        KO_TRY(RequiredMember(hRequest, "Pin", &pin));
        // An empty PIN asks the user in the PIN dialog.
        KO_TRY(Ctrl().pfnKoCtrlVerifyPin(serial, pinType, pin[0] ? pin : nullptr));
        return KO_R_OK;
    });
    return KO_R_OK;
}

// Both PINs go on as they were given. An empty one stays an empty text here and is not turned into
// null as in koKeyVerifyPin.
u32 koKeyChangePin(KoJsonHandle hRequest, char **ppszResult)
{
    RunCommand(ppszResult, [&](const char **) -> u32 {
        const char *serial = nullptr, *pin = nullptr, *newPin = nullptr;
        u32 pinType = 0;
        KO_TRY(RequiredMember(hRequest, "KeySn", &serial));
        KO_TRY(NumberMember(hRequest, "PinType", &pinType));
        KO_TRY(RequiredMember(hRequest, "Pin", &pin));
        KO_TRY(RequiredMember(hRequest, "NewPin", &newPin));
        KO_TRY(Ctrl().pfnKoCtrlChangePin(serial, pinType, pin, newPin));
        return KO_R_OK;
    });
    return KO_R_OK;
}

// Takes no "PinType", unlike the verify and change commands: the serial, the "SoPin" text and the
// new PIN are all that is passed on.
u32 koKeyUnblockPin(KoJsonHandle hRequest, char **ppszResult)
{
    RunCommand(ppszResult, [&](const char **) -> u32 {
        const char *serial = nullptr, *soPin = nullptr, *newPin = nullptr;
        KO_TRY(RequiredMember(hRequest, "KeySn", &serial));
        KO_TRY(RequiredMember(hRequest, "SoPin", &soPin));
        KO_TRY(RequiredMember(hRequest, "NewPin", &newPin));
        KO_TRY(Ctrl().pfnKoCtrlUnblockPin(serial, soPin, newPin));
        return KO_R_OK;
    });
    return KO_R_OK;
}

} // extern "C"
