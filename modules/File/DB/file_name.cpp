/* Disk file names and their exclusive creation (see file_name.h). */
#include "file_name.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <sys/random.h>

// Builds time-stamped disk file names, recognises such names again, and creates the files
// exclusively. ZQ_File_Create asks ZQ_File_Name for a candidate, lets the recorder note it, then
// opens it, going round again while names are taken. The namer carries the counter from call to
// call, so each attempt continues where the last one stopped. A drawn token only enters names once
// it is placed in the namer.
ZQ_RS ZQ_File_TokenDraw(std::string *token)
{
    uint8_t bits[kFileTokenLength / 2];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until all four bytes are filled.
    while (got < sizeof bits) {
        const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ZQ_RSOSCallFailed;
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    token->clear();
    for (uint8_t b : bits) {
        // High half first: byte 0x3f gives "3f", so four bytes make the eight digits.
        token->push_back(kHex[b >> 4]);
        token->push_back(kHex[b & 15]);
    }
    return ZQ_RSNoError;
}

bool ZQ_File_NameMade(const char *name, const std::string &prefix, std::string *token)
{
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char *p = name + prefix.size();
    static const char kForm[] = "dddddddd_dddddd_dddd";
    // A name that ends early fails here, since its terminator matches neither a digit nor '_'; p
    // therefore never runs past the end.
    for (size_t i = 0; i < sizeof kForm - 1; i++, p++)
        if (kForm[i] == 'd' ? (*p < '0' || *p > '9') : *p != kForm[i])
            return false;
    if (*p == 0) {
        if (token != nullptr)
            token->clear();
        return true;
    }
    if (*p++ != '_')
        return false;
    for (size_t i = 0; i < kFileTokenLength; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f')))
            return false;
    // Refuses longer tails, such as a ninth hex digit.
    if (p[kFileTokenLength] != 0)
        return false;
    if (token != nullptr)
        token->assign(p, kFileTokenLength);
    return true;
}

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
    // Advanced before the last length check, so a name refused there still uses up a value.
    namer->counter++;
    if (namer->counter >= kFileCounterRange)
        namer->counter %= kFileCounterRange;
    /* Four digits, the token with its "_", and the terminator. */
    const size_t tail = namer->token.empty() ? 0 : 1 + namer->token.size();
    // With "file" and "M_", head is 7 and the stamp 16, so length is 23; a token adds 9, and 23 +
    // 5 + 9 = 37 bytes are needed.
    if (length + 5 + tail > kFileNameSize) {
        memset(realName, 0, sizeof realName);
        return ZQ_RSBufferOverflow;
    }
    snprintf(realName + length, kFileNameSize - length, "%04u%s%s", static_cast<unsigned>(namer->counter),
             namer->token.empty() ? "" : "_", namer->token.c_str());
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_Create(ZQ_File_Namer *namer, const ZQ_Time *now, char (&realName)[kFileNameSize], FILE **stream,
                     const ZQ_File_Recorder &recorder)
{
    *stream = nullptr;
    // As now stays fixed, 10000 attempts try each counter value once, wherever the counter stood.
    for (uint32_t attempt = 0; attempt < kFileCounterRange; attempt++) {
        ZQ_RS rs = ZQ_File_Name(namer, now, realName);
        if (rs == ZQ_RSNoError && recorder.record)
            rs = recorder.record(realName);
        if (rs != ZQ_RSNoError) {
            memset(realName, 0, sizeof realName);
            return rs;
        }
        // O_EXCL makes the existence check and the creation one step, so two processes cannot both
        // obtain the name.
        int fd = open(realName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Saved because the recorder's callback may change errno, which is still needed below.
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
            // The exclusive open proved this file is new, so no earlier content is removed.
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
