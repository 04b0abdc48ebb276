// The member and result helpers of the command handlers, as tables: numbers,
// Base64 both ways, the "||" list and the result string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_internal.h"
#include "ko/runtime.h"

namespace {

constexpr u32 kBad = 0xFFFFFFFFu;

std::string Take(char *text)
{
    std::string s = text ? text : "<null>";
    KoMemFree(&text);
    return s;
}

// A one-member request document.
class Request {
public:
    explicit Request(const std::string &json)
    {
        EXPECT_EQ(KoJsonLoadFromMemory(json.c_str(), 0, &doc_), 0u) << json;
    }
    ~Request() { KoJsonFree(&doc_); }
    KoJsonHandle get() const { return doc_; }

private:
    KoJsonHandle doc_ = nullptr;
};

TEST(HostNumbers, DecimalMembers)
{
    const struct {
        const char *text;
        u32 count;
        u32 value;
    } rows[] = {
        {"12", 2, 12},
        {"12", 1, 1}, // only the first count characters
        {"7", 5, 7},  // count beyond the text
        {"12", 0, 0}, // nothing taken
        {"999999999", 9, 999999999},
        {"000000042", 9, 42},
        {"1a", 2, kBad}, // a letter
        {"-1", 2, kBad},
        {" 1", 2, kBad},
        {"", 0, kBad},            // the empty text
        {"1234567890", 10, kBad}, // ten digits
        {"4294967295", 10, kBad},
    };
    for (const auto &r : rows)
        EXPECT_EQ(StringToU4(r.text, r.count), r.value) << '"' << r.text << "\" " << r.count;
    EXPECT_EQ(StringToU4(nullptr, 1), kBad);
}

TEST(HostNumbers, HexadecimalMembersAfterTheirPrefix)
{
    const struct {
        const char *member;
        u32 value;
    } rows[] = {
        {"0x80000002", 0x80000002u},
        {"0x8000000A", 0x8000000Au},
        {"0x8000000a", 0x8000000Au},
        {"0X80000002", 0x80000002u}, // the prefix is not examined
        {"zz80000007", 0x80000007u},
        {"0x1", 1},
        {"0x123456789", 0x23456789u}, // a ninth digit adds nothing (16^8 wraps)
        {"0x1234567890", kBad},       // ten digits
        {"0x8000000G", kBad},
        {"0x", kBad}, // no digits
        {"0", kBad},  // shorter than the prefix
        {"", kBad},
    };
    for (const auto &r : rows) {
        Request req(std::string("{\"HashAlg\":\"") + r.member + "\"}");
        u32 value = 0;
        EXPECT_EQ(ctrl_json_get_param_u4(req.get(), "HashAlg", &value), 0u) << r.member;
        EXPECT_EQ(value, r.value) << r.member;
    }
    Request missing("{\"Other\":\"0x1\"}"), number("{\"HashAlg\":2}");
    u32 value = 0;
    EXPECT_EQ(ctrl_json_get_param_u4(missing.get(), "HashAlg", &value), KO_R_INVALID_ARG);
    EXPECT_EQ(ctrl_json_get_param_u4(number.get(), "HashAlg", &value), KO_R_INVALID_ARG);
}

TEST(HostNumbers, PowerWrapsAndStopsAtNine)
{
    EXPECT_EQ(Power(10, 0), 1u);
    EXPECT_EQ(Power(10, 9), 1000000000u);
    EXPECT_EQ(Power(10, 10), 0u);
    EXPECT_EQ(Power(16, 7), 0x10000000u);
    EXPECT_EQ(Power(16, 8), 0u);
}

TEST(HostBase64, TextToBytes)
{
    const struct {
        const char *text;
        u32 rv;
        std::string bytes;
    } rows[] = {
        {"", 0, ""},
        {"QUJD", 0, "ABC"},
        {"QUI=", 0, "AB"},
        {"QQ==", 0, "A"},
        {"QUJDRA==", 0, "ABCD"},
        // Bits below the last whole byte are not part of it, whatever they are.
        {"QR==", 0, "A"},
        {"QUJ=", 0, "AB"},
        {"QUJDRB==", 0, "ABCD"},
        {"QUJ", KO_R_BAD_DATA, ""},  // not a multiple of 4
        {"QU!D", KO_R_BAD_DATA, ""}, // outside the alphabet
        {"QUJD\n", KO_R_BAD_DATA, ""},
        // Padding anywhere but at the end of the last group passes the
        // character check, yet no reading of it gives the bytes its writer
        // meant: readers disagree, so it is refused.
        // A group with one character or none before its padding: fewer than
        // eight bits, no byte.
        {"====", KO_R_BAD_DATA, ""},
        {"a===", KO_R_BAD_DATA, ""},
        {"=QUJ", KO_R_BAD_DATA, ""},
        {"Q=JD", KO_R_BAD_DATA, ""},
        {"QUJD=A==", KO_R_BAD_DATA, ""},
        // A character after the padding began: dropped by one reader, a byte
        // of its own to another.
        {"QU=D", KO_R_BAD_DATA, ""},
        {"QQ=A", KO_R_BAD_DATA, ""},
        // Padding before the last group: two texts run together, read as
        // both, as the first only, or as padding skipped.
        {"QQ==QUJD", KO_R_BAD_DATA, ""},
        {"YQ==YQ==", KO_R_BAD_DATA, ""},
        {"QUI=QUJD", KO_R_BAD_DATA, ""},
    };
    for (const auto &r : rows) {
        u8 *data = reinterpret_cast<u8 *>(1);
        u32 length = 99;
        EXPECT_EQ(CtrlBase64Str2Binary(r.text, &data, &length), r.rv) << r.text;
        if (r.rv == 0) {
            ASSERT_NE(data, nullptr) << r.text;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), r.bytes) << r.text;
        } else {
            EXPECT_EQ(data, nullptr) << r.text;
            EXPECT_EQ(length, 0u) << r.text;
        }
        KoMemFree(&data);
    }
    // An absent optional member: nothing, and success.
    u8 *data = reinterpret_cast<u8 *>(1);
    u32 length = 99;
    EXPECT_EQ(CtrlBase64Str2Binary(nullptr, &data, &length), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(HostBase64, CharacterCheck)
{
    EXPECT_EQ(CtrlIsBase64(""), 1u);
    EXPECT_EQ(CtrlIsBase64("QUJD"), 1u);
    EXPECT_EQ(CtrlIsBase64("ab+/"), 1u);
    // Characters and length only: decoding refuses these.
    EXPECT_EQ(CtrlIsBase64("QU=D"), 1u);
    EXPECT_EQ(CtrlIsBase64("a==="), 1u);
    EXPECT_EQ(CtrlIsBase64("YQ==YQ=="), 1u);
    EXPECT_EQ(CtrlIsBase64("QUJ"), 0u);
    EXPECT_EQ(CtrlIsBase64("QU-D"), 0u);
    EXPECT_EQ(CtrlIsBase64(nullptr), 0u);
}

TEST(HostBase64, BytesToText)
{
    char *text = nullptr;
    EXPECT_EQ(CtrlBinary2Base64Str(reinterpret_cast<const u8 *>("ABC"), 3, &text), 0u);
    EXPECT_EQ(Take(text), "QUJD");
    text = nullptr;
    EXPECT_EQ(CtrlBinary2Base64Str(reinterpret_cast<const u8 *>("AB"), 2, &text), 0u);
    EXPECT_EQ(Take(text), "QUI=");
    text = nullptr;
    EXPECT_EQ(CtrlBinary2Base64Str(reinterpret_cast<const u8 *>(""), 0, &text), 0u);
    EXPECT_EQ(Take(text), "");
    EXPECT_EQ(CtrlBinary2Base64Str(nullptr, 1, &text), 0xFFFFFFFFu);
}

TEST(HostBase64, BinaryMember)
{
    Request ok("{\"InputMsg\":\"QUJD\"}"), bad("{\"InputMsg\":\"QUJ\"}"), none("{}");
    u8 *data = nullptr;
    u32 length = 0;
    EXPECT_EQ(ctrl_json_get_param_bindata(ok.get(), "InputMsg", &data, &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), "ABC");
    KoMemFree(&data);
    EXPECT_EQ(ctrl_json_get_param_bindata(bad.get(), "InputMsg", &data, &length), KO_R_BAD_DATA);
    EXPECT_EQ(ctrl_json_get_param_bindata(none.get(), "InputMsg", &data, &length),
              KO_R_INVALID_ARG);
}

// A NUL-separated list ended by an empty item.
std::vector<char> List(const std::vector<std::string> &items, size_t room = 0)
{
    std::vector<char> out;
    for (const auto &i : items) {
        out.insert(out.end(), i.begin(), i.end());
        out.push_back('\0');
    }
    out.push_back('\0');
    if (out.size() < room)
        out.resize(room, '\0');
    return out;
}

TEST(HostList, JoinsItemsInPlace)
{
    const struct {
        std::vector<std::string> items;
        u32 size;
        u32 rv;
        std::string text;
        u32 sizeAfter;
    } rows[] = {
        {{"a", "b", "c"}, 8, 0, "a||b||c", 8},
        {{"a", "b", "c"}, 7, KO_R_BUFFER_TOO_SMALL, "", 7},
        {{"K1"}, 3, 0, "K1", 3},
        {{}, 1, 0, "", 0},
        {{}, 0, 0, "", 0},
        {{"CN=A,O=B", "CN=C"}, 64, 0, "CN=A,O=B||CN=C", 15},
    };
    for (const auto &r : rows) {
        std::vector<char> list = List(r.items, 64);
        u32 size = r.size;
        EXPECT_EQ(CtrlFormatStringList(list.data(), list.data(), &size), r.rv) << r.text;
        EXPECT_EQ(size, r.sizeAfter) << r.text;
        if (r.rv == 0) {
            EXPECT_EQ(std::string(list.data()), r.text);
        }
    }
}

TEST(HostList, AtMost257Items)
{
    std::vector<std::string> items(257, "x");
    std::vector<char> list = List(items, 1024);
    u32 size = 1024;
    EXPECT_EQ(CtrlFormatStringList(list.data(), list.data(), &size), 0u);
    EXPECT_EQ(size, 257u + 2 * 256 + 1);
    items.push_back("y");
    list = List(items, 1024);
    size = 1024;
    EXPECT_EQ(CtrlFormatStringList(list.data(), list.data(), &size), KO_R_BUFFER_TOO_SMALL);
}

TEST(HostResult, ResultStrings)
{
    char *result = nullptr;
    EXPECT_EQ(PlatformGetRetData(0xE0600008u, "ignored", 8, &result), 0u);
    EXPECT_EQ(Take(result), "E0600008");
    EXPECT_EQ(PlatformGetRetData(1, "", 0, &result), 0u);
    EXPECT_EQ(Take(result), "00000001");
    EXPECT_EQ(PlatformGetRetData(0, "K1||K2", 7, &result), 0u);
    EXPECT_EQ(Take(result), "00000000---K1||K2");
    EXPECT_EQ(PlatformGetRetData(0, "", 1, &result), 0u);
    EXPECT_EQ(Take(result), "00000000---");

    EXPECT_EQ(ctrl_format_ret(0, "QUJD", &result), 0u);
    EXPECT_EQ(Take(result), "00000000---QUJD");
    EXPECT_EQ(ctrl_format_ret(0xE0600005u, "QUJD", &result), 0xE0600005u);
    EXPECT_EQ(Take(result), "E0600005");
    EXPECT_EQ(ctrl_format_ret(0, nullptr, &result), 0u);
    EXPECT_EQ(Take(result), "00000000---");
}

TEST(HostResult, PairCertificateTypes)
{
    for (u32 t = 0; t < 8; ++t)
        EXPECT_EQ(IsDoubleCert(t), t >= 3 && t <= 5 ? 1u : 0u) << t;
}

} // namespace
