/* The fixed-size log record written raw into the log ring and the log file. */
#pragma once

#include <stddef.h>

#include "ko/base.h"

#define KO_LOG_RECORD_SIZE 5120u
#define KO_LOG_PATH_SIZE 128u
#define KO_LOG_TEXT_SIZE 4104u

#pragma pack(push, 1)
/* Packed and little-endian; viewers read it byte for byte. */
struct tagBlkLogItem {
    u32 u4Level; /* 1 information, 2 error, 3 warning; stored unchanged */
    char
        szSrcPath[KO_LOG_PATH_SIZE]; /* NUL-terminated; long paths keep their last 127 characters */
    u64 u8Time;                      /* 100-ns units since 1601-01-01 00:00 UTC */
    u32 u4ProcessId;
    u32 u4ThreadId; /* low 32 bits of the POSIX thread id */
    u32 u4Line;
    char szText[KO_LOG_TEXT_SIZE]; /* NUL-terminated */
    u64 u8TimeCopy;                /* the same time value again */
    u8 abReserved[856];            /* zero */
};
#pragma pack(pop)
#ifndef __cplusplus
typedef struct tagBlkLogItem tagBlkLogItem;
#endif

#ifdef __cplusplus
static_assert(sizeof(tagBlkLogItem) == KO_LOG_RECORD_SIZE, "log record size");
static_assert(offsetof(tagBlkLogItem, u4Level) == 0, "level offset");
static_assert(offsetof(tagBlkLogItem, szSrcPath) == 4, "path offset");
static_assert(offsetof(tagBlkLogItem, u8Time) == 132, "time offset");
static_assert(offsetof(tagBlkLogItem, u4ProcessId) == 140, "pid offset");
static_assert(offsetof(tagBlkLogItem, u4ThreadId) == 144, "tid offset");
static_assert(offsetof(tagBlkLogItem, u4Line) == 148, "line offset");
static_assert(offsetof(tagBlkLogItem, szText) == 152, "text offset");
static_assert(offsetof(tagBlkLogItem, u8TimeCopy) == 4256, "time copy offset");
static_assert(offsetof(tagBlkLogItem, abReserved) == 4264, "reserved offset");
#else
_Static_assert(sizeof(struct tagBlkLogItem) == KO_LOG_RECORD_SIZE, "log record size");
_Static_assert(offsetof(struct tagBlkLogItem, u8Time) == 132, "time offset");
_Static_assert(offsetof(struct tagBlkLogItem, szText) == 152, "text offset");
_Static_assert(offsetof(struct tagBlkLogItem, u8TimeCopy) == 4256, "time copy offset");
#endif
