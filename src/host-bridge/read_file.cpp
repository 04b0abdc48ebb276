/* "koReadFile" serves a web page local files: only regular files whose real
 * path lies in a directory the product lists, so that a page cannot read the
 * user's other files. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_internal.h"
#include "ko/base64.h"
#include "ko/cfg_store.h"
#include "ko/runtime.h"

namespace ko::host {

namespace {

/* Closes a descriptor on every path. */
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

/* The configuration text of the listed directories ("" when unreadable). */
std::string ConfiguredList()
{
    KoCfgUse *store = nullptr;
    const u32 length = static_cast<u32>(g_pu1ConfigProjStd[0]) << 24 |
                       static_cast<u32>(g_pu1ConfigProjStd[1]) << 16 |
                       static_cast<u32>(g_pu1ConfigProjStd[2]) << 8 | g_pu1ConfigProjStd[3];
    if (KoCfgInit(g_pu1ConfigProjStd + 4, length, &store) != KO_R_OK)
        return std::string();
    char text[2048] = {0};
    u32 size = sizeof text;
    const u32 rv = KoCfgGetString(store, KO_CFG_ID_READ_FILE_DIRS, text, &size);
    KoCfgRelease(store);
    return rv == KO_R_OK ? std::string(text) : std::string();
}

/* The path a descriptor stands for now, links resolved. */
bool RealPathOf(int fd, std::string &path)
{
    char link[64], target[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, PATH_MAX);
    if (n <= 0)
        return false;
    path.assign(target, static_cast<size_t>(n));
    return path[0] == '/';
}

} // namespace

ReadFileDirs::ReadFileDirs(const char *pszList)
{
    const std::string list = pszList ? pszList : "";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(start, end - start);
        char real[PATH_MAX];
        struct stat st;
        if (!entry.empty() && entry[0] == '/' && realpath(entry.c_str(), real) &&
            stat(real, &st) == 0 && S_ISDIR(st.st_mode))
            dirs_.emplace_back(real);
        start = end + 1;
    }
}

const ReadFileDirs &ReadFileDirs::Configured()
{
    static const ReadFileDirs dirs(ConfiguredList().c_str());
    return dirs;
}

bool ReadFileDirs::Holds(const std::string &realPath) const
{
    for (const std::string &dir : dirs_) {
        if (dir == "/")
            return true;
        if (realPath.size() > dir.size() && realPath.compare(0, dir.size(), dir) == 0 &&
            realPath[dir.size()] == '/')
            return true;
    }
    return false;
}

u32 ReadFileDirs::Read(const char *pszPath, std::vector<u8> &content) const
{
    content.clear();
    if (dirs_.empty()) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "koReadFile: no directory is served");
        return KO_FAIL(KO_R_OPEN_FAILED);
    }
    // Opened first and judged by what was opened, so that a path changed
    // after the check cannot lead elsewhere; a FIFO does not block the open.
    const Fd fd(open(pszPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return KO_FAIL(KO_R_OPEN_FAILED);
    struct stat st;
    std::string real;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !RealPathOf(fd.get(), real) ||
        !Holds(real)) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "koReadFile: %s is not served", pszPath);
        return KO_FAIL(KO_R_OPEN_FAILED);
    }
    if (st.st_size >= 0xFFFFFFFFll)
        return KO_FAIL(KO_R_NO_MEMORY);
    content.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    content.resize(got); // a file that shrank meanwhile gives what it holds
    return KO_R_OK;
}

u32 ReadFileBase64(const ReadFileDirs &dirs, const char *pszFileName, std::string &base64)
{
    std::vector<u8> content;
    KO_TRY(dirs.Read(pszFileName, content));
    size_t skip = 0;
    if (content.size() >= 3 && content[0] == 0xEF && content[1] == 0xBB && content[2] == 0xBF)
        skip = 3;
    else if (content.size() >= 2 && content[0] == 0xFE && content[1] == 0xFF)
        skip = 2;
    const size_t length = content.size() - skip;
    base64.assign((length + 2) / 3 * 4 + 1, '\0');
    KoBase64Encode(content.data() + skip, static_cast<u32>(length), &base64[0],
                   static_cast<u32>(base64.size()));
    base64.resize(strlen(base64.c_str()));
    return KO_R_OK;
}

} // namespace ko::host
