// Time values since 1601, broken-down times, local time and safe_year.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "ko/time.h"

namespace {

// Builds a broken-down time from its fields. The weekday comes last and defaults to 0, Sunday,
// which is often not the date's real one; the conversions accept that and work out the weekday
// themselves.
BlkSysTimeTag Make(u16 y, u16 mo, u16 d, u16 h = 0, u16 mi = 0, u16 s = 0, u16 ms = 0, u16 us = 0,
                   u16 dow = 0)
{
    BlkSysTimeTag t;
    // Starts all bytes at zero, since KnownValues compares whole structures with memcmp().
    memset(&t, 0, sizeof(t));
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wDayOfWeek = dow;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    t.wMicroseconds = us;
    return t;
}

// Runs the body with the local time zone set to a POSIX rule with daylight
// saving (no time-zone database needed), and restores the zone after.
class CentralEuropeanTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // Kept apart from the text because an unset TZ and an empty one differ: the first means
        // the system's default zone, the second UTC.
        had = tz != nullptr;
        if (had)
            saved = tz;
        // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC, and CEST is by default
        // one hour more. Summer time runs from the last Sunday of March (month 3, week 5, day 0)
        // to the last Sunday of October, at 03:00.
        UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    }
    static void UseZone(const char *tz)
    {
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again; localtime_r() need not do so by itself.
        tzset();
    }
    // Runs after a failed or skipped test too, so the zone does not leak into later tests of this
    // process.
    void TearDown() override
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had = false;
    std::string saved;
};

// A time value counts microseconds from the start of 1601 in UTC, that is (Unix seconds +
// 11644473600) * 1000000 plus the fraction. For 2000-01-01: 946684800 + 11644473600 = 12591158400
// seconds.
struct ValueCase {
    u64 value;
    BlkSysTimeTag utc;
};

TEST(Time, KnownValues)
{
    const ValueCase cases[] = {
        {11644473600123456ull, Make(1970, 1, 1, 0, 0, 0, 123, 456, 4)},
        {12591158400000000ull, Make(2000, 1, 1, 0, 0, 0, 0, 0, 6)},      // Unix 946684800
        {9435484800000000ull, Make(1900, 1, 1, 0, 0, 0, 0, 0, 1)},       // Unix -2208988800
        {15783465600999999ull, Make(2101, 2, 28, 0, 0, 0, 999, 999, 1)}, // Unix 4138992000
    };
    for (const auto &c : cases) {
        BlkSysTimeTag t;
        // A pattern that no field expects, so a field the conversion left unwritten fails the
        // comparison.
        memset(&t, 0xCC, sizeof(t));
        ASSERT_EQ(KoTimeToSysTime(c.value, &t), 0u) << c.value;
        EXPECT_EQ(memcmp(&t, &c.utc, sizeof(t)), 0) << c.value << ": " << t.wYear << "-" << t.wMonth
                                                    << "-" << t.wDay << " dow " << t.wDayOfWeek;
        BlkSysTimeTag in = c.utc;
        u64 back = 0;
        ASSERT_EQ(KoSysTimeToKoTime(&in, &back), 0u);
        EXPECT_EQ(back, c.value);
    }
}

// The ranges differ by function: 0 is refused as a broken-down time but is a good input for
// KoTime2Time64t, which gives the negative Unix second of 1601.
TEST(Time, RefusedValues)
{
    BlkSysTimeTag t;
    EXPECT_EQ(KoTimeToSysTime(0, &t), KO_R_BAD_DATA); // 1601 is before 1900
    EXPECT_EQ(KoTimeToSysTime(0x8000000000000000ull, &t), KO_R_BAD_DATA);
    EXPECT_EQ(KoTimeToSysTime(11644473600000000ull, nullptr), KO_R_INVALID_ARG);
    // Both start at 1, so the zeros expected below prove that the call stored them.
    i64 seconds = 1;
    u32 micro = 1;
    EXPECT_EQ(KoTime2Time64t(11644473600000000ull, &seconds, &micro), 0u);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(micro, 0u);
    // The microseconds are optional; null is accepted.
    EXPECT_EQ(KoTime2Time64t(0, &seconds, nullptr), 0u);
    EXPECT_EQ(seconds, -11644473600LL);
    EXPECT_EQ(KoTime2Time64t(~0ull, &seconds, &micro), KO_R_BAD_DATA);
    u64 value = ~0ull;
    EXPECT_EQ(KoTimeToLocal(&value), KO_R_BAD_DATA);
    EXPECT_EQ(KoTimeToGm(&value), KO_R_BAD_DATA);
    EXPECT_EQ(KoTimeToLocal(nullptr), KO_R_INVALID_ARG);
    // 2023 has no 29 February, so a day is checked against its month and year, not just against
    // 31.
    BlkSysTimeTag bad = Make(2023, 2, 29);
    EXPECT_EQ(KoSysTimeToKoTime(&bad, &value), KO_R_INVALID_ARG);
    EXPECT_EQ(KoSysTimeToLocal(&bad), KO_R_INVALID_ARG);
}

