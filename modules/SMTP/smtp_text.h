/* The SMTP connection's text pieces, free of I/O so that tests and the
 * fuzz target reach them on their own:
 *   - the reply reader, fed one line at a time (without its CR LF), for
 *     replies of any number of lines; it keeps the code, the last line's
 *     text, the first line texts and the AUTH mechanisms an EHLO reply
 *     lists;
 *   - the body stuffer, through which every byte of a mail's content
 *     passes: it doubles a "." that starts a line, whichever write the
 *     line starts in, and turns a bare CR or LF into CR LF;
 *   - the quoted-printable encoder, whose line state carries over from one
 *     chunk to the next (lines of at most 76 characters; in text CR LF is
 *     kept as a hard line break, white space before it encoded; in binary
 *     data CR and LF are encoded like any other byte, so that every byte
 *     decodes as it was written);
 *   - the check of an address written into the dialogue. */
#ifndef SMTP_TEXT_H
#define SMTP_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "zq_defs.h"

/* Line texts of one reply kept for the reply parsers. */
#define ZQ_SMTP_REPLY_LINES_MAX 32

struct SmtpReply {
    uint16_t code = 0;      /* the code of the last line read; 0 before one */
    bool complete = false;  /* the last line of the reply has been read */
    std::string lastText;   /* text of the last line read (after the code) */
    std::vector<std::string> texts; /* first ZQ_SMTP_REPLY_LINES_MAX texts */
    bool authPlain = false; /* an AUTH line lists PLAIN */
    bool authLogin = false; /* an AUTH line lists LOGIN */

    /* Starts a new reply. */
    void reset();
    /* Reads one line: 0 (complete set at the reply's last line), or
     * ZQ_RSInvalidPDU for a line of fewer than 3 characters, a code that
     * is not three digits, or a fourth character other than " " or "-".
     * A line after the last one starts a new reply. */
    ZQ_RS line(const char *text, size_t length);
    /* The status of a complete reply: 0 below 400, ZQ_RSServerNotReady for
     * 4xx, ZQ_RSRejected for 5xx. */
    ZQ_RS status() const;
};

/* Dot-stuffing and line-end repair of a mail's content, across writes. */
class SmtpBodyStuffer {
public:
    /* The content starts: the next byte begins a line. */
    void reset()
    {
        lineStart_ = true;
        lastCR_ = false;
    }
    void put(const char *bytes, size_t length, std::string &out);
    /* Ends the current line, if one is open (before the final "."). */
    void endLine(std::string &out);
    bool atLineStart() const { return lineStart_ && !lastCR_; }

private:
    bool lineStart_ = true;
    bool lastCR_ = false;
};

/* Quoted-printable (RFC 2045) across chunks. */
class SmtpQpEncoder {
public:
    void reset()
    {
        lineLength_ = 0;
        pendingCR_ = false;
        pendingSpace_ = 0;
    }
    /* binary: the bytes are data, not text (see above). */
    void put(const char *bytes, size_t length, std::string &out, bool binary = false);
    /* Writes what the encoder holds back (a trailing space or CR). */
    void flush(std::string &out);

private:
    void token(const char *t, size_t n, std::string &out);
    void encoded(unsigned char c, std::string &out);
    void spaceRaw(std::string &out);
    size_t lineLength_ = 0;
    bool pendingCR_ = false;
    char pendingSpace_ = 0;
};

/* True when the address may be written between angle brackets: not
 * empty, and no CR, LF, "<", ">" or other control byte. */
bool ZQ_SMTP_AddressSafe(const char *address);

#endif
