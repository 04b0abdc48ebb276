// The process logger: turns one logging call into a fixed-size record and
// hands it to the shared-memory ring or the daily file.
#pragma once

#include <stdarg.h>

#include "ko/base.h"
#include "ko/log_record.h"
#include "shm_logger.h"

typedef u32 LOG_TYPE;

// Where records go.
#define KO_LOG_SINK_RING 1u
#define KO_LOG_SINK_FILE 2u
#define KO_LOG_SINK_FILE_FMT 3u

struct tagBlkLogParam {
    u32 u4Mode; // 1 ring, 2 and 3 daily file, anything else drops records
};

class ILogger {
public:
    virtual u32 Initialize(const tagBlkLogParam &param) = 0;
    virtual u32 Log(LOG_TYPE level, const char *sourcePath, u32 line, const char *text) = 0;

protected:
    ~ILogger() = default;
};

class CKoLogger : public ILogger {
public:
    CKoLogger();
    explicit CKoLogger(const tagBlkLogParam &param);
    u32 Initialize(const tagBlkLogParam &param) override;
    u32 Log(LOG_TYPE level, const char *sourcePath, u32 line, const char *text) override;
    // The same with the text formatted straight into the record.
    u32 LogV(LOG_TYPE level, const char *sourcePath, u32 line, const char *format, va_list args);
    virtual ~CKoLogger();

    u32 Flush(const tagBlkLogItem &record);
    u32 FlushToViewer(const tagBlkLogItem &record);
    u32 FlushToFile(const tagBlkLogItem &record);
    u32 FlushToFileFormatted(const tagBlkLogItem &record);

    CKoLogger(const CKoLogger &) = delete;
    CKoLogger &operator=(const CKoLogger &) = delete;

private:
    static void Head(tagBlkLogItem &record, LOG_TYPE level, const char *sourcePath, u32 line);
    u32 Emit(tagBlkLogItem &record);

    CKoShmLogger m_shmLogger;
    u32 m_u4Mode;
};

// The logger of this copy of the runtime, or null while it is stopped.
CKoLogger *KoLogProcessLogger();

namespace NamespaceLogToFile {
// Each user's daily files live in the user's runtime directory (see
// KoIpcRuntimeDir), else in a directory of its own: this base, a dot and the
// user id.
#define KO_LOG_FILE_DIR_BASE "/tmp/KoLog"

// "<runtime dir>/KoLog-YYYYMMDD.dat", else
// "/tmp/KoLog.<uid>/KoLog-YYYYMMDD.dat", of the local date; 0 when the
// buffer is too small.
u32 GetLogName(char *buffer, u32 size);
// Appends one record to the day's file, creating it with a 4096-byte zero
// header first; 1 on success.
u32 SaveLog(const tagBlkLogItem &record);
} // namespace NamespaceLogToFile
