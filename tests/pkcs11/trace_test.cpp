// No log line of the module carries a PIN, or a template's or mechanism's
// values: traces name types and lengths.
#include <stdio.h>

#include "log_ring_consumer.h"
#include "ko/runtime.h"
#include "misc/p11_trace.h"
#include "p11_fixture.h"
#include "private_runtime_dir.h"

namespace {

// Set before anything logs: the test reads its own log records back.
const bool g_privateRuntimeDir = kotest::UsePrivateRuntimeDir();

using p11test::P11Test;
using p11test::Pin;

// Gives two digits for each byte, so the eight bytes of keyValue become sixteen characters. The
// loop variable is unsigned because a negative char, such as 0x93 where char is signed, would be
// widened and print as FFFFFF93.
std::string Hex(const std::string &bytes, const char *format)
{
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, format, c);
        out += b;
    }
    return out;
}

// The text, and its hexadecimal in either case.
std::vector<std::string> Forms(const std::vector<std::string> &secrets)
{
    std::vector<std::string> out;
    // Three forms for each secret, so the four secrets below give twelve strings to look for.
    for (const std::string &s : secrets)
        for (const std::string &f : {s, Hex(s, "%02X"), Hex(s, "%02x")})
            out.push_back(f);
    return out;
}

TEST_F(P11Test, PinsAndValuesNeverReachTheLog)
{
    const std::string user = "73915284", so = "64820173", next = "58203941", label = "KeyLbl29";
    const std::string keyValue = "\x5e\x71\x93\x28\xa4\x06\xd2\x3f";
    fake::Key key;
    key.userPin = user;
    key.soPin = so;
    const std::vector<std::string> forms = Forms({user, so, next, keyValue});
    KoCommonLibInit(); // the real slot service would have started the runtime
    kotest::RingConsumer ring;
    ASSERT_TRUE(ring.Connected());
    Start({key});
    const CK_SESSION_HANDLE h = Open();
    // A wrong PIN first, so that the records of a refused login are searched too.
    EXPECT_EQ(Login(h, CKU_USER, "11111111"), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(h, CKU_USER, user), CKR_OK);
    ASSERT_EQ(C_SetPIN(h, Pin(user), user.size(), Pin(next), next.size()), CKR_OK);
    // PKCS#11 refuses an SO login while the user is logged in, hence the logout between the two.
    ASSERT_EQ(C_Logout(h), CKR_OK);
    ASSERT_EQ(Login(h, CKU_SO, so), CKR_OK);
    ASSERT_EQ(C_InitPIN(h, Pin(user), user.size()), CKR_OK);
    CK_UTF8CHAR lbl[32];
    // PKCS#11 token labels are padded with blanks to 32 bytes and carry no terminator.
    memset(lbl, ' ', sizeof lbl);
    ASSERT_EQ(C_InitToken(1, Pin(so), so.size(), lbl), CKR_OK);
    CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, (void *)keyValue.data(), keyValue.size()},
                           {CKA_LABEL, (void *)label.data(), label.size()}};
    P11_TRACE_TEMPLATE(tmpl, 2);
    CK_MECHANISM mech = {CKM_AES_CBC, (void *)keyValue.data(), keyValue.size()};
    P11_TRACE_MECHANISM(&mech);
    const std::vector<tagBlkLogItem> records = ring.Mine();
    // Without a minimum of records, the search below would pass on an empty log.
    EXPECT_GT(records.size(), 20u);
    bool typeSeen = false;
    for (const tagBlkLogItem &r : records) {
        // strnlen stops at the field's end, so a text that fills szText without a terminator is
        // still read within bounds.
        const std::string text(r.szText, strnlen(r.szText, sizeof r.szText));
        // CKA_VALUE is type 0x11 and keyValue has 8 bytes; finding this text proves that the
        // template trace really reached the ring.
        typeSeen = typeSeen ||
                   text.find("attr type: 0x00000011, attr Len: 0x00000008") != std::string::npos;
        for (const std::string &f : forms)
            EXPECT_EQ(text.find(f), std::string::npos) << text;
    }
    EXPECT_TRUE(typeSeen) << "templates are traced by type and length";
    KoCommonLibRelease();
}

} // namespace
