// The commands of the key families through the deliverable, on a FAT or a
// GM key: requests built from members, the result string read back, and a
// scan of this process's log ring and daily files for every secret the test
// handed in (PINs, plain texts) when it ends.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge_fixture.h"
#include "log_scan.h"

namespace bridgetest {

using Members = std::vector<std::pair<std::string, std::string>>;

// The request text of a command with string members (no member needs
// escaping: names, numbers, DNs and Base64).
std::string Request(const std::string &type, const Members &members);
// The "StringResult" of a reply, or the reply itself when it has none.
std::string ResultOf(const std::string &reply);
// "00000000---" and a payload.
inline std::string Succeeded(const std::string &payload = "") { return "00000000---" + payload; }

std::string Base64(const Bytes &data);
Bytes FromBase64(const std::string &text);
inline Bytes B(const std::string &text) { return Bytes(text.begin(), text.end()); }

class CommandSim : public BridgeSim, public ::testing::WithParamInterface<KeyKind> {
protected:
    void SetUp() override;
    void TearDown() override;

    bool Fat() const { return std::string(GetParam().plug) == kFat.plug; }
    // The result string of one command.
    std::string Run(const std::string &type, const Members &members = {});
    // A secret the log must never show.
    void Secret(const std::string &what, const Bytes &value) { secrets_.push_back({what, value}); }
    void Secret(const std::string &what, const std::string &text) { Secret(what, B(text)); }

    std::string serial;
    u32 slot = 0;
    Deliverable bridge;

private:
    std::vector<systest::logscan::Secret> secrets_;
};

std::string KindName(const ::testing::TestParamInfo<KeyKind> &info);

} // namespace bridgetest
