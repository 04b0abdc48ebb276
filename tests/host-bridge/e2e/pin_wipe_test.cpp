// A PIN set, verified and changed back through the deliverable on a FAT and
// a GM key: afterwards this process holds no copy of it anywhere. The host,
// the slot service and the key's driver (libKoTokenCore) all run in it, as
// in the gateway; the simulated key's own process is the card.
#include "command_fixture.h"
#include "secret_request.h"

namespace bridgetest {
namespace {

using secrettest::ReplyOf;
using secrettest::SecretRequest;

static constexpr secrettest::MaskedSecret<17> kPin("Pw9=wipe-6d3c-M4");

class PinWipe : public CommandSim {
protected:
    void SetUp() override
    {
        CommandSim::SetUp();
        if (HasFatalFailure())
            return;
        KeyWindows(); // a FAT key opens a window while it changes a PIN
    }
    // The result string of a PIN command whose members are made by fill.
    template <class Fill>
    bool Succeeds(const char *type, Fill fill)
    {
        const std::string head = std::string("{\"Type\":\"") + type + "\",\"KeySn\":\"" + serial +
                                 "\",\"PinType\":\"1\",";
        SecretRequest request;
        request.Text(head.c_str());
        fill(request);
        request.Text("}");
        const secrettest::Host host{
            bridge.Get<u32 (*)(const char *, u32, u32 *)>("KoStdDataStreamIn"),
            bridge.Get<u32 (*)(void *, u32)>("KoStdDataStreamOut")};
        const ReplyOf reply(request, true, host);
        return reply.Has("\"StringResult\":\"00000000---\"");
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, PinWipe, ::testing::Values(kFat, kGm), KindName);

TEST_P(PinWipe, PinSetVerifiedAndChangedBackLeavesNoCopy)
{
    const std::string userPin = "\"Pin\":\"" + kUserPin + "\"";
    EXPECT_TRUE(Succeeds("koKeyChangePin", [&](SecretRequest &r) {
        r.Text(userPin.c_str()).Text(",\"NewPin\":\"").Secret(kPin).Text("\"");
    }));
    EXPECT_TRUE(Succeeds("koKeyVerifyPin",
                         [](SecretRequest &r) { r.Text("\"Pin\":\"").Secret(kPin).Text("\""); }));
    EXPECT_TRUE(Succeeds("koKeyChangePin", [&](SecretRequest &r) {
        r.Text("\"Pin\":\"")
            .Secret(kPin)
            .Text("\",\"NewPin\":\"")
            .Text(kUserPin.c_str())
            .Text("\"");
    }));
    EXPECT_NO_COPY(kPin);
}

} // namespace
} // namespace bridgetest
