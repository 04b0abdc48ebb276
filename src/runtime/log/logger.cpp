// Logging calls of every module, the process logger and the daily log file.
#include "logger.h"

#include <fcntl.h>
#include <stddef.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <stdarg.h>

#include <atomic>
#include <new>

#include "../fork_locks.h"
#include "../ipc/ipc_internal.h"
#include "ko/runtime.h"
#include "log_format.h"

namespace {

// Null while this copy of the runtime is stopped.
std::atomic<CKoLogger *> g_logger{nullptr};

// A thread may still be writing through the logger when another stops the
// runtime (a PKCS#11 waiter against C_Finalize): writers hold this lock
// shared while they use the logger, and the logger is only deleted under it
// exclusively. Writers are not allowed to starve the one who stops.
ko::ForkRwLock g_loggerUse;

class LoggerUse {
public:
    LoggerUse() : m_reader(g_loggerUse.ReadLock()) {}
    ~LoggerUse() { g_loggerUse.ReadUnlock(m_reader); }
    LoggerUse(const LoggerUse &) = delete;
    LoggerUse &operator=(const LoggerUse &) = delete;
    CKoLogger *get() const { return g_logger.load(std::memory_order_acquire); }

private:
    ko::ForkRwLock::Reader *m_reader;
};

// A fork waits for the other threads' records to be written, so that the
// child's logger is whole; a record of the forking thread itself (a fork
// from a signal handler) is finished by its thread in both processes.
void HoldLoggerOverFork()
{
    static const int registered =
        pthread_atfork([] { g_loggerUse.PrepareFork(); }, [] { g_loggerUse.ParentAfterFork(); },
                       [] { g_loggerUse.ChildAfterFork(); });
    (void)registered;
}

void ReplaceLogger(CKoLogger *fresh)
{
    HoldLoggerOverFork();
    g_loggerUse.WriteLock();
    CKoLogger *old = g_logger.exchange(fresh, std::memory_order_acq_rel);
    g_loggerUse.WriteUnlock();
    delete old; // no writer can reach it any more
}

const tagBlkLogParam kDefaultParam = {KO_LOG_SINK_RING};

constexpr u32 kTextBuffer = 4097; // text cut after 4096 characters
constexpr u32 kHexChunk = 2048;   // input bytes per hexadecimal record
constexpr u64 kEpochDiff1601 = 116444736000000000ull;

u64 NowSince1601()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<u64>(tv.tv_sec) * 10000000ull + static_cast<u64>(tv.tv_usec) * 10ull +
           kEpochDiff1601;
}

// The process id, asked of the kernel once per process rather than once per
// record: a fork's child forgets the parent's.
std::atomic<u32> g_processId{0};

void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }

