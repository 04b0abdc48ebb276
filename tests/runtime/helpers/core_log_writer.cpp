// Writes a few known log records to the day's log file and prints, as JSON,
// what a reader must find in them (used by the log record layout check).
#include <pthread.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "../../../src/runtime/log/logger.h"
#include "ko/runtime.h"

static long long NowMicros()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int main()
{
    KoCommonLibInit();
    CKoLogger *logger = KoLogProcessLogger();
    if (!logger || logger->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE}) != KO_LOG_SINK_FILE)
        return 2;

    std::string longPath;
    for (int i = 0; i < 200; ++i)
        longPath += static_cast<char>('a' + i % 26);
    const std::string longText(5000, 'x');

    const long long before = NowMicros();
    KoLogEx(2, "src/device/drv.cpp", 10, "u4Result = %08X", 0xE0600007u);
    KoLogEx(1, longPath.c_str(), 4294967295u, "%s", longText.c_str());
    KoLogEx(3, nullptr, 0, "warning %s", "text");
    const long long after = NowMicros();
    KoCommonLibRelease();

    printf("{\"pid\": %u, \"tid\": %u, \"before_us\": %lld, \"after_us\": %lld, \"long_path\": "
           "\"%s\"}\n",
           static_cast<unsigned>(getpid()), static_cast<unsigned>(static_cast<u64>(pthread_self())),
           before, after, longPath.c_str());
    return 0;
}
