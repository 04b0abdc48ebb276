// A GTK program of the product started where no display can be opened:
// without DISPLAY, and with a display that no X server answers. Each time
// it ends with the status of a lost display (so that a client's dialog
// fails as when the display went), says on standard error which display it
// could not open, as GTK's start did, and logs once that it could not open
// one, never that it lost one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "display_loss.h"
#include "log_ring_consumer.h"
#include "xvfb_display.h"

// Named: a unity build puts the test files that include this side by side.
namespace nodisplay {

inline std::string FileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// How many of the records hold the text.
inline int Lines(const std::vector<tagBlkLogItem> &records, const char *text)
{
    int n = 0;
    for (const tagBlkLogItem &r : records)
        n += strstr(r.szText, text) != nullptr;
    return n;
}

// program: the name it says on standard error; unopened: the line it logs.
// start() starts it on the DISPLAY of the environment, its standard error
// into errFile; exitStatus() gives the status it ended with (-1: it did not
// end). The ring keeps the records of every process.
inline void ExpectEndsWithoutADisplay(const std::string &program, const char *unopened,
                                      const std::string &errFile, kotest::RingConsumer &ring,
                                      const std::function<pid_t()> &start,
                                      const std::function<int(pid_t)> &exitStatus)
{
    kotest::UnansweredDisplay unanswered;
    ASSERT_FALSE(unanswered.Name().empty());
    const struct {
        const char *display; // null: DISPLAY unset
        std::string said;
    } cases[] = {
        {nullptr, program + ": no DISPLAY set\n"},
        {unanswered.Name().c_str(), program + ": cannot open display " + unanswered.Name() + "\n"},
    };
    const char *given = getenv("DISPLAY");
    const std::string display = given ? given : "";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        const pid_t pid = start();
        if (given)
            setenv("DISPLAY", display.c_str(), 1);
        else
            unsetenv("DISPLAY");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exitStatus(pid), kDisplayLostStatus);
        const std::string said = FileText(errFile);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        const std::vector<tagBlkLogItem> log = ring.Of(pid, unopened);
        EXPECT_EQ(Lines(log, unopened), 1);
        EXPECT_EQ(Lines(log, "lost its display"), 0);
    }
}

} // namespace nodisplay
