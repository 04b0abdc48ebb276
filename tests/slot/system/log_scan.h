// The system suite's log scan: every secret the suite used, looked for in
// the log ring and the daily log files of the suite's own log directory, in
// its raw form and as hexadecimal text in either case. A hit names the
// file, the offset and what the secret was, never the secret itself.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>

namespace systest {
namespace logscan {

using Bytes = std::vector<uint8_t>;

struct Secret {
    std::string what;
    Bytes value;
};

struct Hit {
    std::string file;
    uint64_t offset;
    std::string what, form;
};

// What the suite's log directory holds besides the logs.
constexpr const char *kSecretsFile = "secrets";

// Lines "<what> <hex>", as the tests append them; malformed lines are skipped.
inline std::vector<Secret> ReadSecrets(const std::string &path)
{
    std::vector<Secret> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.rfind(' ');
        if (space == std::string::npos)
            continue;
        const std::string hex = line.substr(space + 1);
        if (hex.empty() || hex.size() % 2)
            continue;
        Secret s{line.substr(0, space), {}};
        for (size_t i = 0; i < hex.size(); i += 2)
            s.value.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
        out.push_back(std::move(s));
    }
    return out;
}

struct Pattern {
    Bytes bytes;
    size_t secret;
    const char *form;
};

// Raw (for a PIN that is its ASCII text), raw with its letters in upper or
// lower case (a text a log shows changed in case), and hexadecimal in both
// cases. Raw values under four bytes would match anywhere and are left to
// their hexadecimal forms.
inline std::vector<Pattern> Forms(const std::vector<Secret> &secrets)
{
    std::vector<Pattern> out;
    for (size_t i = 0; i < secrets.size(); ++i) {
        const Bytes &v = secrets[i].value;
        if (v.size() >= 4) {
            out.push_back({v, i, "raw"});
            Bytes upper = v, lower = v;
            for (uint8_t &b : upper)
                b = (b >= 'a' && b <= 'z') ? (uint8_t)(b - 32) : b;
            for (uint8_t &b : lower)
                b = (b >= 'A' && b <= 'Z') ? (uint8_t)(b + 32) : b;
            if (upper != v)
                out.push_back({upper, i, "raw upper"});
            if (lower != v && lower != upper)
                out.push_back({lower, i, "raw lower"});
        }
        for (const char *digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
            Bytes hex;
            for (uint8_t b : v) {
                hex.push_back((uint8_t)digits[b >> 4]);
                hex.push_back((uint8_t)digits[b & 15]);
            }
            // Digits alone read the same in both cases: the second form then
            // repeats the first (and a short secret has no raw form before).
            const bool repeat =
                digits[10] == 'a' && out.back().secret == i && out.back().bytes == hex;
            if (!repeat)
                out.push_back({hex, i, digits[10] == 'A' ? "hex upper" : "hex lower"});
        }
    }
    return out;
}

// One pass over a file: positions are tried against the patterns sharing
// their first four bytes, and runs of zero bytes (most of every record and
// of the ring) are stepped over.
inline bool ScanFile(const std::string &path, const std::vector<Secret> &secrets,
                     std::vector<Hit> *hits)
{
    const std::vector<Pattern> patterns = Forms(secrets);
    std::unordered_map<uint32_t, std::vector<size_t>> byPrefix;
    for (size_t i = 0; i < patterns.size(); ++i) {
        const Bytes &b = patterns[i].bytes;
        if (b.size() < 4)
            continue;
        uint32_t key;
        memcpy(&key, b.data(), 4);
        byPrefix[key].push_back(i);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    const size_t size = (size_t)st.st_size;
    if (size == 0) {
        close(fd);
        return true;
    }
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(map);
    auto matches = [&](size_t at, const Pattern &pt) {
        return at + pt.bytes.size() <= size &&
               memcmp(p + at, pt.bytes.data(), pt.bytes.size()) == 0;
    };
    for (size_t at = 0; at < size; ++at) {
        if (p[at] == 0 || at + 4 > size)
            continue;
        uint32_t key;
        memcpy(&key, p + at, 4);
        const auto found = byPrefix.find(key);
        if (found == byPrefix.end())
            continue;
        for (size_t i : found->second)
            if (matches(at, patterns[i]))
                hits->push_back({path, at, secrets[patterns[i].secret].what, patterns[i].form});
    }
    munmap(map, size);
    return true;
}

// The log files of a directory and of the directories in it (the runtime
// directories of single processes): the ring ("KoShmLog-...") and the daily
// files ("KoLog-....dat"), each file once however many links it has.
inline std::vector<std::string> LogFiles(const std::string &dir)
{
    std::vector<std::string> out;
    std::vector<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> dirs{dir};
    for (size_t i = 0; i < dirs.size(); ++i) {
        DIR *d = opendir(dirs[i].c_str());
        if (!d)
            continue;
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name, path = dirs[i] + "/" + name;
            struct stat st;
            if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (i == 0)
                    dirs.push_back(path);
                continue;
            }
            if (!S_ISREG(st.st_mode) ||
                (name.rfind("KoShmLog-", 0) != 0 && name.rfind("KoLog-", 0) != 0))
                continue;
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            bool again = false;
            for (const auto &s : seen)
                again = again || s == id;
            if (again)
                continue;
            seen.push_back(id);
            out.push_back(path);
        }
        closedir(d);
    }
    return out;
}

inline std::string Describe(const Hit &h)
{
    return h.file + " at offset " + std::to_string(h.offset) + ": " + h.what + " (" + h.form + ")";
}

} // namespace logscan
} // namespace systest
