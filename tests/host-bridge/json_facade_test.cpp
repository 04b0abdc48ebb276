// The JSON facade: what parses, member access by type, compact key-ordered
// writing with the two-call size rule, and what the log may show of a text.
#include <gtest/gtest.h>

#include <string>

#include "host_internal.h"
#include "ko/runtime.h"

namespace {

// Holds one handle for the length of a scope. The overloaded & yields the address of the inner
// handle, so a Doc can stand directly as the out argument of KoJsonLoadFromMemory or KoJsonCreate;
// it also means &doc never gives the address of the Doc itself.
class Doc {
public:
    // Runs after a refused load too, when the handle is still null. Here & is applied to the raw
    // member, so the overload below plays no part.
    ~Doc() { KoJsonFree(&h_); }
    KoJsonHandle *operator&() { return &h_; }
    KoJsonHandle get() const { return h_; }

private:
    KoJsonHandle h_ = nullptr;
};

// Asks for the size with a null buffer, then writes into a string of that size. The size includes
// the final NUL, which is cut off: {"s":"a"} has 9 characters, is reported as 10 and comes back as
// 9.
std::string Write(KoJsonHandle doc)
{
    u32 size = 0;
    EXPECT_EQ(KoJsonWriteToMemory(doc, nullptr, &size), 0u);
    std::string text(size, '\0');
    EXPECT_EQ(KoJsonWriteToMemory(doc, &text[0], &size), 0u);
    // A failed write only records a failure and carries on, so a size still at 0 must not wrap
    // round to 4294967295 here.
    text.resize(size ? size - 1 : 0);
    return text;
}

TEST(HostJson, WhatParses)
{
    const struct {
        const char *text;
        u32 rv;
    } rows[] = {
        {"{\"Type\":\"koKeyEnum\"}", 0},
        {"/* a comment */ {\"Type\":\"x\"} // and another", 0},
        {"{\"Type\":\"x\"} trailing", 0}, // the reader stops after the value
        {"[1,2]", 0},                     // not an object, but JSON
        {"\"text\"", 0},
        {"", KO_R_INVALID_ARG},
        {"{", KO_R_INVALID_ARG},
        {"{\"Type\":}", KO_R_INVALID_ARG},
        {"{'Type':'x'}", KO_R_INVALID_ARG},
        {"not json", KO_R_INVALID_ARG},
    };
    for (const auto &r : rows) {
        // A new Doc for each row: a handle left from an earlier row would hide whether a refused
        // text yields a null one.
        Doc doc;
        EXPECT_EQ(KoJsonLoadFromMemory(r.text, 0, &doc), r.rv) << r.text;
        EXPECT_EQ(doc.get() != nullptr, r.rv == 0) << r.text;
    }
    Doc doc;
    EXPECT_EQ(KoJsonLoadFromMemory(nullptr, 0, &doc), KO_R_INVALID_ARG);
    // Nesting deeper than the reader takes is refused, not a crash.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(KoJsonLoadFromMemory(deep.c_str(), 0, &doc), KO_R_INVALID_ARG);
}

TEST(HostJson, StringMembersOnly)
{
    Doc doc;
    ASSERT_EQ(
        KoJsonLoadFromMemory(
            "{\"s\":\"text\",\"n\":5,\"z\":null,\"o\":{},\"e\":\"\",\"u\":\"\\u4e2d\"}", 0, &doc),
        0u);
    // Starts as a value no member has, so a call that leaves the pointer alone is told apart from
    // one that sets it.
    const char *text = "stale";
    EXPECT_EQ(KoJsonGetAttrString(doc.get(), "s", &text), 0u);
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(KoJsonGetAttrString(doc.get(), "e", &text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(KoJsonGetAttrString(doc.get(), "u", &text), 0u);
    EXPECT_STREQ(text, "\xE4\xB8\xAD");
    // A member of another type and a missing one get the same code, and the pointer is cleared
    // rather than left. It is made stale again on each pass because the pass before has nulled it.
    for (const char *name : {"n", "z", "o", "absent"}) {
        text = "stale";
        EXPECT_EQ(KoJsonGetAttrString(doc.get(), name, &text), KO_R_INVALID_ARG) << name;
        EXPECT_EQ(text, nullptr) << name;
    }
    EXPECT_EQ(KoJsonGetAttrString(nullptr, "s", &text), KO_R_INVALID_ARG);
    // The array holds the very text asked for as a name, so a lookup that matched elements instead
    // of members would show.
    Doc array;
    ASSERT_EQ(KoJsonLoadFromMemory("[\"s\"]", 0, &array), 0u);
    EXPECT_EQ(KoJsonGetAttrString(array.get(), "s", &text), KO_R_INVALID_ARG);
}

TEST(HostJson, WritesCompactInKeyOrder)
{
    Doc doc;
    ASSERT_EQ(KoJsonCreate(nullptr, &doc), 0u);
    ASSERT_EQ(KoJsonSetAttrString(doc.get(), "Type", "koKeyEnum"), 0u);
    ASSERT_EQ(KoJsonSetAttrString(doc.get(), "TabID", "7"), 0u);
    ASSERT_EQ(KoJsonSetAttrString(doc.get(), "StringResult", "old"), 0u);
    // Setting a name again replaces its value: the text expected below has one StringResult, the
    // later one.
    ASSERT_EQ(KoJsonSetAttrString(doc.get(), "StringResult", "00000000---"), 0u);
    ASSERT_EQ(KoJsonSetAttrString(doc.get(), "Quote", "a\"b\\c\n"), 0u);
    EXPECT_EQ(Write(doc.get()), "{\"Quote\":\"a\\\"b\\\\c\\n\",\"StringResult\":\"00000000---\","
                                "\"TabID\":\"7\",\"Type\":\"koKeyEnum\"}");

    // Two-call rule: the size counts the NUL; a buffer one short is refused.
    u32 size = 0;
    ASSERT_EQ(KoJsonWriteToMemory(doc.get(), nullptr, &size), 0u);
    // Filled with x so that the NUL found at the end below must come from the write itself.
    std::string buffer(size, 'x');
    u32 shortSize = size - 1;
    EXPECT_EQ(KoJsonWriteToMemory(doc.get(), &buffer[0], &shortSize), KO_R_BUFFER_TOO_SMALL);
    // The refusal puts the needed size in place of the one given, so a caller can enlarge its
    // buffer and try again.
    EXPECT_EQ(shortSize, size);
    u32 exact = size;
    EXPECT_EQ(KoJsonWriteToMemory(doc.get(), &buffer[0], &exact), 0u);
    EXPECT_EQ(buffer.back(), '\0');
    EXPECT_EQ(KoJsonWriteToMemory(doc.get(), &buffer[0], nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoJsonSetAttrString(nullptr, "a", "b"), KO_R_INVALID_ARG);
}

// What a reply's text is written as, wherever it stands against the words
// that text needing no escape is copied in: the short escapes, other
// control characters and non-ASCII as \u escapes (above the BMP a
// surrogate pair), U+FFFD for what is not UTF-8.
TEST(HostJson, WritesEscapes)
{
    const struct {
        const char *text, *written;
        bool onlyAtEnd; /* cut short: what follows would be taken into it */
    } cases[] = {
        {"\xc3\xa9", "\\u00e9", false},
        {"\xe4\xb8\xad", "\\u4e2d", false},
        {"\xef\xbf\xbf", "\\uffff", false},
        {"\xf0\x9f\x98\x80", "\\ud83d\\ude00", false},
        {"\xf4\x8f\xbf\xbf", "\\udbff\\udfff", false},
        {"\x01", "\\u0001", false},
        {"\x1f", "\\u001f", false},
        {"\"", "\\\"", false},
        {"\\", "\\\\", false},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t", false},
        {"/\x7f ~", "/\x7f ~", false},
        {"\xed\xa0\x80", "\\ufffd", false}, // a surrogate
        {"\xc0\xaf", "\\ufffd", false},     // overlong
        {"\xff", "\\ufffd", false},
        {"\xe4\xb8", "\\ufffd\\ufffd", true}, // each byte of it
    };
    for (const auto &c : cases) {
        // Ten leading lengths put the text at every offset within a word of up to eight bytes, and
        // ten trailing ones vary how much plain text follows. An entry marked onlyAtEnd gets a
        // single pass with nothing after it.
        for (size_t before = 0; before <= 9; ++before) {
            for (size_t after = 0; after <= (c.onlyAtEnd ? 0 : 9); ++after) {
                const std::string a(before, 'a'), z(after, 'z');
                Doc doc;
                ASSERT_EQ(KoJsonCreate(nullptr, &doc), 0u);
                ASSERT_EQ(KoJsonSetAttrString(doc.get(), "s", (a + c.text + z).c_str()), 0u);
                EXPECT_EQ(Write(doc.get()), "{\"s\":\"" + a + c.written + z + "\"}")
                    << testing::PrintToString(c.text) << " after " << before;
            }
        }
    }
    // Escapes that make a long text twice as long.
    std::string text, written;
    // Every seventh character, from the first, takes 4 bytes and is written as 12; the others take
    // 3 and are written as 6. The 62858 bytes of input thus become 137148, so the room needed
    // cannot be taken from the input's length.
    for (int i = 0; i < 20000; ++i) {
        text += i % 7 == 0 ? "\xf0\x9f\x98\x80" : "\xe4\xb8\xad";
        written += i % 7 == 0 ? "\\ud83d\\ude00" : "\\u4e2d";
    }
    Doc doc;
    ASSERT_EQ(KoJsonCreate(nullptr, &doc), 0u);
    ASSERT_EQ(KoJsonSetAttrString(doc.get(), "s", text.c_str()), 0u);
    EXPECT_EQ(Write(doc.get()), "{\"s\":\"" + written + "\"}");
}

TEST(HostJson, NumericMembersByType)
{
    Doc doc;
    ASSERT_EQ(KoJsonLoadFromMemory("{\"i\":-5,\"u\":4294967295,\"r\":1.5,\"b\":true,"
                                   "\"big\":9999999999,\"s\":\"5\"}",
                                   0, &doc),
              0u);
    // Each variable has the width its type code stands for in the calls below, since the result is
    // written through the pointer given: the code and the variable must be changed together.
    i32 i = 0;
    u32 u = 0;
    double r = 0;
    u8 b = 0;
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_INT, "i", &i), 0u);
    EXPECT_EQ(i, -5);
    // The reader keeps every number below 2^63 as a signed one.
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_UINT, "u", &u), KO_R_INVALID_ARG);
    // 4294967295 is above 2147483647, the largest i32, so this member is refused as either integer
    // type.
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_INT, "u", &i), KO_R_INVALID_ARG);
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_REAL, "r", &r), 0u);
    EXPECT_EQ(r, 1.5);
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_BOOL, "b", &b), 0u);
    EXPECT_EQ(b, 1);
    // Another JSON type, a number that does not fit, a missing member.
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_UINT, "i", &u), KO_R_INVALID_ARG);
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_INT, "big", &i), KO_R_INVALID_ARG);
    // A string of digits is not converted to a number.
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_INT, "s", &i), KO_R_INVALID_ARG);
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), KO_JSON_INT, "absent", &i), KO_R_INVALID_ARG);
    EXPECT_EQ(KoJsonGetAttrNumeric(doc.get(), 4, "s", &i), KO_R_INVALID_ARG);
}

