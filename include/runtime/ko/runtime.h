/* Common runtime: start-up, atomics, memory, bytes and padding, bounded
 * strings, text and character sets, files, system information, threads,
 * random bytes and logging. */
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include "ko/base.h"

/* Padding type numbers of KoPadding / KoPaddingRemove. */
#define KO_PAD_ZERO_LEADING 0u /* zeros in front */
#define KO_PAD_PKCS1_TYPE1 1u  /* 00 01 FF.. 00 data */
#define KO_PAD_PKCS1_TYPE2 2u  /* 00 02 random non-zero.. 00 data */
#define KO_PAD_PKCS5 5u        /* PKCS#5 / PKCS#7 */
#define KO_PAD_PKCS1_TYPE9 9u  /* 00 09 FF.. 00 data */
#define KO_PAD_80 128u         /* 80 then zeros */

/* Record of an id/name table; a record with an empty name ends the table. */
typedef struct BlkIdNameTag {
    u32 u4Id;
    char szName[32];
} BlkIdNameTag;

/* Record of an id/value table; {0xFFFFFFFF, 0xFFFFFFFF} ends the table. */
typedef struct BlkIdValueTag {
    u32 u4Id;
    u32 u4Value;
} BlkIdValueTag;

/* Worker thread handle made by KoThreadBegin. In a forked child, a handle
 * made before the fork names a thread of the parent, which has ended there
 * (the forking one too: it goes on as the child's own first thread, which
 * no handle names): KoThreadEnd frees it at once and acts on no thread. */
typedef struct BlkThreadTag {
    u64 u8ThreadId; /* POSIX thread id; 0 = no thread */
    u64 u8Reserved;
    u32 u4State; /* 0 created, 1 running, 2 stop requested, 3 ended */
    u32 u4Pad;
} BlkThreadTag;

#define KO_THREAD_CREATED 0u
#define KO_THREAD_RUNNING 1u
#define KO_THREAD_STOP_REQUESTED 2u
#define KO_THREAD_ENDED 3u

/* Thread procedure of KoThreadBegin / LinuxBeginthreadex. */
typedef u32 (*PFN_KoThreadProc)(void *argument);

/* Languages of KoOsGetLanguage. */
#define KO_LANG_ZH_CN 0u
#define KO_LANG_EN 1u
#define KO_LANG_ZH_TW 2u

KO_BEGIN_DECLS

/* ---- Start-up ---- */
KO_API u32 KoCommonLibInit(void);
KO_API u32 KoCommonLibRelease(void);
/* How many starts of this copy of the runtime are not yet released. */
u32 KoCommonLibUsers(void);
/* The library that carries this copy is being unloaded: releases the
 * runtime whatever its count and ends this copy. */
void KoCommonLibEnd(void);
/* Whether this copy has ended: its library was unloaded, or the process is
 * exiting and the library's objects may be gone. The library's exported
 * entries then answer an error and touch nothing. */
u32 KoCommonLibEnded(void);
/* Sleeps ms milliseconds, or less when this copy ends meanwhile: 1 when it
 * has ended, 0 when the time has passed. */
u32 KoCommonLibWaitUnlessEnded(u32 ms);
/* Registers, when the library is loaded, a tear-down that the end of this
 * copy runs after the calls in flight have left and before the library's
 * objects go (in an exiting process, and at an unload with dlclose): 0 when
 * registered. */
u32 KoCommonLibAtEnd(void (*tearDown)(void));
/* A call into one of the library's exported entries begins: the calling
 * thread's record of it when it may go on, NULL when it is refused because
 * this copy has ended. A thread that already has a call in flight goes on
 * (its nested entries belong to that call); the thread that runs the
 * process's exit is refused from the end mark on. Each begin that answered
 * a record is paired with KoCommonLibCallEnd on the same thread. An exiting
 * process waits at its end mark for the calls in flight on its other live
 * threads to leave before anything they use is torn down. */
typedef struct KoCallSlot KoCallSlot;
KoCallSlot *KoCommonLibCallBegin(void);
void KoCommonLibCallEnd(KoCallSlot *call);
/* For an exit that runs no destructors (_exit): removes this process's
 * registry record by name, as the unload of its last runtime copy would.
 * Usable while other threads run; allocates nothing. */
void KoCommonLibBeforeQuickExit(void);
KO_API u32 KoOsCommonLibInit(void);
KO_API u32 KoOsCommonLibFinal(void);

