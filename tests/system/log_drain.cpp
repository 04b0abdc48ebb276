// The system suite's log viewer: attaches to the log ring of its runtime
// directory as its consumer and copies every record into a file of daily-log
// layout there ("KoLog-drained.dat": a zero header, then the records), so
// that the scan after the suite sees every record the processes wrote, not
// only those a full ring kept (without a consumer a full ring drops its
// oldest records; with one, writers wait for it).
//
//   log_drain          prints "ready" once attached; on SIGTERM copies what
//                      is left, prints how many records each subsystem of
//                      the sources wrote ("source <subsystem> <count>", from
//                      the records' source paths) and ends
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "ko/log_record.h"
#include "ko/log_viewer.h"
#include "ko/runtime.h"

namespace {

std::atomic<bool> g_stop{false};

void OnTerm(int) { g_stop = true; }

// "src/<subsystem>/..." of a record's source path ("other" when it is not
// under src/).
std::string Subsystem(const tagBlkLogItem &r)
{
    const std::string path(r.szSrcPath, strnlen(r.szSrcPath, sizeof r.szSrcPath));
    const size_t at = path.rfind("src/");
    if (at == std::string::npos)
        return "other";
    const size_t end = path.find('/', at + 4);
    return end == std::string::npos ? "other" : path.substr(at + 4, end - at - 4);
}

bool WriteAll(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    while (length) {
        const ssize_t n = write(fd, p, length);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main()
{
    const char *dir = getenv("XDG_RUNTIME_DIR");
    if (!dir) {
        fprintf(stderr, "no XDG_RUNTIME_DIR\n");
        return 2;
    }
    const std::string path = std::string(dir) + "/KoLog-drained.dat";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    static const char kHeader[4096] = {0};
    if (fd < 0 || !WriteAll(fd, kHeader, sizeof kHeader)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    if (KoLogViewerConnect() != 0) {
        fprintf(stderr, "cannot attach to the log ring\n");
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    std::vector<tagBlkLogItem> batch(256);
    std::map<std::string, unsigned long long> sources;
    // After the stop every writer has ended: what the ring still holds is
    // taken until it is empty.
    for (;;) {
        const bool last = g_stop;
        const u32 n = KoLogViewerGet(batch.data(), static_cast<u32>(batch.size()));
        if (n && !WriteAll(fd, batch.data(), n * sizeof(tagBlkLogItem))) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 2;
        }
        for (u32 i = 0; i < n; ++i)
            ++sources[Subsystem(batch[i])];
        if (!n && last)
            break;
        if (!n)
            usleep(2000); // nothing to take: the writers are between records
    }
    KoLogViewerDisconnect();
    close(fd);
    for (const auto &s : sources)
        printf("source %s %llu\n", s.first.c_str(), s.second);
    return 0;
}
