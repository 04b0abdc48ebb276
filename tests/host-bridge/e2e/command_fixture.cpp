/*
 * Sends commands one at a time to the bridge on a simulated key and checks afterwards that no
 * secret reached the logs. SetUp plugs the key kind of the test parameter; Run builds the request
 * text, passes it to the bridge and reduces the reply to its result string. Secrets registered on
 * the way collect in secrets_, and TearDown scans the log files for them.
 */
#include "command_fixture.h"

#include <openssl/evp.h>

namespace bridgetest {

std::string Request(const std::string &type, const Members &members)
{
    std::string text = "{\"Type\":\"" + type + "\",\"TabID\":\"1\"";
    for (const auto &[name, value] : members)
        text += ",\"" + name + "\":\"" + value + "\"";
    return text + "}";
}

std::string ResultOf(const std::string &reply)
{
    KoJsonHandle doc = nullptr;
    if (KoJsonLoadFromMemory(reply.c_str(), static_cast<u32>(reply.size()), &doc) != 0)
        return reply;
    const char *result = nullptr;
    // Copied into a std::string before KoJsonFree, so that nothing returned depends on memory of
    // doc.
    const std::string out =
        KoJsonGetAttrString(doc, "StringResult", &result) == 0 ? std::string(result) : reply;
    KoJsonFree(&doc);
    return out;
}

std::string Base64(const Bytes &data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Bytes FromBase64(const std::string &text)
{
    Bytes out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    // EVP_DecodeBlock counts each '=' as a zero byte: "QQ==" decodes to 3 bytes, and taking off 2
    // pads leaves 1.
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

void CommandSim::SetUp()
{
    BridgeSim::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only.
    if (HasFatalFailure())
        return;
    serial = Plug(GetParam());
    Bind();
    slot = SlotOf(serial);
    ASSERT_NE(slot, 0u);
    ASSERT_TRUE(bridge.Loaded());
    Secret("user PIN", kUserPin);
}

void CommandSim::TearDown()
{
    bridge.Release();
    if (bound_)
        Unbind();
    // What this process logged lies in its own runtime directory.
    const char *dir = getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(dir, nullptr);
    const std::vector<std::string> files = systest::logscan::LogFiles(dir);
    // With no files the scan below would pass without having looked at anything.
    EXPECT_FALSE(files.empty()) << "no log to look at in " << dir;
    std::vector<systest::logscan::Hit> hits;
    for (const std::string &f : files)
        EXPECT_TRUE(systest::logscan::ScanFile(f, secrets_, &hits)) << f;
    for (const auto &h : hits)
        ADD_FAILURE() << "secret in the log: " << systest::logscan::Describe(h);
    BridgeSim::TearDown();
}

std::string CommandSim::Run(const std::string &type, const Members &members)
{
    return ResultOf(bridge.Reply(Request(type, members)));
}

std::string KindName(const ::testing::TestParamInfo<KeyKind> &info) { return info.param.name; }

} // namespace bridgetest
