/*
 * Turns event reports into lines for syslog, or for a sink that takes its place. A report is
 * rendered from the message table's text and the caller's strings, given a syslog priority, and
 * then delivered under one process-wide lock. Formatting into a caller's buffer uses the same
 * rendering but needs neither a log nor the lock. Text over the limit is cut at a character
 * boundary, which the formatter reports as ERANGE while a report is still sent.
 */
#include "zq_eventlog.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include <mutex>
#include <new>
#include <string>

#include "zq_messages.h"

// The name stays in this object because openlog keeps the pointer it is given and does not copy
// the text.
struct ZQ_OS_EventLog {
    std::string source;
};

namespace {

std::mutex logLock;  // the sink and syslog's process-wide ident
ZQ_OS_EventLogSink sinkFunc = nullptr;
void *sinkContext = nullptr;

/* Appends s, keeping at most `limit` bytes; false once something was cut.
 * A cut text (UTF-8) keeps whole characters only. */
bool append(std::string &out, const char *s, size_t n, size_t limit)
{
    // Callers keep out.size() at or below limit, so this cannot wrap.
    size_t room = limit - out.size();
    if (n > room) {
        // s[room] is the first byte to be dropped; if it is a continuation byte, the cut would
        // split a character. With room 2 and the bytes 'a' C3 A9, s[2] is A9, so room falls to 1
        // and only 'a' is kept.
        while (room > 0 && (static_cast<unsigned char>(s[room]) & 0xC0) == 0x80)
            room--;
        out.append(s, room);
        return false;
    }
    out.append(s, n);
    return true;
}

// Builds the text up to limit bytes and returns false if it was cut. May throw when memory runs
// out, so callers wrap it in a try block.
bool render(uint32_t eventId, uint16_t numStrings, const char *const *strings, std::string &out, size_t limit)
{
    // Missing and NULL strings become empty text, so a placeholder with too few strings is
    // harmless.
    auto str = [&](unsigned i) -> const char * {
        return i < numStrings && strings[i] != nullptr ? strings[i] : "";
    };
    const char *text = ZQ_Msg_Text(eventId);
    if (text == nullptr) {
        // An id without a table entry still yields its strings, joined by blanks.
        bool whole = true;
        for (unsigned i = 0; i < numStrings && whole; i++) {
            if (i > 0)
                whole = append(out, " ", 1, limit);
            whole = whole && append(out, str(i), strlen(str(i)), limit);
        }
        return whole;
    }
    // The stored line end is left off, as each report is one line.
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    for (size_t i = 0; i < len;) {
        const char *pct = static_cast<const char *>(memchr(text + i, '%', len - i));
        size_t plain = pct ? static_cast<size_t>(pct - (text + i)) : len - i;
        if (!append(out, text + i, plain, limit))
            return false;
        i += plain;
        if (i >= len)
            break;
        i++;  // the '%'
        // Placeholders count from 1 and have one or two digits: %1 takes strings[0], %12 takes
        // strings[11]. "%%" gives one percent sign, and a '%' before anything else is kept as it
        // is.
        if (i < len && text[i] >= '1' && text[i] <= '9') {
            unsigned n = static_cast<unsigned>(text[i++] - '0');
            if (i < len && text[i] >= '0' && text[i] <= '9')
                n = n * 10 + static_cast<unsigned>(text[i++] - '0');
            if (!append(out, str(n - 1), strlen(str(n - 1)), limit))
                return false;
        } else if (i < len && text[i] == '%') {
            i++;
            if (!append(out, "%", 1, limit))
                return false;
        } else if (!append(out, "%", 1, limit)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int ZQ_OS_EventLogOpen(const char *source, ZQ_OS_EventLog **log)
{
    if (log == nullptr)
        return EINVAL;
    *log = nullptr;
    // Names of 1 to 255 bytes are accepted; strnlen reads no further than 256 bytes of a longer
    // one.
    if (source == nullptr || source[0] == '\0' || strnlen(source, 256) > 255)
        return EINVAL;
    auto *l = new (std::nothrow) ZQ_OS_EventLog;
    if (l == nullptr)
        return ENOMEM;
    try {
        l->source = source;
    } catch (...) {
        delete l;
        return ENOMEM;
    }
    *log = l;
    return 0;
}

void ZQ_OS_EventLogClose(ZQ_OS_EventLog *log)
{
    if (log == nullptr)
        return;
    {
        /* syslog may still point at this source's text: let it forget it. */
        std::lock_guard<std::mutex> guard(logLock);
        closelog();
    }
    delete log;
}

// For an id in the table the severity bits decide and type is ignored: 0x80000002 >> 30 is 2, a
// warning. For other ids type decides, error before warning.
int ZQ_OS_EventLogPriority(uint16_t type, uint32_t eventId)
{
    if (ZQ_Msg_Text(eventId) != nullptr) {
        switch (ZQ_MSG_SEVERITY(eventId)) {
        case ZQ_MSG_SEVERITY_WARNING: return LOG_WARNING;
        case ZQ_MSG_SEVERITY_ERROR: return eventId == ZQ_MSG_ALERT_FATAL ? LOG_CRIT : LOG_ERR;
        default: return LOG_INFO;
        }
    }
    if (type & ZQ_EVENTLOG_ERROR_TYPE)
        return LOG_ERR;
    if (type & ZQ_EVENTLOG_WARNING_TYPE)
        return LOG_WARNING;
    return LOG_INFO;
}

int ZQ_OS_EventLogFormat(uint32_t eventId, uint16_t numStrings, const char *const *strings, char *buff,
                         size_t buffSize)
{
    if (buff == nullptr || buffSize == 0 || (numStrings > 0 && strings == nullptr))
        return EINVAL;
    try {
        std::string text;
        // One byte is held back for the terminator, so the copy below fits even when the text was
        // cut.
        bool whole = render(eventId, numStrings, strings, text, buffSize - 1);
        memcpy(buff, text.data(), text.size());
        buff[text.size()] = '\0';
        return whole ? 0 : ERANGE;
    } catch (...) {
        buff[0] = '\0';
        return ENOMEM;
    }
}

int ZQ_OS_EventLogReport(ZQ_OS_EventLog *log, uint16_t type, uint32_t eventId, uint16_t numStrings,
                         const char *const *strings)
{
    if (log == nullptr || (numStrings > 0 && strings == nullptr))
        return EINVAL;
    std::string text;
    try {
        render(eventId, numStrings, strings, text, ZQ_EVENTLOG_TEXT_MAX);  // a cut report still goes out
    } catch (...) {
        return ENOMEM;
    }
    int priority = ZQ_OS_EventLogPriority(type, eventId);
    std::lock_guard<std::mutex> guard(logLock);
    if (sinkFunc != nullptr) {
        // Called with logLock held, so a sink must not report, close a log or set a sink: the
        // mutex is not recursive.
        sinkFunc(sinkContext, priority, log->source.c_str(), text.c_str());
        return 0;
    }
    // The ident is shared by the whole process, so it is set anew for each report; another log may
    // have reported in between.
    openlog(log->source.c_str(), LOG_PID, LOG_DAEMON);
    // The text goes in as an argument, since a '%' in it would otherwise be read as a format.
    syslog(priority, "%s", text.c_str());
    return 0;
}

// Function and context change together under the lock, so no report sees a mixed pair. NULL
// returns reports to syslog.
void ZQ_OS_EventLogSinkSet(ZQ_OS_EventLogSink sink, void *context)
{
    std::lock_guard<std::mutex> guard(logLock);
    sinkFunc = sink;
    sinkContext = context;
}
