// The one translation of results into CKR values, row by row, and the
// wrong-PIN rule.
#include <iterator>

#include "p11_fixture.h"
#include "session/sess_session.h"

namespace {

using p11test::P11Test;

// Checks two translators of result codes by comparing their answers with fixed pairs of input and
// expected value. One test walks all three tables, so a new mapping is covered by adding a row.
// Another installs a replacement hook and shows that it is asked before the built-in translation
// and may decline. The PIN test also watches the session's deviceError, because a wrong PIN has to
// leave the original code there.
struct MapRow {
    u64 code;
    CK_RV want;
};

// Standard values (and three vendor ones) pass; each range at both ends.
const MapRow kPassRows[] = {
    {0x0, 0x0},
    {0x3, 0x3},
    {0x5, 0x5},
    {0xA, 0xA},
    {0x10, 0x10},
    {0x13, 0x13},
    {0x20, 0x20},
    {0x21, 0x21},
    {0x30, 0x30},
    {0x32, 0x32},
    {0x40, 0x40},
    {0x41, 0x41},
    {0x50, 0x50},
    {0x51, 0x51},
    {0x54, 0x54},
    {0x60, 0x60},
    {0x62, 0x62},
    {0x6A, 0x6A},
    {0x70, 0x70},
    {0x71, 0x71},
    {0x82, 0x82},
    {0x90, 0x90},
    {0x91, 0x91},
    {0xA0, 0xA0},
    {0xA4, 0xA4},
    {0xB0, 0xB0},
    {0xB1, 0xB1},
    {0xB3, 0xB3},
    {0xB8, 0xB8},
    {0xC0, 0xC0},
    {0xC1, 0xC1},
    {0xD0, 0xD0},
    {0xD1, 0xD1},
    {0xE0, 0xE0},
    {0xE2, 0xE2},
    {0xF0, 0xF0},
    {0xF2, 0xF2},
    {0x100, 0x100},
    {0x105, 0x105},
    {0x110, 0x110},
    {0x112, 0x112},
    {0x115, 0x115},
    {0x120, 0x120},
    {0x121, 0x121},
    {0x130, 0x130},
    {0x150, 0x150},
    {0x160, 0x160},
    {0x170, 0x170},
    {0x180, 0x180},
    {0x190, 0x190},
    {0x191, 0x191},
    {0x1A0, 0x1A0},
    {0x1A1, 0x1A1},
    {0x80000000, 0x80000000},
    {0x80000001, 0x80000001},
    {0x80601C00, 0x80601C00},
};

// The slot service's codes with a standard meaning.
const MapRow kTranslationRows[] = {
    {0x60606001, 0x80000},
    {0xE0600002, CKR_HOST_MEMORY},
    {0xE0601003, CKR_HOST_MEMORY},
    {0xE0600005, CKR_BUFFER_TOO_SMALL},
    {0xE0602002, CKR_BUFFER_TOO_SMALL},
    {0xE0600010, CKR_TOKEN_NOT_PRESENT},
    {0xE0601002, CKR_SLOT_ID_INVALID},
    {0xE0603000, CKR_SLOT_ID_INVALID},
    {0xE0603007, CKR_CANCEL},
    {0xE060300D, CKR_USER_NOT_LOGGED_IN},
    {0xE0616982, CKR_USER_NOT_LOGGED_IN},
    {0xE060300E, CKR_SIGNATURE_INVALID},
    {0xE060300F, CKR_PIN_LOCKED},
    {0xE0616983, CKR_PIN_LOCKED},
    {0xE0603108, CKR_DEVICE_MEMORY},
};

// Everything else of the slot service keeps its low half behind the vendor
// bit; foreign codes pass unchanged.
const MapRow kOtherRows[] = {
    {0xE0603004, 0x80003004},
    {0xE0616A88, 0x80006A88},
    {0xE0FFFFFF, 0xE0FFFFFF},
    {0x60600002, 0x80000002},
    {0xE06163C2, 0x800063C2},
    {0xE0620001, 0xE0620001},
    {0x4, 0x4},
    {0x200, 0x200},
    {0x12345678, 0x12345678},
};

TEST(P11MapError, EveryRow)
{
    // EXPECT rather than ASSERT keeps the walk going after a mismatch, so one run shows every
    // wrong row; the code streamed in hex tells which row it was.
    auto check = [](const MapRow *rows, size_t n) {
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(P11MapError("test", rows[i].code), rows[i].want)
                << std::hex << "code 0x" << rows[i].code;
    };
    check(kPassRows, std::size(kPassRows));
    check(kTranslationRows, std::size(kTranslationRows));
    check(kOtherRows, std::size(kOtherRows));
}

u32 ProductMap(const char *function, u32 code, u32 *mapped)
{
    // Returning 0 declines: mapped stays unwritten and the built-in translation applies. Returning
    // 1 makes mapped the answer.
    if (code != 0xE0603004u)
        return 0;
    *mapped = CKR_ARGUMENTS_BAD;
    return 1;
}

TEST_F(P11Test, ProductHookMapsFirst)
{
    // Works on a copy of the current hooks and replaces one pointer, so the others stay as they
    // were.
    PlatformPkcsHooksTag hooks = *PlatformPkcsGetHooks();
    hooks.pfnMapError = ProductMap;
    PlatformPkcsSetHooks(&hooks);
    // Without the hook this code becomes 0x80003004 (see kOtherRows), so CKR_ARGUMENTS_BAD can
    // only come from ProductMap.
    EXPECT_EQ(P11MapError("C_Test", 0xE0603004u), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11MapError("C_Test", 0xE0603000u), CKR_SLOT_ID_INVALID); // hook declined
}

TEST(P11MapPinError, WrongPinIsKeptAsDeviceError)
{
    P11Session session{};
    // The low four bits may be anything, and deviceError must keep them: 0xE06163C2 is stored
    // whole, although the caller just gets CKR_PIN_INCORRECT.
    for (u64 code = 0xE06163C0u; code <= 0xE06163CFu; ++code) {
        EXPECT_EQ(P11MapPinError(&session, code), CKR_PIN_INCORRECT);
        EXPECT_EQ(session.deviceError, code);
    }
    // The loop left 0xE06163CF here; without the reset the last check could not show that other
    // codes leave the field alone.
    session.deviceError = 0;
    // Near misses come back unchanged, not translated as P11MapError would. 0x1E06163C1 has the
    // low 32 bits of a wrong PIN, so it catches a comparison that drops the upper half.
    for (u64 code : {0xE0616983ull, 0xE06163D0ull, 0xE06063C1ull, 0ull, 0x1E06163C1ull})
        EXPECT_EQ(P11MapPinError(&session, code), code) << std::hex << code;
    EXPECT_EQ(session.deviceError, 0u);
}

} // namespace
