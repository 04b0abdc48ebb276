/* Clock and calendar: a time value is a 64-bit count of microseconds since
 * 1601-01-01 00:00:00 UTC (or, for a local value, since that instant of the
 * local calendar); negative values are invalid. Years from 1900 on work,
 * also past 2037. */
#pragma once
#include <stddef.h>
#include <time.h>

#include "ko/base.h"

/* Unix seconds relate to a time value as value = seconds * 1,000,000 + this. */
#define KO_TIME_UNIX_EPOCH_US 11644473600000000ull

#pragma pack(push, 1)
typedef struct BlkSysTimeTag {
    u16 wYear;         /* 1900 or later */
    u16 wMonth;        /* 1 to 12 */
    u16 wDay;          /* 1 to the days of the month */
    u16 wDayOfWeek;    /* 0 Sunday to 6 */
    u16 wHour;         /* 0 to 23 */
    u16 wMinute;       /* 0 to 59 */
    u16 wSecond;       /* 0 to 60 */
    u16 wMilliseconds; /* 0 to 999 */
    u16 wMicroseconds; /* 0 to 999 */
    u8 abReserved[8];  /* written as zero */
} BlkSysTimeTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkSysTimeTag) == 26, "broken-down time is 26 bytes");
static_assert(offsetof(BlkSysTimeTag, wMicroseconds) == 16, "microsecond at 16");
#endif

KO_BEGIN_DECLS
KO_API u64 KoTime(void);
KO_API u32 KoTimeGm(BlkSysTimeTag *record);
KO_API u32 KoTimeLocal(BlkSysTimeTag *record);
KO_API BlkSysTimeTag *KoTimeCheck(BlkSysTimeTag *record);
KO_API u32 KoTimeToSysTime(u64 value, BlkSysTimeTag *record);
KO_API u32 KoSysTimeToKoTime(BlkSysTimeTag *record, u64 *value);
KO_API u32 KoSysTimeToLocal(BlkSysTimeTag *record);
KO_API u32 KoTimeToLocal(u64 *value);
KO_API u32 KoTimeToGm(u64 *value);
KO_API u32 KoTime2Time64t(u64 value, i64 *seconds, u32 *microseconds);

/* Conversions of 64-bit Unix seconds under the functions above. */
KO_API i64 __timegm64(const struct tm *broken);
KO_API struct tm *__gmtime64_r(const i64 *seconds, struct tm *out);
KO_API struct tm *__localtime64_r(const i64 *seconds, struct tm *out);
/* A year of 1971 to 2037 with the same leap status and weekday pattern. */
KO_API int safe_year(int year);
KO_END_DECLS