/* ---- Atomics and spin lock ---- */
KO_API u32 KoAtomicCAS32(volatile u32 *word, u32 expected, u32 newValue);
KO_API u32 KoAtomicCASVal32(volatile u32 *word, u32 expected, u32 newValue);
KO_API u32 KoAtomicAdd32(volatile u32 *word, u32 n);
KO_API u32 KoAtomicSub32(volatile u32 *word, u32 n);
KO_API u32 KoAtomicGetLock(volatile u32 *word);
KO_API u32 KoAtomicReleaseLock(volatile u32 *word);

/* ---- Memory ---- */
KO_API u32 KoMemAlloc(void **out, const void *initial, u32 size);
KO_API u32 KoMemRealloc(void **block, u32 *size, u32 newSize);
KO_API void KoMemFree(void **block);
KO_API void KoMemSafeClear(void *buffer, u32 length);
KO_API u32 KoOsSleep(u32 milliseconds);
KO_API void KoCriticalSectionCreate(void *section);
KO_API void KoCriticalSectionDestory(void *section);
KO_API void KoCriticalSectionEnter(void *section);
KO_API void KoCriticalSectionLeave(void *section);

/* ---- Byte helpers, padding, two-call outputs ---- */
KO_API u32 KoMemCpy(void *dst, u32 dstSize, const void *src, u32 length);
KO_API void KoMemSet(void *buffer, u8 value, u32 length);
KO_API u32 KoMemCmpValue(const void *buffer, u32 value, u32 length);
KO_API void KoMemRev(void *buffer, u32 length);
KO_API void KoMemRevCpy(const void *src, void *dst, u32 length);
KO_API void KoMemXor(const void *src, void *dst, u32 length);
KO_API void KoMemNeg(void *buffer, u32 length);
KO_API void *KoEndianConvert(void *data, u32 unit, u32 length);
KO_API void KoStringReplaceChar(const char *src, char *dst);
KO_API u32 KoGetReturnCount(const void *src, u32 count, void *dst, u32 *ioCount, u32 elemSize);
KO_API u32 KoGetReturnData(const void *src, u32 length, void *dst, u32 *ioLength);
KO_API u32 KoGetReturnString(const void *src, u32 length, char *dst, u32 *ioSize);
KO_API u32 KoPadding(const u8 *data, u32 length, u32 padType, u32 blockLen, u8 *out, u32 *outLen);
KO_API u32 KoPaddingRemove(const u8 *data, u32 length, u32 padType, u32 blockLen, u8 *out,
                           u32 *outLen);

