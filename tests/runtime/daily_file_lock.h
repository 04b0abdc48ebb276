// Tests that write or count the records of the user's daily log file hold
// this lock, so they never see each other's records.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class DailyFileLock {
public:
    DailyFileLock() : fd_(open("/tmp/KoLog-core-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~DailyFileLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    DailyFileLock(const DailyFileLock &) = delete;
    DailyFileLock &operator=(const DailyFileLock &) = delete;

private:
    int fd_;
};
