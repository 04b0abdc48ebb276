// The prompt server's watch on its X connection: it ends when the
// connection hangs up, goes on over a signal, and gives up (instead of
// spinning) when poll fails for good.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "display_watch.h"

namespace {

// What the scripted poll answers, call by call: a result, its errno, and
// the events of the one descriptor. Past the script it answers a hang-up,
// so that a watch that wrongly polls on still returns, with its calls
// counted.
struct PollAnswer {
    int result;
    int error;
    short revents;
};
std::vector<PollAnswer> g_watchScript;
size_t g_watchCalls = 0;

int ScriptedPoll(pollfd *fds, nfds_t, int)
{
    const PollAnswer a = g_watchCalls < g_watchScript.size() ? g_watchScript[g_watchCalls]
                                                             : PollAnswer{1, 0, POLLHUP};
    ++g_watchCalls;
    fds[0].revents = a.revents;
    errno = a.error;
    return a.result;
}

TEST(DisplayWatch, EndsOnHangUpRetriesSignalsGivesUpOnFailure)
{
    using End = DisplayWatchEnd;
    struct Case {
        const char *name;
        std::vector<PollAnswer> script;
        End end;
        size_t calls;
    } cases[] = {
        {"peer closed", {{1, 0, POLLRDHUP}}, End::Gone, 1},
        {"hang-up", {{1, 0, POLLHUP}}, End::Gone, 1},
        {"error", {{1, 0, POLLERR}}, End::Gone, 1},
        {"closed descriptor", {{1, 0, POLLNVAL}}, End::Gone, 1},
        {"signals, then hang-up", {{-1, EINTR, 0}, {-1, EINTR, 0}, {1, 0, POLLHUP}}, End::Gone, 3},
        {"no memory", {{-1, ENOMEM, 0}}, End::Unwatched, 1},
        {"bad argument", {{-1, EINVAL, 0}}, End::Unwatched, 1},
        {"signal, then failure", {{-1, EINTR, 0}, {-1, ENOMEM, 0}}, End::Unwatched, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_watchScript = c.script;
        g_watchCalls = 0;
        EXPECT_EQ(WatchDisplay(3, ScriptedPoll), c.end);
        EXPECT_EQ(g_watchCalls, c.calls);
    }
}

// With the system's poll: a connection whose other end closes, and none at
// all (which poll would ignore for ever), end the watch at once.
TEST(DisplayWatch, RealConnectionsEndTheWatchAtOnce)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(WatchDisplay(pair[0]), DisplayWatchEnd::Gone);
    close(pair[0]);
    EXPECT_EQ(WatchDisplay(-1), DisplayWatchEnd::Unwatched);
}

} // namespace
