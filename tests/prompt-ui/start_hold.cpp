// Preloaded into a program by a test: holds it before its main, as a busy
// machine holds a program that is still loading, until the test lets it go.
// The FIFO named by KO_TEST_START_HOLD is opened for reading (which waits for
// the test to open it for writing: the test so knows it is held) and read
// until the test writes a byte or closes it. What the program starts itself
// is not held.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void HoldUntilLetGo()
{
    const char *fifo = getenv("KO_TEST_START_HOLD");
    if (!fifo)
        return;
    const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    unsetenv("KO_TEST_START_HOLD");
    unsetenv("LD_PRELOAD");
    if (fd < 0)
        return;
    char byte = 0;
    while (read(fd, &byte, 1) < 0) {
    }
    close(fd);
}

} // namespace
