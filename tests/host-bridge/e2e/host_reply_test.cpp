// Request text in, exact reply text out, through the deliverable as the
// gateway loads it, bound to the installed libKoTokenCore with a key plugged.
#include <fstream>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

class HostReply : public BridgeSim {
protected:
    void SetUp() override
    {
        BridgeSim::SetUp();
        if (HasFatalFailure())
            return;
        serial = Plug(kFat);
        ASSERT_TRUE(bridge.Loaded());
    }
    void TearDown() override
    {
        bridge.Release();
        BridgeSim::TearDown();
    }
    std::string serial;
    Deliverable bridge;
};

TEST_F(HostReply, FailureRowsAndEchoes)
{
    const struct {
        std::string request, reply;
    } rows[] = {
        // Not JSON, not an object, no "Type": nothing is read.
        {"", R"({"StringResult":"E0600007","TabID":"","Type":""})"},
        {"{\"Type\":", R"({"StringResult":"E0600007","TabID":"","Type":""})"},
        {"[\"koKeyNew\"]", R"({"StringResult":"E0600007","TabID":"","Type":""})"},
        {R"({"TabID":"4"})", R"({"StringResult":"E0600007","TabID":"","Type":""})"},
        {R"({"Type":5,"TabID":"4"})", R"({"StringResult":"E0600007","TabID":"","Type":""})"},
        // Unknown commands, matched exactly.
        {R"({"Type":"koNoSuchCommand","TabID":"4"})",
         R"({"StringResult":"E0600008","TabID":"","Type":"koNoSuchCommand"})"},
        {R"({"Type":"KOKEYENUM","TabID":"4"})",
         R"({"StringResult":"E0600008","TabID":"","Type":"KOKEYENUM"})"},
        // The quit command does not read "TabID" and changes nothing.
        {R"({"Type":"koNativeHostQuit","TabID":"9"})",
         R"({"StringResult":"00000001","TabID":"","Type":"koNativeHostQuit"})"},
        // Echoes: the member right after the marker; "TabID" echoed or left out.
        {R"({"Type":"koKeyNew","TabID":"7","KeySn":"K-1"})",
         R"({"StringResult":"00000000---K-1","TabID":"7","Type":"koKeyNew"})"},
        {R"({"Type":"koKeyNew","KeySn":"K-1"})",
         R"({"StringResult":"00000000---K-1","Type":"koKeyNew"})"},
        {R"({"Type":"koLongDataTrans","TabID":"","InputMsg":""})",
         R"({"StringResult":"00000000---","TabID":"","Type":"koLongDataTrans"})"},
        {R"(/* with a comment */ {"Type":"koLongDataTrans","InputMsg":"a\"b"})",
         R"({"StringResult":"00000000---a\"b","Type":"koLongDataTrans"})"},
        // A missing member, a member that is not a string.
        {R"({"Type":"koKeyNew","TabID":"7"})",
         R"({"StringResult":"E0600007","TabID":"7","Type":"koKeyNew"})"},
        {R"({"Type":"koKeyNew","TabID":"7","KeySn":12})",
         R"({"StringResult":"E0600007","TabID":"7","Type":"koKeyNew"})"},
        // Key commands: no certificate dialog exists; no key has that serial.
        {R"({"Type":"koKeySelectCertByDlg"})",
         R"({"StringResult":"E060800B","Type":"koKeySelectCertByDlg"})"},
        {R"({"Type":"koKeyVerifyPin","TabID":"2","KeySn":"x","PinType":"1","Pin":"1"})",
         R"({"StringResult":"E0600008","TabID":"2","Type":"koKeyVerifyPin"})"},
        // "koReadFile": an empty name; no directory is served by default.
        {R"({"Type":"koReadFile","TabID":"1","FileName":""})",
         R"({"StringResult":"E0600007","TabID":"1","Type":"koReadFile"})"},
        {R"({"Type":"koReadFile","TabID":"1"})",
         R"({"StringResult":"E0600007","TabID":"1","Type":"koReadFile"})"},
        {R"({"Type":"koReadFile","TabID":"1","FileName":"/etc/hostname"})",
         R"({"StringResult":"E0600015","TabID":"1","Type":"koReadFile"})"},
        // Texts the writer escapes.
        {R"({"Type":"koKeyNew","TabID":"\u4e2d\n","KeySn":"\u00e9"})",
         R"({"StringResult":"00000000---\u00e9","TabID":"\u4e2d\n","Type":"koKeyNew"})"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(bridge.Reply(r.request), r.reply) << r.request;
}