struct CheckCase {
    BlkSysTimeTag t;
    bool valid;
};

TEST(Time, CheckRanges)
{
    // Each refused case breaks a single field, so a failure names the missing check. Second 60 is
    // accepted, as for a leap second, and 61 is not. Of the century years only 2000, divisible by
    // 400, has a 29 February.
    const CheckCase cases[] = {
        {Make(1900, 2, 29), false},
        {Make(2100, 2, 29), false},
        {Make(2000, 2, 29), true},
        {Make(2024, 2, 29), true},
        {Make(2024, 1, 1, 0, 0, 61), false},
        {Make(2024, 1, 1, 0, 0, 60), true},
        {Make(1899, 12, 31), false},
        {Make(2024, 0, 1), false},
        {Make(2024, 13, 1), false},
        {Make(2024, 4, 31), false},
        {Make(2024, 4, 0), false},
        {Make(2024, 1, 1, 24), false},
        {Make(2024, 1, 1, 0, 60), false},
        {Make(2024, 1, 1, 0, 0, 0, 1000), false},
        {Make(2024, 1, 1, 0, 0, 0, 0, 1000), false},
        {Make(2024, 1, 1, 0, 0, 0, 0, 0, 7), false},
        {Make(2024, 12, 31, 23, 59, 59, 999, 999, 6), true},
    };
    for (auto c : cases) {
        // A good time gives a non-null pointer and a bad one null, so the result is tested as a
        // yes or no.
        EXPECT_EQ(KoTimeCheck(&c.t) != nullptr, c.valid)
            << c.t.wYear << "-" << c.t.wMonth << "-" << c.t.wDay << " " << c.t.wHour << ":"
            << c.t.wMinute << ":" << c.t.wSecond << "." << c.t.wMilliseconds << "."
            << c.t.wMicroseconds << " dow " << c.t.wDayOfWeek;
    }
    EXPECT_EQ(KoTimeCheck(nullptr), nullptr);
}

TEST(Time, Year2100RoundTripGivesMonday)
{
    // 2100 is divisible by 4 but is no leap year, so a wrong rule would shift this date by a day.
    // The weekday goes in as 0 and must come back as 1, worked out from the date.
    BlkSysTimeTag t = Make(2100, 3, 1);
    u64 value = 0;
    ASSERT_EQ(KoSysTimeToKoTime(&t, &value), 0u);
    BlkSysTimeTag back;
    ASSERT_EQ(KoTimeToSysTime(value, &back), 0u);
    EXPECT_EQ(back.wYear, 2100);
    EXPECT_EQ(back.wMonth, 3);
    EXPECT_EQ(back.wDay, 1);
    EXPECT_EQ(back.wDayOfWeek, 1);
}

TEST(Time, Timegm64AgreesWithTheSystem)
{
    // The fixed seed gives the same 2000 dates on every run, so a failure can be repeated.
    std::mt19937_64 rng(1601);
    for (int i = 0; i < 2000; ++i) {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        // tm_year counts from 1900: a remainder of 0 gives -400, the year 1500.
        tm.tm_year = static_cast<int>(rng() % 1000) + 1500 - 1900; // 1500 to 2499
        tm.tm_mon = static_cast<int>(rng() % 12);
        // Days stop at 28, which every month has.
        tm.tm_mday = static_cast<int>(rng() % 28) + 1;
        tm.tm_hour = static_cast<int>(rng() % 24);
        tm.tm_min = static_cast<int>(rng() % 60);
        tm.tm_sec = static_cast<int>(rng() % 60);
        // timegm() may rewrite the fields it is given, so it works on a copy.
        struct tm copy = tm;
        ASSERT_EQ(__timegm64(&tm), static_cast<i64>(timegm(&copy)))
            << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
    }
}

