// Time values (microseconds since 1601), broken-down times in UTC and local
// time, for any year from 1900 on, also past 2037.
#include "ko/time.h"

#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "ko/runtime.h"

namespace {

// Converts between time values, Unix seconds and calendar records. Split takes a value apart, the
// C library breaks the seconds down, and FromTm fills a record; ToTm, __timegm64 and Join lead
// back. KoTimeCheck guards records both ways. A local time is held as the value or record its wall
// clock would have as UTC, so nothing marks it as local and the caller must track which kind it
// holds. The Ko conversions write their output only once their checks have passed.
constexpr i64 kEpochSeconds = 11644473600; // 1601-01-01 to 1970-01-01
constexpr i64 kUsPerSecond = 1000000;
constexpr i64 kDaysPer400Years = 146097;

const u16 kDaysInMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
const u16 kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
const int kYearLength[2] = {365, 366};

bool IsLeap(i64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
bool IsCenturyNonLeap(i64 year) { return year % 100 == 0 && year % 400 != 0; }

// Splits a valid (non-negative) value into Unix seconds and the remainder.
void Split(u64 value, i64 *seconds, u32 *micro)
{
    *seconds = static_cast<i64>(value / kUsPerSecond) - kEpochSeconds;
    *micro = static_cast<u32>(value % kUsPerSecond);
}

// The value of Unix seconds plus a microsecond remainder; false when negative.
bool Join(i64 seconds, u32 micro, u64 *value)
{
    const i64 whole = seconds + kEpochSeconds;
    // A zone offset can push a value near the top past 2^63 - 1: that is no
    // valid (non-negative) value either.
    if (whole < 0 || whole > (INT64_MAX - static_cast<i64>(micro)) / kUsPerSecond)
        return false;
    *value = static_cast<u64>(whole) * kUsPerSecond + micro;
    return true;
}

void ToTm(const BlkSysTimeTag *record, struct tm *out)
{
    memset(out, 0, sizeof(*out));
    out->tm_year = record->wYear - 1900;
    out->tm_mon = record->wMonth - 1;
    out->tm_mday = record->wDay;
    out->tm_hour = record->wHour;
    out->tm_min = record->wMinute;
    out->tm_sec = record->wSecond;
}

// Fills the calendar fields of record from tm; false when the year does not fit.
bool FromTm(const struct tm &tm, BlkSysTimeTag *record)
{
    // Widened first, since a tm_year near the top of int would overflow. The upper limit is what
    // the 16-bit wYear can hold.
    const i64 year = static_cast<i64>(tm.tm_year) + 1900;
    if (year < 1900 || year > 0xFFFF)
        return false;
    record->wYear = static_cast<u16>(year);
    record->wMonth = static_cast<u16>(tm.tm_mon + 1);
    record->wDay = static_cast<u16>(tm.tm_mday);
    record->wDayOfWeek = static_cast<u16>(tm.tm_wday);
    record->wHour = static_cast<u16>(tm.tm_hour);
    record->wMinute = static_cast<u16>(tm.tm_min);
    record->wSecond = static_cast<u16>(tm.tm_sec);
    return true;
}

} // namespace

extern "C" {

KO_API i64 __timegm64(const struct tm *broken)
{
    i64 year = static_cast<i64>(broken->tm_year) + 1900;
    i64 month = broken->tm_mon;
    // Months outside 0 to 11 carry into the year: 14 becomes March of the next year, while -1
    // survives the division and is lifted to December of the year before.
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    i64 days = 0;
    // The calendar repeats every 400 years, so whole cycles are taken off to bound the loops
    // below; 2401 becomes 2001 plus 146097 days. Leap years stay leap years.
    if (year > 2000 || year < 1600) {
        const i64 cycles = (year - 2000) / 400;
        days += cycles * kDaysPer400Years;
        year -= cycles * 400;
    }
    if (year >= 1970) {
        for (i64 y = 1970; y < year; ++y)
            days += kYearLength[IsLeap(y)];
    } else {
        for (i64 y = year; y < 1970; ++y)
            days -= kYearLength[IsLeap(y)];
    }
    // In 64 bits: a day of the month near the ends of int must not wrap.
    days += static_cast<i64>(kDaysBeforeMonth[IsLeap(year)][month]) +
            static_cast<i64>(broken->tm_mday) - 1;
    // For 2000-03-01: 10957 days up to the year, 60 before March, 0 for the day, so 11017 * 86400
    // = 951868800. Hours, minutes and seconds out of range simply add on.
    return days * 86400 + static_cast<i64>(broken->tm_hour) * 3600 +
           static_cast<i64>(broken->tm_min) * 60 + broken->tm_sec;
}

KO_API struct tm *__gmtime64_r(const i64 *seconds, struct tm *out)
{
    if (!seconds || !out)
        return nullptr;
    const time_t t = static_cast<time_t>(*seconds);
    return gmtime_r(&t, out);
}

KO_API struct tm *__localtime64_r(const i64 *seconds, struct tm *out)
{
    if (!seconds || !out)
        return nullptr;
    const time_t t = static_cast<time_t>(*seconds);
    return localtime_r(&t, out);
}

// Finds a year from 1971 to 2037 with the same weekdays and leap day as the given one. The
// calendar repeats every 28 years while no leap day is dropped, so the year modulo 28 picks a
// table slot after corrections for centuries. 2038 gives slot 22, which is 2010: both are common
// years starting on a Friday.
KO_API int safe_year(int year)
{
    static const int kLow[28] = {1996, 1997, 1998, 1971, 1972, 1973, 1974, 1975, 1976, 1977,
                                 1978, 1979, 1980, 1981, 1982, 1983, 1984, 1985, 1986, 1987,
                                 1988, 1989, 1990, 1991, 1992, 1993, 1994, 1995};
    static const int kHigh[28] = {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025,
                                  2026, 2027, 2028, 2029, 2030, 2031, 2032, 2033, 2034, 2035,
                                  2036, 2037, 2010, 2011, 2012, 2013, 2014, 2015};
    if (year >= 1971 && year <= 2037)
        return year;
    i64 d = static_cast<i64>(year) - 2000;
    // A dropped leap day shifts only the years after it, so 2100 itself is not counted here; the
    // 11 below places it: 2111 % 28 = 11, which is 2027.
    if (year > 2000)
        d -= 1;
    i64 cycle = year + 16 * (d / 100 - d / 400);
    if (year < 1971)
        cycle -= 8;
    if (IsCenturyNonLeap(year))
        cycle += 11;
    // Keeps the year before alike as well: 2101 gives slot 6, 2022, which follows a common year as
    // 2101 does. Without the 17 it would be 2033, which also starts on a Saturday but follows a
    // leap year.
    if (IsCenturyNonLeap(static_cast<i64>(year) - 1))
        cycle += 17;
    cycle %= 28;
    // The remainder can be negative for early years, and the tables need 0 to 27.
    if (cycle < 0)
        cycle += 28;
    return year < 1971 ? kLow[cycle] : kHigh[cycle];
}

KO_API u64 KoTime(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    u64 value = 0;
    Join(tv.tv_sec, static_cast<u32>(tv.tv_usec), &value);
    return value;
}

KO_API BlkSysTimeTag *KoTimeCheck(BlkSysTimeTag *record)
{
    if (!record)
        return nullptr;
    if (record->wYear < 1900 || record->wMonth < 1 || record->wMonth > 12)
        return nullptr;
    if (record->wDay < 1 || record->wDay > kDaysInMonth[IsLeap(record->wYear)][record->wMonth - 1])
        return nullptr;
    // Second 60 admits a leap second. The weekday is checked for range only, not against the date.
    if (record->wDayOfWeek > 6 || record->wHour > 23 || record->wMinute > 59 ||
        record->wSecond > 60 || record->wMilliseconds > 999 || record->wMicroseconds > 999)
        return nullptr;
    return record;
}

KO_API u32 KoTimeToSysTime(u64 value, BlkSysTimeTag *record)
{
    if (!record)
        return KO_R_INVALID_ARG;
    if (static_cast<i64>(value) < 0)
        return KO_R_BAD_DATA;
    i64 seconds;
    u32 micro;
    Split(value, &seconds, &micro);
    struct tm tm;
    BlkSysTimeTag out;
    memset(&out, 0, sizeof(out));
    // Times before 1900 fail here though the value itself is valid: 0, the start of 1601, gives
    // KO_R_BAD_DATA.
    if (!__gmtime64_r(&seconds, &tm) || !FromTm(tm, &out))
        return KO_R_BAD_DATA;
    out.wMilliseconds = static_cast<u16>(micro / 1000);
    out.wMicroseconds = static_cast<u16>(micro % 1000);
    if (!KoTimeCheck(&out))
        return KO_R_BAD_DATA;
    *record = out;
    return KO_R_OK;
}

KO_API u32 KoSysTimeToKoTime(BlkSysTimeTag *record, u64 *value)
{
    if (!KoTimeCheck(record) || !value)
        return KO_R_INVALID_ARG;
    struct tm tm;
    ToTm(record, &tm);
    const u32 micro = static_cast<u32>(record->wMilliseconds) * 1000u + record->wMicroseconds;
    // The weekday plays no part, and second 60 becomes second 0 of the next minute.
    return Join(__timegm64(&tm), micro, value) ? KO_R_OK : KO_R_BAD_DATA;
}

KO_API u32 KoSysTimeToLocal(BlkSysTimeTag *record)
{
    if (!KoTimeCheck(record))
        return KO_R_INVALID_ARG;
    struct tm tm;
    ToTm(record, &tm);
    const i64 seconds = __timegm64(&tm);
    struct tm local;
    // Starts as a copy because FromTm leaves milliseconds and microseconds alone.
    BlkSysTimeTag out = *record;
    if (!__localtime64_r(&seconds, &local) || !FromTm(local, &out))
        return KO_R_BAD_DATA;
    *record = out;
    return KO_R_OK;
}

KO_API u32 KoTimeToLocal(u64 *value)
{
    if (!value)
        return KO_R_INVALID_ARG;
    if (static_cast<i64>(*value) < 0)
        return KO_R_BAD_DATA;
    i64 seconds;
    u32 micro;
    Split(*value, &seconds, &micro);
    struct tm local;
    if (!__localtime64_r(&seconds, &local))
        return KO_R_BAD_DATA;
    u64 out = 0;
    // Local fields read back as if they were UTC shift the value by the zone offset: at UTC+8 it
    // grows by 28800000000. West of UTC, a time in the first hours of 1601 falls below zero and is
    // refused.
    if (!Join(__timegm64(&local), micro, &out))
        return KO_R_BAD_DATA;
    *value = out;
    return KO_R_OK;
}

KO_API u32 KoTimeToGm(u64 *value)
{
    if (!value)
        return KO_R_INVALID_ARG;
    if (static_cast<i64>(*value) < 0)
        return KO_R_BAD_DATA;
    i64 seconds;
    u32 micro;
    Split(*value, &seconds, &micro);
    struct tm tm;
    // Only unpacks the fields, with no zone applied; mktime below then reads them as local time.
    // An hour repeated when clocks go back names two instants, so the round trip through
    // KoTimeToLocal can come back an hour off there.
    if (!__gmtime64_r(&seconds, &tm))
        return KO_R_BAD_DATA;
    // The system's inverse is asked about the true year (time_t is 64-bit):
    // a stand-in year from safe_year would bring that year's zone rules, and
    // where they differ (China's summer time of 1986-1991, Moscow's offset of
    // 2011-2014) the result would be off by an hour from what KoTimeToLocal gives.
    tm.tm_isdst = -1;
    tm.tm_wday = -1; // left alone only when mktime fails; -1 is also a valid result
    const time_t utc = mktime(&tm);
    if (utc == static_cast<time_t>(-1) && tm.tm_wday == -1)
        return KO_R_BAD_DATA;
    u64 out = 0;
    if (!Join(static_cast<i64>(utc), micro, &out))
        return KO_R_BAD_DATA;
    *value = out;
    return KO_R_OK;
}

KO_API u32 KoTime2Time64t(u64 value, i64 *seconds, u32 *microseconds)
{
    if (static_cast<i64>(value) < 0)
        return KO_R_BAD_DATA;
    if (!seconds)
        return KO_R_INVALID_ARG;
    u32 micro;
    // Seconds come out negative for times before 1970.
    Split(value, seconds, &micro);
    if (microseconds)
        *microseconds = micro;
    return KO_R_OK;
}

KO_API u32 KoTimeGm(BlkSysTimeTag *record)
{
    KO_TRY(record ? KoTimeToSysTime(KoTime(), record) : KO_R_INVALID_ARG);
    return KO_R_OK;
}

KO_API u32 KoTimeLocal(BlkSysTimeTag *record)
{
    u32 rc = KO_R_INVALID_ARG;
    if (record) {
        u64 value = KoTime();
        // Shifted first and then broken down as UTC, which puts the local wall clock in the
        // record.
        rc = KoTimeToLocal(&value);
        if (rc == KO_R_OK)
            rc = KoTimeToSysTime(value, record);
    }
    return rc == KO_R_OK ? rc : KO_FAIL(rc);
}

} // extern "C"
