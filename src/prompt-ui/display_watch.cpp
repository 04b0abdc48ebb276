#include "display_watch.h"

#include <errno.h>

#include "ko/runtime.h"

DisplayWatchEnd WatchDisplay(int fd, DisplayPollFn pollFn)
{
    if (fd < 0) { // poll would ignore it and wait for ever
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UI server display watch: no connection");
        return DisplayWatchEnd::Unwatched;
    }
    for (;;) {
        // Only the hang-up is asked for: what the connection brings is read
        // by the dialogs' loops.
        pollfd p = {fd, POLLRDHUP, 0};
        const int n = pollFn(&p, 1, -1);
        if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
            return DisplayWatchEnd::Gone;
        if (n < 0 && errno != EINTR) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "UI server display watch: poll failed, errno %d", errno);
            return DisplayWatchEnd::Unwatched;
        }
    }
}