TEST(Time, Timegm64DayOfMonthAtTheEndsOfInt)
{
    // The day of the month counts on from the month's start in 64 bits.
    for (const int day : {INT_MAX, INT_MIN}) {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        tm.tm_year = 70;
        tm.tm_mon = 11; // December: 334 days before it
        tm.tm_mday = day;
        // In 1970 the month's start is also the day count since the epoch. INT_MAX gives 334 +
        // 2147483647 - 1 = 2147483980 days. The cast comes before the sum, which would overflow an
        // int.
        EXPECT_EQ(__timegm64(&tm), (334 + static_cast<i64>(day) - 1) * 86400) << day;
    }
}

// safe_year maps a year into 1971 to 2037, and years already in that range that are listed here
// stay as they are.
TEST(Time, SafeYear)
{
    const struct {
        int year, expected;
    } cases[] = {{2038, 2010}, {2100, 2027}, {1900, 1979}, {1971, 1971}, {2037, 2037}};
    for (const auto &c : cases)
        EXPECT_EQ(safe_year(c.year), c.expected) << c.year;
    // Every stand-in has the year's leap status and starts on the same weekday.
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    auto jan1 = [](int y) {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        tm.tm_year = y - 1900;
        tm.tm_mday = 1;
        // Adds 4 for the Thursday and 7 more because % gives a negative remainder before 1970. For
        // 1900, day -25567 leaves -3, and (-3 + 11) % 7 = 1, a Monday.
        return ((__timegm64(&tm) / 86400) % 7 + 11) % 7; // 1970-01-01 was a Thursday
    };
    // 701 years, more than the 400 after which the calendar repeats, so each kind of year occurs.
    for (int y = 1900; y <= 2600; ++y) {
        const int s = safe_year(y);
        ASSERT_GE(s, 1971);
        ASSERT_LE(s, 2037);
        ASSERT_EQ(leap(s), leap(y)) << y;
        ASSERT_EQ(jan1(s), jan1(y)) << y;
    }
}

