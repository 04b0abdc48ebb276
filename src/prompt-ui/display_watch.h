/* The prompt server's watch on its X connection between dialogs. */
#pragma once
#include <poll.h>

enum class DisplayWatchEnd {
    Gone,      /* the connection hung up: no dialog can be shown any more */
    Unwatched, /* the connection cannot be watched; nothing is known of it */
};

using DisplayPollFn = int (*)(pollfd *fds, nfds_t count, int timeoutMs);

/* Waits until the X connection on fd hangs up. A poll that fails for another
 * cause than a signal would fail again at once, so the watch gives up (after
 * logging it) instead of spinning; tests pass their own poll. */
DisplayWatchEnd WatchDisplay(int fd, DisplayPollFn pollFn = poll);