// A "TabID" that is no string is no "TabID": the command runs and the reply
// leaves the member out, as for a request without one.
TEST_F(HostReply, TabIdThatIsNoStringIsLeftOut)
{
    for (const char *tabId :
         {"7", "-1", "1.5", "null", "true", "false", "{}", "{\"a\":\"b\"}", "[]", "[\"7\"]"}) {
        EXPECT_EQ(bridge.Reply(std::string(R"({"Type":"koKeyNew","TabID":)") + tabId +
                               R"(,"KeySn":"K"})"),
                  R"({"StringResult":"00000000---K","Type":"koKeyNew"})")
            << tabId;
        // A command that fails says so without the member all the same.
        EXPECT_EQ(bridge.Reply(std::string(R"({"Type":"koKeyNew","TabID":)") + tabId + "}"),
                  R"({"StringResult":"E0600007","Type":"koKeyNew"})")
            << tabId;
    }
    // A command that asks the key: the key's list, as without "TabID".
    const std::string listed = bridge.Reply(R"({"Type":"koKeyEnum"})");
    ASSERT_EQ(listed.rfind(R"({"StringResult":"00000000---)", 0), 0u) << listed;
    ASSERT_NE(listed, R"({"StringResult":"00000000---","Type":"koKeyEnum"})"); // the key is there
    EXPECT_EQ(bridge.Reply(R"({"Type":"koKeyEnum","TabID":5})"), listed);
}

TEST_F(HostReply, SizesOfTheReply)
{
    u32 size = 0;
    EXPECT_EQ(bridge.Reply("", &size), R"({"StringResult":"E0600007","TabID":"","Type":""})");
    EXPECT_EQ(size, 49u);
    // A long "Type" or "TabID" gets its whole reply.
    const std::string type(300, 'T'), tab(5000, '9');
    EXPECT_EQ(bridge.Reply("{\"Type\":\"" + type + "\"}", &size),
              "{\"StringResult\":\"E0600008\",\"TabID\":\"\",\"Type\":\"" + type + "\"}");
    EXPECT_EQ(size, 40u + 8 + 300 + 1);
    EXPECT_EQ(bridge.Reply("{\"Type\":\"koKeyNew\",\"KeySn\":\"K\",\"TabID\":\"" + tab + "\"}"),
              "{\"StringResult\":\"00000000---K\",\"TabID\":\"" + tab +
                  "\",\"Type\":\"koKeyNew\"}");
}

// Bad input of every kind gets its failure code and nothing else; the
// process goes on serving.
TEST_F(HostReply, BadInputLeavesTheHostServing)
{
    const std::string mebibyte(1 << 20, 'x');
    const struct {
        std::string what, request, result;
    } rows[] = {
        {"a mebibyte that is no JSON", mebibyte, "E0600007"},
        {"a mebibyte of nesting", std::string(1 << 20, '['), "E0600007"},
        {"nesting closed", std::string(5000, '[') + std::string(5000, ']'), "E0600007"},
        {"a mebibyte member", R"({"Type":"koKeyNew","KeySn":)" + mebibyte + "}", "E0600007"},
        {"bytes that are not UTF-8", "{\"Type\":\"\xFF\xFE\"}", "E0600008"},
        {"a NUL inside", std::string("{\"Type\":\"koKeyNew\"\0,\"KeySn\":\"K\"}", 33), "E0600007"},
        {"a mebibyte name", "{\"Type\":\"" + mebibyte + "\"}", "E0600008"},
    };
    for (const auto &r : rows) {
        const std::string reply = bridge.Reply(r.request);
        EXPECT_NE(reply.find("\"StringResult\":\"" + r.result + "\""), std::string::npos)
            << r.what << ": " << reply.substr(0, 200);
        EXPECT_EQ(bridge.Reply(R"({"Type":"koKeyNew","TabID":"1","KeySn":"ok"})"),
                  R"({"StringResult":"00000000---ok","TabID":"1","Type":"koKeyNew"})")
            << "after " << r.what;
    }
}

TEST_F(HostReply, LongDataRoundTrip)
{
    for (size_t n : {size_t(64), size_t(64) << 10, size_t(1) << 20}) {
        std::string data(n, 'A');
        for (size_t i = 0; i < n; i += 97)
            data[i] = static_cast<char>('a' + i % 26);
        const std::string reply =
            bridge.Reply(R"({"Type":"koLongDataTrans","TabID":"L","InputMsg":")" + data + "\"}");
        EXPECT_EQ(reply, R"({"StringResult":"00000000---)" + data +
                             R"(","TabID":"L","Type":"koLongDataTrans"})")
            << n;
    }
}

} // namespace
} // namespace bridgetest
