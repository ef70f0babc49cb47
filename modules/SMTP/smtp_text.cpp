/* The SMTP connection's text pieces (see smtp_text.h). */
#include "smtp_text.h"

#include <ctype.h>
#include <string.h>

#include "zq_status.h"

namespace {

// Ignores case on one side only: p is folded to upper case, so word must be given in upper case. p
// needs no terminating zero.
bool wordIs(const char *p, size_t n, const char *word)
{
    // Comparing lengths first keeps a mere prefix such as "PLAI" from matching, and keeps the loop
    // inside word.
    if (strlen(word) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (toupper(static_cast<unsigned char>(p[i])) != word[i])
            return false;
    return true;
}

/* An EHLO keyword line "AUTH mech mech ..." (or the older "AUTH=mech ..."):
 * the mechanisms it lists. */
void readAuth(SmtpReply &r, const char *text, size_t n)
{
    // The length test comes first because text[4] is read after it; a bare "AUTH" lists nothing
    // and is skipped.
    if (n < 5 || !wordIs(text, 4, "AUTH") || (text[4] != ' ' && text[4] != '='))
        return;
    size_t i = 5;
    // Blanks at the end yield an empty word, which matches neither name. The flags are only ever
    // set here, so several AUTH lines of one reply add up.
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t'))
            i++;
        const size_t start = i;
        while (i < n && text[i] != ' ' && text[i] != '\t')
            i++;
        if (wordIs(text + start, i - start, "PLAIN"))
            r.authPlain = true;
        else if (wordIs(text + start, i - start, "LOGIN"))
            r.authLogin = true;
    }
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

void SmtpReply::reset()
{
    code = 0;
    complete = false;
    lastText.clear();
    texts.clear();
    authPlain = authLogin = false;
}

ZQ_RS SmtpReply::line(const char *text, size_t length)
{
    // A finished reply stays readable until the next line arrives; that line clears it even if it
    // then proves malformed.
    if (complete)
        reset();
    if (length < 3 || !isdigit(static_cast<unsigned char>(text[0])) ||
        !isdigit(static_cast<unsigned char>(text[1])) || !isdigit(static_cast<unsigned char>(text[2])) ||
        (length > 3 && text[3] != ' ' && text[3] != '-'))
        return ZQ_RSInvalidPDU;
    code = static_cast<uint16_t>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
    // "250-AUTH PLAIN" gives the 10 characters "AUTH PLAIN"; "250" and "250 " both give an empty
    // text.
    const char *t = length > 4 ? text + 4 : "";
    const size_t n = length > 4 ? length - 4 : 0;
    lastText.assign(t, n);
    // Lines past the limit are not kept, but they still set lastText and are still searched for
    // AUTH.
    if (texts.size() < ZQ_SMTP_REPLY_LINES_MAX)
        texts.push_back(lastText);
    readAuth(*this, t, n);
    // "250-SIZE" leaves the reply open, while "250 OK" or a bare "250" ends it.
    complete = length == 3 || text[3] == ' ';
    return ZQ_RSNoError;
}

ZQ_RS SmtpReply::status() const
{
    // The higher bound is tested first, since a 5xx code would also pass the test for 400.
    if (code >= 500)
        return ZQ_RSRejected;
    if (code >= 400)
        return ZQ_RSServerNotReady;
    return ZQ_RSNoError;
}

void SmtpBodyStuffer::put(const char *bytes, size_t length, std::string &out)
{
    for (size_t i = 0; i < length; i++) {
        const char c = bytes[i];
        // A CR is written at once and its LF only when the next byte is known, so a CR LF split
        // over two writes stays one line end. After "a\r", the write "\n.b" adds "\n..b".
        if (lastCR_) {
            lastCR_ = false;
            out += '\n';
            lineStart_ = true;
            if (c == '\n')
                continue;
        }
        if (c == '\r') {
            out += '\r';
            lastCR_ = true;
        } else if (c == '\n') {
            out += "\r\n";
            lineStart_ = true;
        } else {
            if (c == '.' && lineStart_)
                out += '.';
            out += c;
            lineStart_ = false;
        }
    }
}

void SmtpBodyStuffer::endLine(std::string &out)
{
    // A CR at the very end still lacks its LF. Adding it puts the stuffer at a line start, so the
    // next test adds no second line end; empty content gets none either.
    if (lastCR_) {
        out += '\n';
        lastCR_ = false;
        lineStart_ = true;
    }
    if (!lineStart_) {
        out += "\r\n";
        lineStart_ = true;
    }
}

void SmtpQpEncoder::token(const char *t, size_t n, std::string &out)
{
    // Stopping at 75 leaves the 76th column for the "=" of the soft break. Tokens are never split:
    // at 73 characters, "=3D" would make 76 and moves to the next line.
    if (lineLength_ + n > 75) {
        out += "=\r\n";
        lineLength_ = 0;
    }
    out.append(t, n);
    lineLength_ += n;
}

void SmtpQpEncoder::encoded(unsigned char c, std::string &out)
{
    const char t[3] = {'=', kHex[c >> 4], kHex[c & 0xF]};
    token(t, 3, out);
}

void SmtpQpEncoder::spaceRaw(std::string &out)
{
    // Called once another byte follows the held space or tab, which therefore does not end the
    // line and may stay as it is.
    if (pendingSpace_ != 0)
        token(&pendingSpace_, 1, out);
    pendingSpace_ = 0;
}

void SmtpQpEncoder::put(const char *bytes, size_t length, std::string &out, bool binary)
{
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (pendingCR_) {
            pendingCR_ = false;
            if (c == '\n' && !binary) {
                /* A hard line break: white space before it is encoded. */
                if (pendingSpace_ != 0)
                    encoded(static_cast<unsigned char>(pendingSpace_), out);
                pendingSpace_ = 0;
                out += "\r\n";
                lineLength_ = 0;
                continue;
            }
            // The CR had no LF after it, so it is data: "a \rb" becomes "a =0Db". The space goes
            // out first to keep the order, and the current byte is still handled below.
            spaceRaw(out);
            encoded('\r', out);
        }
        if (c == '\r' && !binary) {
            pendingCR_ = true;
        } else if (c == ' ' || c == '\t') {
            // Of several blanks in a row only the last is held back, as only that one can end the
            // line.
            spaceRaw(out);
            pendingSpace_ = static_cast<char>(c);
        } else {
            spaceRaw(out);
            // Space and tab are dealt with above, so this takes the control bytes, a lone LF
            // ("=0A"), "=" and everything from 127 up.
            if (c < 33 || c > 126 || c == '=') {
                encoded(c, out);
            } else {
                const char t = static_cast<char>(c);
                token(&t, 1, out);
            }
        }
    }
}

void SmtpQpEncoder::flush(std::string &out)
{
    if (pendingCR_) {
        // With a CR held, the space before it is followed by "=0D" and can stay raw; otherwise it
        // would end the output and is encoded. Needed after the last put, or these bytes are lost.
        spaceRaw(out);
        encoded('\r', out);
        pendingCR_ = false;
    } else if (pendingSpace_ != 0) {
        encoded(static_cast<unsigned char>(pendingSpace_), out);
        pendingSpace_ = 0;
    }
}

bool ZQ_SMTP_AddressSafe(const char *address)
{
    if (address == nullptr || address[0] == 0)
        return false;
    // Read unsigned, so that bytes from 128 up do not count as control bytes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(address); *p != 0; p++)
        if (*p < 32 || *p == 127 || *p == '<' || *p == '>')
            return false;
    return true;
}