u32 ProcessId()
{
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetProcessId);
    if (registered != 0)
        return static_cast<u32>(getpid()); // a child could not forget it
    u32 pid = g_processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<u32>(getpid());
        g_processId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool WriteAll(int fd, const void *data, size_t length)
{
    const u8 *p = static_cast<const u8 *>(data);
    while (length) {
        const ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

namespace NamespaceLogToFile {

u32 GetLogName(char *buffer, u32 size)
{
    const time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return 0;
    char runtime[KO_IPC_RUNTIME_DIR_MAX];
    if (KoIpcRuntimeDir(runtime, sizeof(runtime)))
        return KoStrPrintf(buffer, size, "%s/KoLog-%04d%02d%02d.dat", runtime, local.tm_year + 1900,
                           local.tm_mon + 1, local.tm_mday);
    return KoStrPrintf(buffer, size, "%s.%u/KoLog-%04d%02d%02d.dat", KO_LOG_FILE_DIR_BASE,
                       static_cast<unsigned>(geteuid()), local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday);
}

namespace {
// Set while this thread saves a record: a step of the save that fails logs
// its code, and that record would come back here for ever.
thread_local bool t_saving = false;

struct SavingScope {
    SavingScope() { t_saving = true; }
    ~SavingScope() { t_saving = false; }
};
} // namespace

u32 SaveLog(const tagBlkLogItem &record)
{
    if (t_saving)
        return 0;
    const SavingScope saving;
    char name[KO_IPC_RUNTIME_DIR_MAX + 64] = {0};
    if (!GetLogName(name, sizeof(name)))
        return 0;
    // The file lives in a directory private to the user and is the user's
    // own: another user can neither read it nor plant a link that makes the
    // record go elsewhere. The directory is the one the name was made in.
    char *slash = strrchr(name, '/');
    if (!slash)
        return 0;
    *slash = '\0';
    const bool privateDir = KoIpcPrivateDir(name);
    *slash = '/';
    if (!privateDir)
        return 0;
    // Threads and processes append to the same file: an exclusive lock
    // around the header check and the append keeps records whole and the
    // header first.
    const int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return 0;
    u32 ok = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && KoIpcPrivateObject(st, S_IFREG) && flock(fd, LOCK_EX) == 0) {
        bool good = fstat(fd, &st) == 0;
        if (good && st.st_size == 0) {
            static const u8 kHeader[4096] = {0};
            good = WriteAll(fd, kHeader, sizeof(kHeader));
        }
        if (good)
            good = WriteAll(fd, &record, sizeof(record));
        ok = good ? 1u : 0u;
        flock(fd, LOCK_UN);
    }
    close(fd);
    return ok;
}

} // namespace NamespaceLogToFile

CKoLogger::CKoLogger() : CKoLogger(kDefaultParam) {}

CKoLogger::CKoLogger(const tagBlkLogParam &param) : m_u4Mode(param.u4Mode)
{
    if (m_u4Mode == KO_LOG_SINK_RING)
        m_shmLogger.Connect(false);
}

CKoLogger::~CKoLogger() { m_shmLogger.Disconnect(); }

u32 CKoLogger::Initialize(const tagBlkLogParam &param)
{
    m_u4Mode = param.u4Mode;
    if (m_u4Mode != KO_LOG_SINK_RING)
        return m_u4Mode;
    if (m_shmLogger.IsConnect())
        return 1;
    return m_shmLogger.Connect(false) ? 1u : 0u;
}

// Everything of a record but its text. The text's tail and the reserved
// bytes are not cleared here (5 KB per record): the ring takes the text up
// to its terminator only, and Emit clears them for a file.
void CKoLogger::Head(tagBlkLogItem &record, LOG_TYPE level, const char *sourcePath, u32 line)
{
    memset(&record, 0, offsetof(tagBlkLogItem, szText));
    record.u4Level = level;
    record.u4ProcessId = ProcessId();
    record.u4ThreadId = static_cast<u32>(static_cast<u64>(pthread_self()));
    record.u4Line = line;
    const u64 now = NowSince1601();
    record.u8Time = now;
    record.u8TimeCopy = now;
    if (sourcePath) {
        const size_t len = strlen(sourcePath);
        const char *from =
            len >= KO_LOG_PATH_SIZE ? sourcePath + (len - (KO_LOG_PATH_SIZE - 1)) : sourcePath;
        KoStrCopy(record.szSrcPath, KO_LOG_PATH_SIZE, from);
    }
}

u32 CKoLogger::Emit(tagBlkLogItem &record)
{
    if (m_u4Mode != KO_LOG_SINK_RING) {
        const size_t used = strnlen(record.szText, KO_LOG_TEXT_SIZE - 1);
        memset(record.szText + used, 0, KO_LOG_TEXT_SIZE - used);
        memset(record.abReserved, 0, sizeof(record.abReserved));
    }
    return Flush(record);
}

u32 CKoLogger::Log(LOG_TYPE level, const char *sourcePath, u32 line, const char *text)
{
    tagBlkLogItem record;
    Head(record, level, sourcePath, line);
    record.szText[0] = '\0';
    KoStrCopy(record.szText, KO_LOG_TEXT_SIZE, text);
    return Emit(record);
}

u32 CKoLogger::LogV(LOG_TYPE level, const char *sourcePath, u32 line, const char *format,
                    va_list args)
{
    tagBlkLogItem record;
    Head(record, level, sourcePath, line);
    // Formatted in place; cut after 4096 characters.
    record.szText[0] = '\0';
    KoLogFormat(record.szText, kTextBuffer, format, args);
    return Emit(record);
}

u32 CKoLogger::Flush(const tagBlkLogItem &record)
{
    switch (m_u4Mode) {
    case KO_LOG_SINK_RING:
        return FlushToViewer(record);
    case KO_LOG_SINK_FILE:
        return FlushToFile(record);
    case KO_LOG_SINK_FILE_FMT:
        return FlushToFileFormatted(record);
    default:
        return 0;
    }
}

u32 CKoLogger::FlushToViewer(const tagBlkLogItem &record)
{
    const bool stored = m_shmLogger.SetLogItem(record);
    // The next record's slot, while the pages around this one are still
    // known to the processor: most records come one by one between other
    // work, which leaves neither the slot nor its pages cached.
    m_shmLogger.Prefetch();
    return stored ? 1u : 0u;
}

u32 CKoLogger::FlushToFile(const tagBlkLogItem &record)
{
    return NamespaceLogToFile::SaveLog(record);
}

u32 CKoLogger::FlushToFileFormatted(const tagBlkLogItem &record)
{
    return NamespaceLogToFile::SaveLog(record);
}

CKoLogger *KoLogProcessLogger() { return g_logger.load(std::memory_order_acquire); }

extern "C" {

KO_API void KoLogInit(void) { ReplaceLogger(new (std::nothrow) CKoLogger(kDefaultParam)); }

KO_API void KoLogFinal(void) { ReplaceLogger(nullptr); }

KO_API void KoLogEx(u32 level, const char *sourcePath, u32 line, const char *format, ...)
{
    if (!format)
        return;
    LoggerUse use;
    CKoLogger *logger = use.get();
    if (!logger)
        return; // nothing to format for
    va_list args;
    va_start(args, format);
    logger->LogV(level, sourcePath, line, format, args);
    va_end(args);
}

KO_API void KoLogExW(u32 level, const char *sourcePath, u32 line, const wchar_t *format, ...)
{
    if (!format)
        return;
    wchar_t wide[kTextBuffer] = {0};
    va_list args;
    va_start(args, format);
    KoWcsVPrintf(wide, kTextBuffer, format, args);
    va_end(args);
    char text[kTextBuffer] = {0};
    // Room for the terminator is kept out of the converter's reach.
    const u32 n =
        code_convert("WCHAR_T", "gbk", reinterpret_cast<const char *>(wide),
                     KoWcslen(wide) * static_cast<u32>(sizeof(wchar_t)), text, kTextBuffer - 1);
    if (n == 0 || n == 0xFFFFFFFFu)
        return;
    LoggerUse use;
    if (CKoLogger *logger = use.get())
        logger->Log(level, sourcePath, line, text);
}

KO_API void KoLogByteArrayEx(u32 level, const char *sourcePath, u32 line, const u8 *data,
                             u32 length)
{
    if (!data)
        return;
    LoggerUse use;
    CKoLogger *logger = use.get();
    if (!logger)
        return;
    u32 done = 0;
    do {
        const u32 n = (length - done) < kHexChunk ? (length - done) : kHexChunk;
        char text[kTextBuffer]; // terminated by the conversion
        KoHex2Asc(data + done, n, text);
        logger->Log(level, sourcePath, line, text);
        done += n;
    } while (done < length);
}

} // extern "C"
