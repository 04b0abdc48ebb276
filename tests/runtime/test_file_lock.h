// Locks that test processes running side by side take on a file in /tmp,
// held from construction to destruction.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

class TestFileLock {
public:
    TestFileLock(const char *path, mode_t mode)
        : fd_(open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode))
    {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~TestFileLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    TestFileLock(const TestFileLock &) = delete;
    TestFileLock &operator=(const TestFileLock &) = delete;

private:
    int fd_;
};

// Tests that write or count the records of the user's daily log file hold
// this lock, so they never see each other's records.
class DailyFileLock : public TestFileLock {
public:
    DailyFileLock() : TestFileLock("/tmp/KoLog-core-test.lock", 0666) {}
};
