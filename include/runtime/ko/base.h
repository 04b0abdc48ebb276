/* Types, result codes and the failure-logging helper shared by every module. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t i32;
typedef int64_t i64;

/* 32-bit boolean of every interface: 0 or 1. */
typedef u32 EnBool;

#ifdef __cplusplus
#define KO_EXTERN_C extern "C"
#define KO_BEGIN_DECLS extern "C" {
#define KO_END_DECLS }
#else
#define KO_EXTERN_C
#define KO_BEGIN_DECLS
#define KO_END_DECLS
#endif

/* Marks a function a deliverable exports; everything else is hidden. */
#define KO_API __attribute__((visibility("default")))

/* Result codes of the common runtime. */
#define KO_R_OK 0x00000000u
#define KO_R_NO_FREE_ID 0xE0600000u       /* no free id found */
#define KO_R_NO_MEMORY 0xE0600002u        /* memory exhausted */
#define KO_R_BAD_DATA 0xE0600003u         /* malformed or unconvertible data */
#define KO_R_TOO_SMALL 0xE0600004u        /* bounded copy too small / not whole blocks */
#define KO_R_BUFFER_TOO_SMALL 0xE0600005u /* two-call output buffer too small */
#define KO_R_BAD_SIGNATURE 0xE0600006u    /* signature does not verify */
#define KO_R_INVALID_ARG 0xE0600007u
#define KO_R_NOT_FOUND 0xE0600008u
#define KO_R_TIMEOUT 0xE060000Bu
#define KO_R_UNKNOWN_SESSION 0xE060000Cu /* unknown session / log-viewer attach failure */
#define KO_R_END_OF_LIST 0xE060000Du
#define KO_R_UNSUPPORTED 0xE0600013u
#define KO_R_OPEN_FAILED 0xE0600015u /* file or segment cannot be opened */
#define KO_R_RANDOM_FAILED 0xE0600018u
#define KO_R_SHORT_WRITE 0xE060001Au
#define KO_R_WRONG_HANDLE 0xE060001Cu
#define KO_R_XML_NO_ATTRIBUTE 0xE0607003u
#define KO_R_XML_PARSE 0xE0609000u
#define KO_R_GENERAL 0xE0FFFFFFu

/* Waits take u32 milliseconds; this one waits without limit. */
#define KO_WAIT_INFINITE 0xFFFFFFFFu

/* Log levels of KoLogEx. */
#define KO_LOG_INFO 1u
#define KO_LOG_ERROR 2u
#define KO_LOG_WARN 3u

KO_BEGIN_DECLS
void KoLogEx(u32 level, const char *sourcePath, u32 line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KO_END_DECLS

/* Every failing step logs its result code the same way. */
#define KO_LOG_RESULT(code)                                                                        \
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "u4Result = %08X", (unsigned)(code))

static inline u32 KoLogResultAt(u32 code, const char *sourcePath, u32 line)
{
    KoLogEx(KO_LOG_ERROR, sourcePath, line, "u4Result = %08X", (unsigned)code);
    return code;
}

/* Logs a failing step at its own line and yields the code: return KO_FAIL(rv); */
#define KO_FAIL(code) KoLogResultAt((code), __FILE__, __LINE__)

/* Calls a step; when it fails, logs its code at this line and returns it. */
#define KO_TRY(expr)                                                                               \
    do {                                                                                           \
        const u32 ko_try_rv_ = (expr);                                                             \
        if (ko_try_rv_ != KO_R_OK)                                                                 \
            return KO_FAIL(ko_try_rv_);                                                            \
    } while (0)

#ifdef __cplusplus
#include <new>

namespace ko {
/* The exception rule of every exported entry: no exception crosses a C
 * boundary, because the libraries are loaded by other people's C programs,
 * where an escaping exception ends the process. An entry whose body can
 * throw (containers, operator new) runs it through Guard, which turns
 * std::bad_alloc into KO_R_NO_MEMORY and anything else into KO_R_GENERAL,
 * logged at the entry:
 *     extern "C" u32 KoThing(...)
 *     {
 *         return ko::Guard(__FILE__, __LINE__, [&] { return Thing(...); });
 *     }
 * Entries that return no result code pass the value to give on failure:
 * ko::GuardOr(0u, __FILE__, __LINE__, [&] { ... }). */
template <class R, class F>
R GuardOr(R onFailure, const char *file, u32 line, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        KoLogResultAt(KO_R_NO_MEMORY, file, line);
    } catch (...) {
        KoLogResultAt(KO_R_GENERAL, file, line);
    }
    return onFailure;
}

template <class F>
u32 Guard(const char *file, u32 line, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return KoLogResultAt(KO_R_NO_MEMORY, file, line);
    } catch (...) {
        return KoLogResultAt(KO_R_GENERAL, file, line);
    }
}
} // namespace ko
#endif
