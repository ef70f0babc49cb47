/* Disk file names and their exclusive creation (see file_name.h). */
#include "file_name.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

ZQ_RS ZQ_File_Name(ZQ_File_Namer *namer, const ZQ_Time *now, char (&realName)[kFileNameSize])
{
    memset(realName, 0, sizeof realName);
    /* "<directory>/<prefix>" with room for its terminator. */
    const size_t head = namer->directory.size() + 1 + namer->prefix.size();
    if (head + 1 > kFileNameSize)
        return ZQ_RSBufferOverflow;
    snprintf(realName, sizeof realName, "%s/%s", namer->directory.c_str(), namer->prefix.c_str());
    size_t used = 0;
    ZQ_RS rs = ZQ_Time_Strftime(realName + head, &used, kFileNameSize - head, FALSE, "%Y%m%d_%H%M%S_", now);
    if (rs != ZQ_RSNoError) {
        memset(realName, 0, sizeof realName);
        return rs;
    }
    const size_t length = head + used;
    namer->counter++;
    if (namer->counter >= kFileCounterRange)
        namer->counter %= kFileCounterRange;
    /* Four digits and the terminator. */
    if (length + 5 > kFileNameSize) {
        memset(realName, 0, sizeof realName);
        return ZQ_RSBufferOverflow;
    }
    snprintf(realName + length, kFileNameSize - length, "%04u", static_cast<unsigned>(namer->counter));
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_Create(ZQ_File_Namer *namer, const ZQ_Time *now, char (&realName)[kFileNameSize], FILE **stream,
                     const ZQ_File_Recorder &recorder)
{
    *stream = nullptr;
    for (uint32_t attempt = 0; attempt < kFileCounterRange; attempt++) {
        ZQ_RS rs = ZQ_File_Name(namer, now, realName);
        if (rs == ZQ_RSNoError && recorder.record)
            rs = recorder.record(realName);
        if (rs != ZQ_RSNoError) {
            memset(realName, 0, sizeof realName);
            return rs;
        }
        int fd = open(realName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int saved = errno;
            if (recorder.forget)
                recorder.forget(realName);
            if (saved == EEXIST)
                continue;
            errno = saved;
            return ZQ_RSOSCallFailed;
        }
        FILE *f = fdopen(fd, "wb");
        if (f == nullptr) {
            int saved = errno;
            close(fd);
            unlink(realName);
            if (recorder.forget)
                recorder.forget(realName);
            errno = saved;
            return ZQ_RSOSCallFailed;
        }
        *stream = f;
        return ZQ_RSNoError;
    }
    memset(realName, 0, sizeof realName);
    return ZQ_RSTooMany;
}