TEST(HostLogText, PinsDataAndPayloadsOnlyAsLengths)
{
    const std::string shown = ko::host::RedactedForLog(
        "{\"Type\":\"koKeyChangePin\",\"TabID\":\"3\",\"KeySn\":\"K1\",\"PinType\":\"1\","
        "\"Pin\":\"secret1\",\"NewPin\":\"secret22\",\"SoPin\":\"secret333\","
        "\"OldPin\":\"secret4444\",\"InputMsg\":\"cGxhaW4=\",\"EncPriKey\":\"a2V5\","
        "\"Odd\":5}");
    // Searches for the bare values, so a secret is caught under whatever member or wording it
    // might appear.
    for (const char *secret :
         {"secret1", "secret22", "secret333", "secret4444", "cGxhaW4=", "a2V5"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    // The lengths count the text as it stands in the request: InputMsg gives 8, its Base64
    // characters, not the 5 bytes they decode to. A value that is not a string is left out even
    // under an unknown name.
    for (const char *kept :
         {"Type=koKeyChangePin", "TabID=3", "KeySn=K1", "PinType=1", "Pin=(7 characters)",
          "NewPin=(8 characters)", "SoPin=(9 characters)", "OldPin=(10 characters)",
          "InputMsg=(8 characters)", "Odd=(not a string)"})
        EXPECT_NE(shown.find(kept), std::string::npos) << kept << " not in " << shown;

    // In a result the code and the dashes stay readable, and only what follows them is replaced by
    // its length, here 16 characters. A result that is a code alone, as in the next check, is
    // shown whole.
    const std::string reply =
        ko::host::RedactedForLog("{\"StringResult\":\"00000000---cGxhaW4gdGV4dA==\",\"TabID\":\"\","
                                 "\"Type\":\"koKeyAsymDec\"}");
    EXPECT_EQ(reply.find("cGxhaW4gdGV4dA=="), std::string::npos) << reply;
    EXPECT_NE(reply.find("StringResult=00000000---(16 characters)"), std::string::npos) << reply;
    EXPECT_NE(
        ko::host::RedactedForLog("{\"StringResult\":\"E0600008\"}").find("StringResult=E0600008"),
        std::string::npos);
    // With no members to tell apart, none of the text is shown, only its size in bytes.
    EXPECT_EQ(ko::host::RedactedForLog("Pin=1234"), "(8 bytes, not JSON)");
}

} // namespace