/* ---- Bounded strings (1 = whole result, 0 = refused or cut) ---- */
KO_API u32 KoStrlen(const char *text);
KO_API u32 KoWcslen(const wchar_t *text);
KO_API u32 KoStrnlen(const char *text, u32 maximum);
KO_API u32 KoWcsnlen(const wchar_t *text, u32 maximum);
KO_API u32 KoStrCopy(char *dst, u64 size, const char *text);
KO_API u32 KoWcsCopy(wchar_t *dst, u64 size, const wchar_t *text);
KO_API u32 KoStrCat(char *dst, u64 size, const char *text);
KO_API u32 KoWcsCat(wchar_t *dst, u64 size, const wchar_t *text);
KO_API u32 KoStrPrintf(char *buffer, u64 size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
KO_API u32 KoStrVPrintf(char *buffer, u64 size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
KO_API u32 KoWcsPrintf(wchar_t *buffer, u64 size, const wchar_t *format, ...);
KO_API u32 KoWcsVPrintf(wchar_t *buffer, u64 size, const wchar_t *format, va_list args);
KO_API i32 KoStrCmp(const char *a, const char *b);
KO_API i32 KoStrICmp(const char *a, const char *b);
KO_API i32 KoWcsCmp(const wchar_t *a, const wchar_t *b);
KO_API i32 KoWcsICmp(const wchar_t *a, const wchar_t *b);
KO_API i32 KoMemCmp(const void *a, u32 aLen, const void *b, u32 bLen);
KO_API i32 KoMemICmp(const void *a, u32 aLen, const void *b, u32 bLen);
KO_API u32 KoMemMove(void *dst, u32 dstSize, const void *src, u32 length);
KO_API u32 KoWMemMove(wchar_t *dst, u32 dstSize, const wchar_t *src, u32 length);
KO_API u32 KoMemCopy(void *dst, u32 dstSize, const void *src, u32 length);
KO_API u32 KoWMemCopy(wchar_t *dst, u32 dstSize, const wchar_t *src, u32 length);
KO_API char *KoStrUpper(char *text, u32 count);
KO_API char *KoStrLower(char *text, u32 count);
KO_API wchar_t *KoWcsUpper(wchar_t *text, u32 count);
KO_API wchar_t *KoWcsLower(wchar_t *text, u32 count);
KO_API char *KoStrTok(char *text, const char *delimiters, char **position);

/* ---- Hexadecimal text, scanners, lookups, wildcards, character sets ---- */
KO_API u32 KoHex2Asc(const u8 *data, u32 length, char *out);
KO_API u32 KoHex2AscNoZeroLeading(const u8 *data, u32 length, char *out);
KO_API u32 KoHexToAscA(const u8 *data, u32 length, char *out, u32 *ioSize);
KO_API u32 KoHexToAscW(const u8 *data, u32 length, wchar_t *out, u32 *ioSize);
KO_API u32 KoAsc2Hex(const char *text, u8 *out);
KO_API u32 KoAscToHexA(const char *text, u32 length, u8 *out, u32 *ioLength);
KO_API u32 KoAscToHexW(const wchar_t *text, u32 length, u8 *out, u32 *ioLength);
KO_API u32 KoIsHexrStringA(const char *text, u32 length);
KO_API u32 KoIsHexStringW(const wchar_t *text, u32 length);
KO_API char *KoStrTrimLeftA(const char *text);
KO_API wchar_t *KoStrTrimLeftW(const wchar_t *text);
KO_API char *KoStrFindOneOfCharA(const char *text, const char *set);
KO_API wchar_t *KoStrFindOneOfCharW(const wchar_t *text, const wchar_t *set);
KO_API u32 KoStrGetOneLineLengthA(const char *text);
KO_API u32 KoStrGetOneLineLengthW(const wchar_t *text);
KO_API const char *KoFindNameViaId(u32 id, const BlkIdNameTag *table);
KO_API u32 KoFindIdViaName(const char *name, const BlkIdNameTag *table);
KO_API u32 KoFindValueViaId(u32 id, const BlkIdValueTag *table);
KO_API u32 KoFindIdViaValue(u32 value, const BlkIdValueTag *table);
KO_API u32 KoChar2Char(const char *text, char *out, u32 *ioSize);
KO_API u32 KoGetCurrentPath(char *out);
KO_API u32 KoGetVidPidFromName(const char *devicePath, u32 *vidPid);
KO_API u32 KoStrMatch(const char *pattern, const char *text, u32 ignoreCase);
KO_API u32 KoStrMatchLen(const char *pattern, u32 patternLen, const char *text, u32 textLen,
                         u32 ignoreCase);
KO_API u32 code_convert(const char *fromSet, const char *toSet, const char *in, u32 inLen,
                        char *out, u32 outLen);
KO_API u32 LinuxUtf8ToGbk(const char *in, u32 inLen, char *out, u32 outLen);
KO_API u32 LinuxGbkToUtf8(const char *in, u32 inLen, char *out, u32 outLen);

/* ---- Files ---- */
KO_API u32 KoFileIsExistA(const char *path);
KO_API u32 KoFileOpenA(FILE **stream, const char *path, const char *mode);
KO_API u32 KoFileClose(FILE **stream);
KO_API u32 koFileWrite(FILE *stream, const void *data, u32 length, u32 mode);
KO_API u32 KoFileReadA(const char *path, u8 **data, u32 *length);
KO_API u32 KoFileWriteA(const char *path, const void *data, u32 length, u32 mode);
KO_API u32 KoFileReadPartA(const char *path, u32 offset, void *buffer, u32 length);
KO_API u32 KoFileWritePartA(const char *path, u32 offset, const void *data, u32 length);
KO_API u32 KoFileCreateA(const char *path, u32 isDirectory);
KO_API u32 ko_create_dirA(const char *path);

/* ---- System information ---- */
KO_API u32 KoOsGetLanguage(u32 *language);
KO_API u32 KoOsProcRunInRemoteSession(void);
KO_API u32 KoOsProcRunInActiveSession(void);
KO_API u32 KoOsGetLastError(void);
KO_API u64 KoOsGetCurrentTid(void);
KO_API u32 KoOsGetCurrentPid(void);
KO_API u64 KoOsGetTickCount64(void);
KO_API u32 KoOsGetTickCount(void);
KO_API u32 KoOsIs64Bit(void);
KO_API u32 KoGenUuid(char *buffer, u32 size);

/* Linux layer under the functions above. */
KO_API void Sleep(u32 milliseconds);
KO_API u32 GetLastError(void);
KO_API u64 GetCurrentThreadId(void);
KO_API u32 GetCurrentProcessId(void);
KO_API u64 GetTickCount64(void);
KO_API u32 GetTickCount(void);
KO_API u32 LinuxIs64bit(void);

/* ---- Threads ---- */
KO_API u32 KoThreadBegin(PFN_KoThreadProc procedure, void *argument, BlkThreadTag **handle);
KO_API u32 KoThreadEnd(BlkThreadTag *handle);
KO_API u32 KoThreadShouldExit(BlkThreadTag *handle);
KO_API u32 KoThreadSetState(BlkThreadTag *handle, u32 state);
KO_API u32 KoThreadGetState(const BlkThreadTag *handle);
KO_API u32 KoThreadCloseHandle(BlkThreadTag *handle);
KO_API u64 LinuxBeginthreadex(PFN_KoThreadProc procedure, void *argument);
/* In a forked child, an id of no thread the child started with
 * LinuxBeginthreadex (and has not joined), other than the calling thread's,
 * is taken for one of the parent's threads, all ended there: not running,
 * never cancelled, and waited for at once with ESRCH. */
KO_API u32 LinuxThreadIsRunning(u64 thread);
KO_API void LinuxSetThreadExitState(u64 thread);
/* exitValue receives the procedure's result, or 0xFFFFFFFF for a cancelled thread. */
KO_API u32 LinuxWaitThreadToExit(u64 thread, u32 *exitValue);

/* ---- Debug output on standard output ---- */
KO_API void _OutputDebugStr_Str(const char *text);
KO_API void _OutputDebugStr_DWORD(const char *prefix, u32 value);
KO_API void _OutputDebugStr_ByteArray(const char *title, const u8 *data, u32 length);
KO_API void _OutputDebugStr_Fmt(const char *format, ...);

/* ---- Random bytes ---- */
KO_API u32 tinyRandBytes(u8 *buffer, u32 length);
KO_API u32 tinyRandBytesEx(u8 *buffer, u32 length);
KO_API u32 tinyRandSeed(const u8 *data, u32 length);
KO_API u32 KoGetRand(void *buffer, u32 length);
KO_API void KoGetRandNoZero(u8 *buffer, u32 length);
KO_API void KoGetRandCount(u8 *buffer, u32 count);

/* ---- Logging (KoLogEx is declared in ko/base.h) ---- */
KO_API void KoLogInit(void);
KO_API void KoLogFinal(void);
KO_API void KoLogExW(u32 level, const char *sourcePath, u32 line, const wchar_t *format, ...);
KO_API void KoLogByteArrayEx(u32 level, const char *sourcePath, u32 line, const u8 *data,
                             u32 length);

KO_END_DECLS

#ifdef __cplusplus
namespace ko {
/* One call of an exported entry, from its first step to its return. */
class EntryCall {
public:
    EntryCall() : call_(KoCommonLibCallBegin()) {}
    ~EntryCall()
    {
        if (call_)
            KoCommonLibCallEnd(call_);
    }
    EntryCall(const EntryCall &) = delete;
    EntryCall &operator=(const EntryCall &) = delete;
    /* False: the library has ended; the entry answers its refusal. */
    bool Admitted() const { return call_ != nullptr; }

private:
    KoCallSlot *call_;
};
} // namespace ko

/* Typed forms so C++ callers can pass a T** without casting. */
template <class T>
inline u32 KoMemAlloc(T **out, const void *initial, u32 size)
{
    return KoMemAlloc(reinterpret_cast<void **>(out), initial, size);
}
template <class T>
inline u32 KoMemRealloc(T **block, u32 *size, u32 newSize)
{
    return KoMemRealloc(reinterpret_cast<void **>(block), size, newSize);
}
template <class T>
inline void KoMemFree(T **block)
{
    KoMemFree(reinterpret_cast<void **>(block));
}
#endif
