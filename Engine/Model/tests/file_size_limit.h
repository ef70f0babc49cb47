/* A limit on the size of the files the process writes, for the time an
 * object lives: a write past it fails with EFBIG (SIGXFSZ is ignored
 * meanwhile), as on a disk that has run full. 0 sets no limit. */
#ifndef FILE_SIZE_LIMIT_H
#define FILE_SIZE_LIMIT_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : set_(bytes != 0)
    {
        if (!set_)
            return;
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
        struct rlimit limited = saved_;
        limited.rlim_cur = bytes;
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit()
    {
        if (!set_)
            return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    bool set_;
    struct rlimit saved_ {};
    sighandler_t oldHandler_ = SIG_DFL;
};

#endif
