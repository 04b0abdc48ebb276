// What the runtime reads about other processes: the text of a
// /proc/<pid>/stat file, whose program name another process chooses
// (parentheses, spaces and digits among it), and the names in the
// directories that hold registry records (/dev/shm is open to every user).
// Input: byte 0 picks which; the rest is the text. Neither parser may read
// beyond the text; a start time is only given for a state of a process
// that runs, and a record's process id only for a name that ends in it.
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
        if (KoIpcParseProcStat(text, &start)) {
            const char *close = strrchr(text, ')');
            // The start time is given, whatever the variable held before.
            if (!close || close[2] == 'Z' || close[2] == 'X' || !KoIpcParseProcStat(text, &again) ||
                again != start)
                abort();
        }
    } else {
        const pid_t pid = KoIpcRecordNamePid(text);
        if (pid < 0)
            abort();
        if (pid > 0) {
            const std::string name(text);
            const std::string tail = "." + std::to_string(pid);
            // "ko..<pid>" too: a program whose name could not be read.
            if (name.compare(0, 3, "ko.") != 0 || name.size() < tail.size() + 3 ||
                name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
                abort();
        }
    }
    free(text);
    return 0;
}
