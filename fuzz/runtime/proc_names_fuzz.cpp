// What the runtime reads about other processes: the text of a
// /proc/<pid>/stat file, whose program name another process chooses
// (parentheses, spaces and digits among it), and the names in the
// directories that hold registry records (/dev/shm is open to every user).
// Input: byte 0 picks which; the rest is the text. Neither parser may read
// beyond the text; a start time is only given for a process that runs (a
// zombie only while other threads run), and a record's process id and pid
// namespace only for a name that ends in them.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../../src/runtime/ipc/ipc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // An exact-size copy, so that a read past its end is seen.
    const size_t length = strnlen(reinterpret_cast<const char *>(data + 1), size - 1);
    char *text = static_cast<char *>(malloc(length + 1));
    if (!text)
        return 0;
    memcpy(text, data + 1, length);
    text[length] = '\0';
    if (data[0] & 1) {
        u64 start = 0, again = ~0ull;
        const KoIpcProc said = KoIpcParseProcStat(text, &start);
        const char *close = strrchr(text, ')');
        const char state = close && close[1] == ' ' ? close[2] : '\0';
        if (said == KoIpcProc::Runs) {
            // The start time is given, whatever the variable held before.
            if (state == 'X' || state == 'x' || KoIpcParseProcStat(text, &again) != said ||
                again != start)
                abort();
        } else if (said == KoIpcProc::Ended) {
            if (state != 'Z' && state != 'X' && state != 'x')
                abort();
        }
    } else {
        pid_t pid = -1;
        u32 ns = 0;
        if (KoIpcParseRecordName(text, &pid, &ns)) {
            const std::string name(text);
            const std::string tail = "." + std::to_string(pid);
            const std::string nsTail = ".ns" + std::to_string(ns) + tail;
            // "ko..<pid>" too: a program whose name could not be read.
            if (pid <= 0 || name.compare(0, 3, "ko.") != 0 || name.size() < tail.size() + 3 ||
                name.compare(name.size() - tail.size(), tail.size(), tail) != 0 ||
                (ns != 0 &&
                 (name.size() < nsTail.size() + 3 ||
                  name.compare(name.size() - nsTail.size(), nsTail.size(), nsTail) != 0)))
                abort();
        }
    }
    free(text);
    return 0;
}
