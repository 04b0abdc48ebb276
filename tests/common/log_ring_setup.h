// A log ring made ahead in a test's own runtime directory: the processes of
// the test that log to a ring then use this one rather than a ring of the
// user's that other programs share, so what they log can be scanned.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../../src/runtime/log/lockfree_queue.h"
#include "../../src/runtime/log/shm_logger.h"

namespace kotest {

// A ring laid out by the runtime's own queue, where the producers look first.
inline bool MakeLogRing(const std::string &dir)
{
    const std::string path = dir + KO_LOG_RING_NAME;
    const u32 length = CLockfreeArrayQueue::CalcBufferLen(KO_LOG_RING_SLOTS);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool made = fchmod(fd, 0600) == 0 && ftruncate(fd, length) == 0;
    void *map =
        made ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED)
        return false;
    CLockfreeArrayQueue queue;
    made = queue.Initialize(map, length, KO_LOG_RING_SLOTS, false, true);
    munmap(map, length);
    return made;
}

} // namespace kotest
