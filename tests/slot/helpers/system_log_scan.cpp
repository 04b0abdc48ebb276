// The system suite's log directory, before and after the suite:
//
//   system_log_scan reset <dir>   empties the directory, makes it private
//                                 (the runtime directory of the suite's
//                                 processes, where their logs go) and puts
//                                 a fresh log ring in it, so that the
//                                 suite's processes that log to a ring use
//                                 this one rather than a ring of the user's
//                                 that other programs share
//   system_log_scan scan <dir>    looks for every secret the suite used in the
//                                 log ring and the daily files there: the
//                                 product's default PINs and device key, the
//                                 simulated keys' initial PINs and keys, and
//                                 the secrets list the tests appended to
//
// The scan prints each hit as file, offset and what the secret was, and
// exits 1 when there is any; it never prints a secret.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "../../common/log_ring_setup.h"
#include "log_scan.h"
#include "test_model.h"

namespace {

using systest::logscan::Bytes;
using systest::logscan::Secret;

Bytes Text(const char *s) { return Bytes(s, s + strlen(s)); }

Bytes Hex(const char *s)
{
    Bytes out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2)
        out.push_back((uint8_t)std::stoul(std::string(s + i, 2), nullptr, 16));
    return out;
}

// The secrets every test of the suite may use without writing them down.
std::vector<Secret> KnownSecrets()
{
    std::vector<Secret> out = {
        {"initial user PIN of the simulated keys", Text("12345678")},
        {"initial device key of the simulated vendor key", Hex("404142434445464748494A4B4C4D4E4F")},
        {"device authentication key of the simulated GM key", Text("1234567812345678")},
        {"the suite's changed user PIN", Text("24681357")},
        {"the suite's wrong PIN", Text("11111111")},
    };
    slottest::InstallPlatform(0x5C000000u, PlatformFatTokenOpsInit, PlatformGMTokenOpsInit);
    BlkPlatCfgTag *plat = nullptr;
    if (GetPlatCfg(&plat) != 0 || !plat)
        return out;
    const struct {
        const char *what;
        const u8 *value;
        u32 len;
    } product[] = {
        {"product default user PIN", plat->u1DefUserPin, plat->u4DefUserPinLen},
        {"product default administrator PIN", plat->u1DefSoPin, plat->u4DefSoPinLen},
        {"product default device key", plat->u1DefKey, plat->u4DefKeyLen},
        {"product default user PIN record", plat->u1DefUserPinTlv, plat->u4DefUserPinTlvLen},
    };
    for (const auto &p : product)
        if (p.len > 0 && p.len <= 64)
            out.push_back({p.what, Bytes(p.value, p.value + p.len)});
    return out;
}

int Reset(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (mkdir(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), 0700) != 0) {
        fprintf(stderr, "cannot make %s\n", dir.c_str());
        return 2;
    }
    if (!kotest::MakeLogRing(dir)) {
        fprintf(stderr, "cannot make the log ring in %s\n", dir.c_str());
        return 2;
    }
    return 0;
}

int Scan(const std::string &dir)
{
    std::vector<Secret> secrets = KnownSecrets();
    const std::vector<Secret> listed =
        systest::logscan::ReadSecrets(dir + "/" + systest::logscan::kSecretsFile);
    secrets.insert(secrets.end(), listed.begin(), listed.end());
    const std::vector<std::string> files = systest::logscan::LogFiles(dir);
    // Without any log there would be nothing to prove.
    if (files.empty()) {
        fprintf(stderr, "no log ring or daily log file in %s\n", dir.c_str());
        return 2;
    }
    std::vector<systest::logscan::Hit> hits;
    for (const std::string &f : files) {
        if (!systest::logscan::ScanFile(f, secrets, &hits)) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 2;
        }
    }
    for (const auto &h : hits)
        printf("secret in the log: %s\n", systest::logscan::Describe(h).c_str());
    printf("%zu secrets (%zu from the tests) looked for in %zu log files: %zu found\n",
           secrets.size(), listed.size(), files.size(), hits.size());
    return hits.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s reset|scan <directory>\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    if (what == "reset")
        return Reset(argv[2]);
    if (what == "scan")
        return Scan(argv[2]);
    fprintf(stderr, "unknown step %s\n", argv[1]);
    return 2;
}