TEST(Time, NowAgreesWithTheWallClock)
{
    // gettimeofday(), not time(): time() reads a coarser clock that can still
    // show the previous second for a tick after the precise clock moved on.
    struct timeval before, after;
    // The two readings bracket KoTime(), so its second must lie between theirs, however long the
    // test is held up.
    gettimeofday(&before, nullptr);
    const u64 now = KoTime();
    gettimeofday(&after, nullptr);
    i64 seconds = 0;
    ASSERT_EQ(KoTime2Time64t(now, &seconds, nullptr), 0u);
    EXPECT_GE(seconds, static_cast<i64>(before.tv_sec));
    EXPECT_LE(seconds, static_cast<i64>(after.tv_sec));
    BlkSysTimeTag t;
    ASSERT_EQ(KoTimeGm(&t), 0u);
    struct tm tm;
    const time_t nowT = time(nullptr);
    gmtime_r(&nowT, &tm);
    // Only the year is compared, because finer fields can move on between the two clock readings.
    EXPECT_EQ(t.wYear, tm.tm_year + 1900);
    EXPECT_EQ(KoTimeGm(nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoTimeLocal(nullptr), KO_R_INVALID_ARG);
}

TEST_F(CentralEuropeanTime, LocalValuesAndBack)
{
    // Each UTC time is at hour 12, so localHour - 12 is the zone's offset: 14 means two hours, or
    // 7200000000 microseconds.
    const struct {
        BlkSysTimeTag utc;
        u16 localHour;
    } cases[] = {
        {Make(2024, 1, 15, 12), 13},
        {Make(2024, 7, 15, 12), 14},
        {Make(2100, 1, 15, 12), 13},
        {Make(2100, 7, 15, 12), 14},
        {Make(2300, 7, 15, 12, 30, 15, 7, 9), 14},
    };
    for (const auto &c : cases) {
        BlkSysTimeTag utc = c.utc;
        u64 value = 0;
        ASSERT_EQ(KoSysTimeToKoTime(&utc, &value), 0u);
        u64 local = value;
        ASSERT_EQ(KoTimeToLocal(&local), 0u);
        EXPECT_EQ(local - value, (c.localHour - 12) * 3600000000ull) << utc.wYear;
        u64 back = local;
        ASSERT_EQ(KoTimeToGm(&back), 0u);
        EXPECT_EQ(back, value) << utc.wYear << "-" << utc.wMonth;
        // The broken-down form is converted in place, and the fraction must survive; the case of
        // 2300 carries 7 ms and 9 us for that.
        BlkSysTimeTag broken = c.utc;
        ASSERT_EQ(KoSysTimeToLocal(&broken), 0u);
        EXPECT_EQ(broken.wHour, c.localHour);
        EXPECT_EQ(broken.wMilliseconds, c.utc.wMilliseconds);
        EXPECT_EQ(broken.wMicroseconds, c.utc.wMicroseconds);
    }
    BlkSysTimeTag now;
    EXPECT_EQ(KoTimeLocal(&now), 0u);
}

// Values near the top of the range: a zone offset that carries the result past
// 2^63 - 1 is a failure, not a negative value handed back as success.
TEST_F(CentralEuropeanTime, OffsetsPastTheTopAreRefused)
{
    // Each pair adds to the value: east of UTC that is the way to local time, west of it the way
    // back to UTC.
    const struct {
        const char *zone;
        u32 (*convert)(u64 *);
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", KoTimeToLocal},
        {"EST5EDT,M3.2.0,M11.1.0", KoTimeToGm},
    };
    for (const auto &c : cases) {
        UseZone(c.zone);
        u64 value = 0x7FFFFFFFFFFFFFFFull;
        EXPECT_EQ(c.convert(&value), KO_R_BAD_DATA) << c.zone;
        // A refused conversion must leave the caller's value as it was.
        EXPECT_EQ(value, 0x7FFFFFFFFFFFFFFFull) << c.zone;
        // A day is more than the few hours either zone adds, so the result stays below the top.
        value = 0x7FFFFFFFFFFFFFFFull - 86400000000ull; // a day lower still converts
        EXPECT_EQ(c.convert(&value), 0u) << c.zone;
        EXPECT_LT(static_cast<i64>(value), 0x7FFFFFFFFFFFFFFFll) << c.zone;
        EXPECT_GE(static_cast<i64>(value), 0) << c.zone;
    }
}

// Zones whose rules changed over the years: local and back must agree with the
// system's own offset for that instant, whatever rules a stand-in year had.
TEST_F(CentralEuropeanTime, ZonesWithChangedRulesRoundTrip)
{
    const struct {
        const char *zone;
        BlkSysTimeTag utc;
    } cases[] = {
        {"Asia/Shanghai", Make(1960, 7, 1, 12)}, // summer time only in 1986-1991
        {"Asia/Shanghai", Make(1988, 7, 1, 12)},
        {"Asia/Shanghai", Make(2100, 7, 1, 12)},
        {"Europe/Moscow", Make(2040, 7, 1, 12)}, // 2011-2014 was UTC+4 all year
        {"Europe/Moscow", Make(2012, 7, 1, 12)},
        {"Europe/Moscow", Make(1969, 12, 31, 23, 59, 59)}, // mktime gives -1 here
        {"UTC", Make(1969, 12, 31, 23, 59, 59)},
    };
    // All zones are checked before any is used. Without its data the C library would fall back to
    // UTC, and the comparison with localtime_r() would pass without testing anything.
    for (const auto &c : cases) {
        if (access((std::string("/usr/share/zoneinfo/") + c.zone).c_str(), R_OK) != 0)
            GTEST_SKIP() << "no zone data for " << c.zone << " (package tzdata)";
    }
    for (const auto &c : cases) {
        UseZone(c.zone);
        BlkSysTimeTag utc = c.utc;
        u64 value = 0;
        ASSERT_EQ(KoSysTimeToKoTime(&utc, &value), 0u);
        // For the last second of 1969 this is 11644473599 - 11644473600 = -1, the same number
        // mktime() returns for an error; a conversion must not take it for one.
        const time_t unix = static_cast<time_t>(value / 1000000 - 11644473600ll);
        struct tm oracle;
        ASSERT_NE(localtime_r(&unix, &oracle), nullptr);
        u64 local = value;
        ASSERT_EQ(KoTimeToLocal(&local), 0u);
        // tm_gmtoff is in seconds east of UTC. The unsigned difference is cast to signed so that a
        // negative offset would compare correctly too.
        EXPECT_EQ(static_cast<i64>(local - value), oracle.tm_gmtoff * 1000000ll)
            << c.zone << " " << utc.wYear;
        u64 back = local;
        ASSERT_EQ(KoTimeToGm(&back), 0u) << c.zone << " " << utc.wYear;
        EXPECT_EQ(static_cast<i64>(back - value), 0) << c.zone << " " << utc.wYear;
    }
}

} // namespace
