// The wall clock against the build's date: while it reads before that day, one line at
// start and then one an hour; once it is set, none.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "comm/wall_clock.h"
#include "test_hooks.h"

namespace
{

TEST(WallClock, TheBuildSaysItsDay)
{
    EXPECT_GT(wall_clock_build_epoch(), 1577836800LL) << "before 2020: the build gave no date";
    EXPECT_EQ(wall_clock_build_epoch() % 86400, 0);
}

TEST(WallClock, OneLineAtStartThenOneAnHourWhileTheClockReadsBeforeTheBuild)
{
    const LLONG built = wall_clock_build_epoch();
    const LLONG hour = WALL_CLOCK_REPEAT_MS;
    const struct {
        LLONG wall_s, now_ms;
        bool line;
    } steps[] = {
        {100, 5000, true},                   // start-up on a board that starts in 1970
        {110, 15000, false},                 // the main loop, 10 s later
        {3699, 5000 + hour - 1, false},      // not yet an hour
        {3700, 5000 + hour, true},           // an hour after the first line
        {built, 5000 + hour + 10000, false}, // network time has set the clock
        {built + 86400, 5000 + 3 * hour, false},
        {200, 5000 + 4 * hour, true},        // set back again: said again
    };
    wall_clock_reset();
    for (const auto &s : steps) {
        SCOPED_TRACE("wall " + std::to_string(s.wall_s) + " s, at " + std::to_string(s.now_ms) +
                     " ms");
        BOOL wrote = FALSE;
        std::string out = captured([&] { wrote = wall_clock_note(s.wall_s, s.now_ms); });
        EXPECT_EQ(wrote == TRUE, s.line);
        EXPECT_EQ(out.empty(), !s.line) << out;
    }
}

TEST(WallClock, TheLineSaysWhatTheClockReadsAndTheBuildsDay)
{
    char day[16];
    time_t built = (time_t)wall_clock_build_epoch();
    struct tm tm;
    strftime(day, sizeof day, "%Y-%m-%d", gmtime_r(&built, &tm));
    wall_clock_reset();
    EXPECT_EQ(captured([] { wall_clock_note(100, 0); }),
              std::string("clock: the wall clock reads 1970-01-01 00:01:40 UTC, before this "
                          "build's date (") +
                  day + "): time stamps are wrong until it is set\n");
}

} // namespace
