/* Alerts: entries, formatting, the three sinks (system log, standard error,
 * XML log file), alert handlers and incidents. */
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_internal.h"
#include "zq_alert.h"
#include "zq_dir.h"
#include "zq_eventlog.h"
#include "zq_facade.h"
#include "zq_iconv.h"
#include "zq_mem.h"
#include "zq_program.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "zq_xml.h"
#include "alert_internal.h"

namespace {

/* Event ids of the system log. */
constexpr uint32_t kEventInfo = 0x40000001;
constexpr uint32_t kEventWarning = 0x80000002;
constexpr uint32_t kEventFailure = 0xC0000003;
constexpr uint32_t kEventFatal = 0xC0000004;
constexpr uint32_t kEventStarted = 0x40000005;
constexpr uint32_t kEventStopped = 0x40000006;

constexpr size_t kLogNameMax = 259;      /* a log file name stays below 260 characters */
constexpr int kLogNamesPerSecond = 1000; /* log files one second's name may number */
constexpr size_t kLogMessageMax = 4095;  /* bytes of a message in the log file */
constexpr size_t kConsoleTextMax = 4 * ZQ_ENGINE_ALERT_TEXT_MAX; /* bytes: a whole message as UTF-8 */
constexpr size_t kSourceTextMax = 128;   /* units of module and label in the system log */
constexpr size_t kDirectTextMax = 4096;  /* bytes of an AlertDirect message */
constexpr uint32_t kSubjectMax = 255;    /* units of an incident's journal subject */
constexpr uint32_t kIncidentType = 0x08000000;

/* The log file: attribute values in double quotes, entries indented by two
 * spaces. */
const zq_xml::Style kLogStyle{'"', "  ", "\n", 0};
const char kLogEnd[] = "</log>\n";
/* The format file. */
const zq_xml::Style kFormatStyle{'\'', "   ", "\n", 0};

struct AlertState {
    int32_t logLevel = 2;
    bool logToStderr = false;
    bool logToFile = true;
    bool logToSystem = false;
    /* The log file holds, at every moment, a whole document: its head, the
     * entries written so far and the end tag kLogEnd, which each new entry
     * is written over (with the end tag behind it). */
    int logFd = -1;
    off_t logEnd = 0;               /* where kLogEnd begins */
    zq_xml::Writer log{kLogStyle}; /* the log file's elements, open ones kept */
    ZQ_OS_EventLog *evtLog = nullptr;
    bool moduleInitialized = false;
    std::vector<ZQ_Res_Handle> handlers; /* in registration order */
};

AlertState st;
/* The host runs in a console: warnings and worse go to standard error too. */
bool console = false;
/* While the engine starts and this component has not, alerts (the
 * configuration's reports on its values) are kept on the heap, and raised
 * when it has started, so that the log file and the console see them. */
bool holding = false;
std::vector<ZQ_Engine_AlertEntry *> held;
constexpr size_t kHeldMax = 64;
uint32_t alertParams = 0;
/* The entry being raised: an unlock in a handler never destroys it under
 * the raise's feet (the raise destroys it when no lock is left). */
ZQ_Engine_AlertEntry *raising = nullptr;
ZQ_Engine_IncidentFileFunc incidentFile = nullptr;
/* The host's function for the end of the start. */
void (*onStarted)(void) = nullptr;

/* ---- Small helpers ---- */

ZQ_WCHAR *wdupN(const ZQ_WCHAR *s, size_t len)
{
    ZQ_WCHAR *w = (ZQ_WCHAR *)ZQ_Mem_Alloc((len + 1) * sizeof(ZQ_WCHAR));
    if (!w)
        return nullptr;
    memcpy(w, s, len * sizeof(ZQ_WCHAR));
    w[len] = 0;
    return w;
}

/* 8-bit text (an address, a file name, a server's answer) as UTF-16: read
 * as UTF-8, a byte that is no part of a UTF-8 character as the Latin-1
 * character of its value (ZQ_WChar_FromUtf8). */
ZQ_WCHAR *widenN(const char *s, size_t len)
{
    const uint32_t bytes = len < UINT32_MAX / 2 ? (uint32_t)len : UINT32_MAX / 2;
    const uint32_t units = ZQ_WChar_FromUtf8(s, bytes, nullptr, 0); /* at most one a byte */
    ZQ_WCHAR *w = (ZQ_WCHAR *)ZQ_Mem_Alloc(((size_t)units + 1) * sizeof(ZQ_WCHAR));
    if (!w)
        return nullptr;
    ZQ_WChar_FromUtf8(s, bytes, w, units + 1);
    return w;
}

/* A constructor's result: counted when it was made. */
ZQ_WCHAR *counted(ZQ_WCHAR *w)
{
    if (w)
        alertParams++;
    return w;
}

ZQ_WCHAR *printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
ZQ_WCHAR *printed(const char *format, ...)
{
    char buff[32];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buff, sizeof buff, format, args);
    va_end(args);
    return counted(widenN(buff, n < 0 ? 0 : (size_t)n));
}

const ZQ_Engine_AlertLabel *findLabel(uint32_t id)
{
    if (id == 0)
        return nullptr;
    for (const ZQ_Engine_AlertLabel *l = alertLabels; l->id != 0; l++)
        if (l->id == id)
            return l;
    return nullptr;
}

ZQ_Engine_AlertLabel *findLabelRow(uint32_t id)
{
    return const_cast<ZQ_Engine_AlertLabel *>(findLabel(id));
}

const char *labelText(uint32_t id)
{
    if (id == 0)
        return "Unspecified";
    const ZQ_Engine_AlertLabel *l = findLabel(id);
    return l ? l->label : "UnknownAlert";
}

const char *levelWord(int32_t level)
{
    static const char *const words[] = {"Info", "Warning", "Failure", "Fatal Error"};
    return words[level - 1];
}

const char *levelType(int32_t level)
{
    static const char *const types[] = {"info", "warning", "failure", "fatal"};
    return types[level - 1];
}

/* UTF-16 as UTF-8, at most outMax bytes and never a cut character; half a
 * surrogate pair becomes '?'. Every sink writes alerts so. */
std::string toUtf8(const ZQ_WCHAR *text, size_t outMax)
{
    std::string out(outMax + 1, '\0');
    const uint32_t units = (uint32_t)ZQ_WChar_Length(text);
    ZQ_WChar_ToUtf8(text, units, &out[0], (uint32_t)out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

std::string cut(const char *s, size_t max)
{
    std::string out = s ? s : "";
    if (out.size() > max)
        out.resize(max);
    return out;
}

/* ---- The system log ---- */

void osReport(ZQ_OS_EventLog *log, uint16_t type, uint32_t eventId, uint16_t count, const char *const *strings)
{
    int err = ZQ_OS_EventLogReport(log, type, eventId, count, strings);
    if (err != 0)
        ZQ_TRACE_WARN("Engine:Alert", "OSWrite: could not report the event, error %d", err);
}

void levelEvent(int32_t level, uint16_t *type, uint32_t *eventId)
{
    switch (level) {
    case ZQ_ALERT_INFO:
        *type = ZQ_EVENTLOG_INFORMATION_TYPE, *eventId = kEventInfo;
        break;
    case ZQ_ALERT_WARNING:
        *type = ZQ_EVENTLOG_WARNING_TYPE, *eventId = kEventWarning;
        break;
    case ZQ_ALERT_FATAL:
        *type = ZQ_EVENTLOG_ERROR_TYPE, *eventId = kEventFatal;
        break;
    default:
        *type = ZQ_EVENTLOG_ERROR_TYPE, *eventId = kEventFailure;
        break;
    }
}

void osNotify(ZQ_OS_EventLog *log, int32_t level, const char *module, const char *label, const char *text)
{
    uint16_t type;
    uint32_t eventId;
    levelEvent(level, &type, &eventId);
    std::string m = cut(module, kSourceTextMax), l = cut(label, kSourceTextMax);
    const char *strings[3] = {m.c_str(), l.c_str(), text};
    osReport(log, type, eventId, 3, strings);
}

/* ---- The sinks ---- */

bool anySinkOn()
{
    return st.logToSystem || st.logToStderr || console || (st.logToFile && st.logFd >= 0);
}

void toStderr(int32_t level, const ZQ_Time *time, const char *module, const char *label, const char *text)
{
    fprintf(stderr, "--- %s ---\n  %s %s %s: %s\n---\n", levelWord(level), ZQ_Time_ToString(time), module, label,
            text);
    fflush(stderr);
}

/* Writes all of text at the offset; false when the file took less. */
bool writeAt(int fd, const std::string &text, off_t at)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* Puts the writer's pending text (whole entries) into the log file in front
 * of its end tag. Text the file cannot take whole (a full disk, a file size
 * limit) is not written at all: the file is cut back to the entries before
 * it, and their end tag is written again within the space it had. */
void logAppend()
{
    std::string piece = st.log.Out();
    st.log.Clear();
    size_t entry = piece.size();
    piece += kLogEnd;
    if (writeAt(st.logFd, piece, st.logEnd)) {
        st.logEnd += static_cast<off_t>(entry);
        return;
    }
    int err = errno;
    if (ftruncate(st.logFd, st.logEnd) != 0 || !writeAt(st.logFd, kLogEnd, st.logEnd))
        err = errno;
    ZQ_TRACE_WARN("Engine:Alert", "log file: an entry of %zu bytes was not written (%s)", entry, strerror(err));
}

void toSinks(const ZQ_Engine_AlertEntry *a, const ZQ_WCHAR *text)
{
    const char *label = labelText(a->id);
    if (st.logToSystem && st.evtLog)
        osNotify(st.evtLog, a->level, a->module, label, toUtf8(text, ZQ_EVENTLOG_TEXT_MAX).c_str());
    if (a->level < ZQ_ALERT_INFO || a->level > ZQ_ALERT_FATAL)
        return;
    if (st.logToStderr || (console && a->level >= ZQ_ALERT_WARNING))
        toStderr(a->level, &a->time, a->module, label, toUtf8(text, kConsoleTextMax).c_str());
    if (st.logToFile && st.logFd >= 0) {
        st.log.Begin("entry");
        st.log.Attribute("type", levelType(a->level));
        st.log.Attribute("time", ZQ_Time_ToString(&a->time));
        st.log.Attribute("module", a->module);
        st.log.Attribute("id", label);
        st.log.Text(toUtf8(text, kLogMessageMax).c_str());
        st.log.End();
        logAppend();
    }
}

/* ---- Entries ---- */

/* A kept entry (made before the component started) has no handle. */
bool isHeld(const ZQ_Engine_AlertEntry *a)
{
    return ZQ_Res_HandleIsNull(a->handle);
}

void destroyEntry(ZQ_Engine_AlertEntry *a)
{
    if (isHeld(a)) {
        ZQ_Mem_Free(a);
        return;
    }
    ZQ_Res_Handle h = a->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_ALERT, &h);
}

/* Copies bytes into the entry's store; NULL when they do not fit. */
char *storeBytes(ZQ_Engine_AlertEntry *a, const void *src, size_t size, bool even)
{
    if (even && ((a->valsPtr - a->vals) & 1)) {
        if (a->valsFree == 0)
            return nullptr;
        a->valsPtr++;
        a->valsFree--;
    }
    if (size > a->valsFree)
        return nullptr;
    char *p = a->valsPtr;
    memcpy(p, src, size);
    a->valsPtr += size;
    a->valsFree -= (uint32_t)size;
    return p;
}

/* Makes an entry from params (each freed here, NULL ones skipped). */
ZQ_Engine_AlertEntry *makeEntry(const char *module, uint32_t id, uint32_t count, ZQ_WCHAR *const *params)
{
    ZQ_Engine_AlertEntry *a = nullptr;
    ZQ_Res_Handle h{0, 0};
    if (holding && !st.moduleInitialized) {
        a = (ZQ_Engine_AlertEntry *)ZQ_Mem_Alloc(sizeof *a);
        if (a)
            memset(a, 0, sizeof *a);
    } else if (ZQ_Res_Create(ZQ_RES_TYPE_ALERT, &h, (void **)&a) != ZQ_RSNoError) {
        a = nullptr;
    }
    if (a) {
        a->handle = h;
        ZQ_Time_Now(&a->time);
        a->valsPtr = a->vals;
        a->valsFree = sizeof a->vals;
        /* The module name comes first, so it always fits (cut if it must). */
        std::string m = cut(module, sizeof a->vals / 4);
        a->module = storeBytes(a, m.c_str(), m.size() + 1, false);
        a->id = id;
    }
    for (uint32_t i = 0; i < count; i++) {
        ZQ_WCHAR *p = params[i];
        if (!p)
            continue;
        if (a && a->paramCount < ZQ_ENGINE_ALERT_PARAMS_KEPT) {
            const char *kept = storeBytes(a, p, (ZQ_WChar_Length(p) + 1) * sizeof(ZQ_WCHAR), true);
            if (kept)
                a->params[a->paramCount++] = (const ZQ_WCHAR *)(const void *)kept;
        }
        ZQ_Mem_Free(p);
    }
    return a;
}

void copyW(ZQ_WCHAR *dst, size_t dstSize, const ZQ_WCHAR *src)
{
    size_t i = 0;
    for (; src && src[i] && i + 1 < dstSize; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

void copyS(char *dst, size_t dstSize, const char *src)
{
    snprintf(dst, dstSize, "%s", src ? src : "");
}

void callHandlers(ZQ_Engine_AlertEntry *a)
{
    /* A copy: a handler may add or remove handlers. */
    std::vector<ZQ_Res_Handle> order = st.handlers;
    for (ZQ_Res_Handle h : order) {
        ZQ_Engine_AlertHandler *hd = nullptr;
        if (ZQ_Res_Find(ZQ_RES_TYPE_ALERT_HANDLER, h, (void **)&hd) != ZQ_RSNoError)
            continue;
        if (hd->level > a->level)
            continue;
        hd->function(a->handle, a->time, a->module, a->file, a->line, a->id, a->level, a->paramCount,
                     a->params);
    }
}

ZQ_RS deliver(ZQ_Engine_AlertEntry *a);

/* Raises the entry; for an incident the entry stays (the caller files and
 * destroys it), otherwise it is destroyed unless a handler keeps it. */
ZQ_RS raise(int32_t level, const char *file, uint32_t line, ZQ_Engine_AlertEntry *a)
{
    a->line = line;
    a->level = level;
    const char *f = file ? file : "";
    a->file = storeBytes(a, f, strlen(f) + 1, false);
    if (!a->file) {
        ZQ_TRACE_FAIL("Engine:Alert", "Alert: failed (%s)", ZQ_RS_ToString(ZQ_RSBufferOverflow));
        destroyEntry(a);
        return ZQ_RSBufferOverflow;
    }
    if (isHeld(a)) {
        /* Incidents need the journal, which cannot run yet. */
        bool incident = a->incident;
        if (incident || held.size() >= kHeldMax) {
            ZQ_TRACE_WARN("Engine:Alert", "Alert: %s %u dropped before the start", a->module, a->id);
            destroyEntry(a);
            return incident ? ZQ_RSNotInitialized : ZQ_RSNoError;
        }
        held.push_back(a);
        return ZQ_RSNoError;
    }
    return deliver(a);
}

/* Filters, formats and hands the raised entry to the sinks and handlers. */
ZQ_RS deliver(ZQ_Engine_AlertEntry *a)
{
    int32_t level = a->level;
    bool below = level < st.logLevel;
    if (!a->incident && below) {
        destroyEntry(a);
        return ZQ_RSNoError;
    }
    bool sinks = anySinkOn();
    if (sinks || a->incident) {
        ZQ_RS rs = ZQ_Engine_AlertFormat(a->id, a->paramCount, a->params, ZQ_ENGINE_ALERT_TEXT_MAX, a->text);
        if (rs == ZQ_RSNotFound) {
            a->text[0] = 0; /* id 0 or without a row: an empty message */
        } else if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL("Engine:Alert", "Alert: failed (%s)", ZQ_RS_ToString(rs));
            destroyEntry(a);
            return rs;
        }
    }
    if (!a->incident) {
        if (sinks)
            toSinks(a, a->text);
        ZQ_Engine_AlertEntry *outer = raising;
        raising = a;
        callHandlers(a);
        raising = outer;
        if (a->locks == 0)
            destroyEntry(a);
        return ZQ_RSNoError;
    }
    if (sinks && !below) {
        std::vector<ZQ_WCHAR> wrapped(ZQ_ENGINE_ALERT_TEXT_MAX);
        ZQ_WCHAR *type = widenN(a->accountType, strlen(a->accountType));
        ZQ_WCHAR *address = widenN(a->address, strlen(a->address));
        const ZQ_WCHAR *params[4] = {a->user, type, address, a->text};
        ZQ_RS rs = ZQ_RSOutOfMemory;
        if (type && address)
            rs = ZQ_Engine_AlertFormat(1, 4, params, ZQ_ENGINE_ALERT_TEXT_MAX, wrapped.data());
        /* A wrapper that cannot be made leaves the plain message. */
        toSinks(a, rs == ZQ_RSNoError ? wrapped.data() : a->text);
        ZQ_Mem_Free(type);
        ZQ_Mem_Free(address);
    }
    callHandlers(a); /* the caller holds the entry as raising */
    return ZQ_RSNoError;
}

/* ---- The format file ---- */

/* Reads the format file: the text of each "alert" element, nested
 * elements' text included, replaces the format of its row, unless it is a
 * built-in format of an earlier build (alertFormerFormats). */
struct FormatReader : zq_xml::Reader {
    zq_iconv_t fromUtf8 = nullptr;
    ZQ_Engine_AlertLabel *label = nullptr;
    size_t alertDepth = 0; /* depth of the current alert element, 0 outside one */
    std::string content;   /* its character data, UTF-8 */

    void OnStart(const char *name, const char **atts) override;
    void OnEnd(const char *name) override;
    void OnText(const char *text, size_t len) override;
};

/* Enough UTF-8 for the 4096 units an alert format may hold. */
constexpr size_t kFormatBytesMax = 4 * ZQ_ENGINE_ALERT_TEXT_MAX;

void FormatReader::OnStart(const char *name, const char **atts)
{
    if (alertDepth > 0 || strcmp(name, "alert") != 0)
        return;
    alertDepth = Depth();
    content.clear();
    uint32_t id = 0;
    const char *given = Attribute(atts, "id");
    if (given) {
        char *end = nullptr;
        unsigned long v = strtoul(given, &end, 10);
        if (end != given && *end == 0 && v <= 0xFFFFFFFFul)
            id = (uint32_t)v;
    }
    label = findLabelRow(id);
}

void FormatReader::OnEnd(const char *)
{
    if (alertDepth == 0 || Depth() != alertDepth)
        return;
    alertDepth = 0;
    if (!label)
        return;
    /* An earlier build's own text: today's built-in format stands. */
    for (const ZQ_Engine_AlertFormerFormat *f = alertFormerFormats; f->id != 0; f++)
        if (f->id == label->id && content == f->format) {
            ZQ_Mem_Free(label->wFormat);
            label->wFormat = nullptr;
            return;
        }
    size_t bytes = 0;
    ZQ_WCHAR *w = (ZQ_WCHAR *)zq_iconv_convert(fromUtf8, content.data(), content.size(), 1, sizeof(ZQ_WCHAR),
                                               &bytes);
    if (!w)
        return;
    if (bytes / sizeof(ZQ_WCHAR) >= ZQ_ENGINE_ALERT_TEXT_MAX)
        w[ZQ_ENGINE_ALERT_TEXT_MAX - 1] = 0;
    ZQ_Mem_Free(label->wFormat);
    label->wFormat = w;
}

void FormatReader::OnText(const char *text, size_t len)
{
    if (alertDepth == 0 || !label)
        return;
    size_t room = kFormatBytesMax - content.size();
    content.append(text, len < room ? len : room);
}

void freeFormats()
{
    for (ZQ_Engine_AlertLabel *l = alertLabels; l->id != 0; l++) {
        ZQ_Mem_Free(l->wFormat);
        l->wFormat = nullptr;
    }
}

/* Gives every row without a format from the file its built-in one. */
ZQ_RS builtInFormats()
{
    for (ZQ_Engine_AlertLabel *l = alertLabels; l->id != 0; l++) {
        if (l->wFormat)
            continue;
        l->wFormat = widenN(l->format, strlen(l->format));
        if (!l->wFormat)
            return ZQ_RSOutOfMemory;
    }
    return ZQ_RSNoError;
}

/* The logs and the format file of an earlier installation lose the other
 * users' access: the logs name the users and their accounts. */
void ownLogsOnly(const std::string &dir, const std::string &prefix, const std::string &suffix,
                 const std::string &formatFile)
{
    ZQ_Dir_FileOwnerOnly(formatFile.c_str());
    const std::string pattern = dir + "/" + prefix + "*." + suffix;
    ZQ_Dir_Context *search = nullptr;
    const char *name = nullptr;
    for (ZQ_RS rs = ZQ_Dir_FileNameFindFirst(pattern.c_str(), &search, &name, nullptr); rs == ZQ_RSNoError;
         rs = ZQ_Dir_FileNameFindNext(search, &name, nullptr))
        ZQ_Dir_FileOwnerOnly(name); /* the search gives the names with their folder */
    ZQ_Dir_FileNameFindDestroy(search);
}

void writeFormatFile(const char *name)
{
    zq_xml::Writer out(kFormatStyle);
    out.Declaration();
    out.Begin("formats");
    for (const ZQ_Engine_AlertLabel *l = alertLabels; l->id != 0; l++) {
        /* A row that a lookup never finds (a second row of an id) is left
         * out: read back, it would replace the format of the first. */
        if (findLabel(l->id) != l)
            continue;
        out.Begin("alert");
        out.Attribute("id", l->id);
        out.Text(l->format);
        out.End();
    }
    out.End();
    /* Its user's alone, as everything the engine writes. */
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f && fd >= 0)
        close(fd);
    if (!f) {
        ZQ_TRACE_WARN("Engine:Alert", "AlertLibStart: could not create format file '%s' (%s)", name,
                      strerror(errno));
        return;
    }
    if (!out.Flush(f))
        ZQ_TRACE_WARN("Engine:Alert", "AlertLibStart: could not write format file '%s'", name);
    fclose(f);
}

ZQ_RS readFormatFile(const char *name)
{
    struct stat sb;
    if (stat(name, &sb) != 0 && errno == ENOENT) {
        writeFormatFile(name);
        return ZQ_RSNoError;
    }
    FormatReader r;
    r.fromUtf8 = zq_iconv_open("UTF-16LE", "UTF-8");
    if (!r.fromUtf8)
        return ZQ_RSInvalidCharset;
    ZQ_RS rs = r.ParseFile(name);
    zq_iconv_close(r.fromUtf8);
    const zq_xml::Error &e = r.LastError();
    if (rs == ZQ_RSSyntaxError) {
        ZQ_Engine_AlertDirect(ZQ_ALERT_FATAL, "Alerter", "Syntax error in format file '%s', line %d column %d: %s",
                              name, e.line, e.column, e.text.c_str());
    } else if (rs == ZQ_RSNotFound || rs == ZQ_RSOSCallFailed) {
        ZQ_Engine_AlertDirect(ZQ_ALERT_FATAL, "Alerter", "Could not read format file '%s': %s", name,
                              e.text.c_str());
        rs = ZQ_RSOSCallFailed;
    }
    return rs;
}

/* ---- The log file ---- */

void closeLogFile()
{
    if (st.logFd >= 0) {
        /* Its end tag is there already. */
        close(st.logFd);
        st.logFd = -1;
        st.log = zq_xml::Writer(kLogStyle);
    }
}

void alertParams2(const char *module, uint32_t id, int32_t level, const char *a, const char *b)
{
    ZQ_WCHAR *params[2] = {widenN(a, strlen(a)), widenN(b, strlen(b))};
    ZQ_Engine_AlertEntry *e = makeEntry(module, id, 2, params);
    if (e)
        raise(level, __FILE__, __LINE__, e);
}

void alertFileCreate(const char *logDir, const char *logPrefix, const char *logSuffix)
{
    ZQ_Time now;
    ZQ_Time_Now(&now);
    char stamp[32];
    size_t used = 0;
    ZQ_Time_Strftime(stamp, &used, sizeof stamp, FALSE, "%Y%m%d_%H%M%S", &now);
    std::string base = std::string(logDir) + "/" + logPrefix + stamp;
    std::string name = base + "." + logSuffix;
    if (name.size() > kLogNameMax) {
        st.logToFile = false;
        alertParams2("Engine:Alert", 3, ZQ_ALERT_FAILURE, name.c_str(), ZQ_RS_ToString(ZQ_RSBufferOverflow));
        return;
    }
    /* A log of an earlier start within the same second is never
     * overwritten: the new one takes the next free number. */
    int err = 0;
    for (int n = 1; n <= kLogNamesPerSecond; n++) {
        st.logFd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        err = errno;
        if (st.logFd >= 0 || err != EEXIST)
            break;
        std::string next = base + "_" + std::to_string(n) + "." + logSuffix;
        if (next.size() > kLogNameMax)
            break;
        name = next;
    }
    st.log = zq_xml::Writer(kLogStyle);
    st.log.Declaration();
    st.log.Begin("log");
    st.log.Attribute("time", ZQ_Time_ToString(&now));
    st.log.Children();
    std::string head = st.log.Out();
    st.log.Clear();
    if (st.logFd >= 0 && !writeAt(st.logFd, head + kLogEnd, 0)) {
        err = errno;
        close(st.logFd);
        st.logFd = -1;
        unlink(name.c_str());
    }
    if (st.logFd < 0) {
        st.logToFile = false;
        alertParams2("Engine:Alert", 2, ZQ_ALERT_FAILURE, name.c_str(), strerror(err));
        return;
    }
    st.logEnd = static_cast<off_t>(head.size());
}

/* Frees the kept alerts unraised. */
void dropHeld()
{
    for (ZQ_Engine_AlertEntry *a : held)
        ZQ_Mem_Free(a);
    held.clear();
    holding = false;
}

/* Raises the alerts kept until the component started, as entries of their
 * own. */
void releaseHeld()
{
    std::vector<ZQ_Engine_AlertEntry *> list;
    list.swap(held);
    holding = false;
    for (ZQ_Engine_AlertEntry *a : list) {
        ZQ_Engine_AlertEntry *r = nullptr;
        ZQ_Res_Handle h{0, 0};
        if (ZQ_Res_Create(ZQ_RES_TYPE_ALERT, &h, (void **)&r) == ZQ_RSNoError) {
            memcpy(r, a, sizeof *r);
            r->handle = h;
            /* The texts move with the store they live in. */
            auto moved = [&](const void *p) -> char * {
                return p ? r->vals + ((const char *)p - a->vals) : nullptr;
            };
            r->module = moved(a->module);
            r->file = moved(a->file);
            r->valsPtr = moved(a->valsPtr);
            for (uint32_t i = 0; i < r->paramCount; i++)
                r->params[i] = (const ZQ_WCHAR *)(const void *)moved(a->params[i]);
            deliver(r);
        }
        ZQ_Mem_Free(a);
    }
}

void undoStart()
{
    dropHeld();
    closeLogFile();
    if (st.evtLog) {
        ZQ_OS_EventLogClose(st.evtLog);
        st.evtLog = nullptr;
    }
    freeFormats();
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_ALERT_HANDLER);
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_ALERT);
}

}  // namespace

/* ---- Parameter constructors ---- */

ZQ_WCHAR *ZQ_Engine_AlertParamString(const char *value)
{
    return value ? counted(widenN(value, strlen(value))) : nullptr;
}

ZQ_WCHAR *ZQ_Engine_AlertParamStringN(const char *value, uint32_t len)
{
    return value ? counted(widenN(value, strnlen(value, len))) : nullptr;
}

ZQ_WCHAR *ZQ_Engine_AlertParamWString(const ZQ_WCHAR *value)
{
    return value ? counted(wdupN(value, ZQ_WChar_Length(value))) : nullptr;
}

ZQ_WCHAR *ZQ_Engine_AlertParamWStringN(const ZQ_WCHAR *value, uint32_t len)
{
    if (!value)
        return nullptr;
    size_t n = 0;
    while (n < len && value[n])
        n++;
    return counted(wdupN(value, n));
}

ZQ_WCHAR *ZQ_Engine_AlertParamULong(uint32_t value)
{
    return printed("%lu", (unsigned long)value);
}

ZQ_WCHAR *ZQ_Engine_AlertParamSLong(int32_t value)
{
    return printed("%ld", (long)value);
}

ZQ_WCHAR *ZQ_Engine_AlertParamUShort(uint16_t value)
{
    return printed("%u", (unsigned)value);
}

ZQ_WCHAR *ZQ_Engine_AlertParamSShort(int16_t value)
{
    return printed("%d", (int)value);
}

ZQ_WCHAR *ZQ_Engine_AlertParamChar(char value)
{
    return counted(widenN(&value, 1));
}

ZQ_WCHAR *ZQ_Engine_AlertParamWChar(ZQ_WCHAR value)
{
    return counted(wdupN(&value, 1));
}

ZQ_WCHAR *ZQ_Engine_AlertParamOctet(uint8_t value)
{
    return printed("%u", (unsigned)value);
}

ZQ_WCHAR *ZQ_Engine_AlertParamWindowsError(uint32_t err)
{
    char buff[256];
    const char *text = strerror_r((int)err, buff, sizeof buff);
    if (!text || strncmp(text, "Unknown error", 13) == 0)
        return nullptr;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    return counted(widenN(text, n));
}

/* ---- Making and raising ---- */

void *ZQ_Engine_AlertParamsFunc(const char *module, uint32_t id, ...)
{
    uint32_t count = alertParams;
    alertParams = 0;
    std::vector<ZQ_WCHAR *> params(count);
    va_list args;
    va_start(args, id);
    for (uint32_t i = 0; i < count; i++)
        params[i] = va_arg(args, ZQ_WCHAR *);
    va_end(args);
    return makeEntry(module, id, count, params.data());
}

void *ZQ_Engine_AlertIncidentParamsFunc(const char *module, uint32_t id, const ZQ_WCHAR *user,
                                        const char *accountType, const char *address, ...)
{
    uint32_t count = alertParams;
    alertParams = 0;
    std::vector<ZQ_WCHAR *> params(count);
    va_list args;
    va_start(args, address);
    for (uint32_t i = 0; i < count; i++)
        params[i] = va_arg(args, ZQ_WCHAR *);
    va_end(args);
    ZQ_Engine_AlertEntry *a = makeEntry(module, id, count, params.data());
    if (a) {
        a->incident = TRUE;
        copyW(a->user, ZQ_ENGINE_ALERT_USER_MAX, user);
        copyS(a->accountType, sizeof a->accountType, accountType);
        copyS(a->address, sizeof a->address, address);
    }
    return a;
}

ZQ_RS ZQ_Engine_Alert(int32_t level, const char *file, uint32_t line, void *params)
{
    if (!params)
        return ZQ_RSNoError;
    ZQ_Engine_AlertEntry *a = (ZQ_Engine_AlertEntry *)params;
    /* An incident entry is filed whichever call raises it, so it is never
     * left behind. */
    if (a->incident)
        return ZQ_Engine_AlertIncident(level, file, line, params);
    return raise(level, file, line, a);
}

ZQ_RS ZQ_Engine_AlertIncident(int32_t level, const char *file, uint32_t line, void *params)
{
    if (!params)
        return ZQ_RSNoError;
    ZQ_Engine_AlertEntry *a = (ZQ_Engine_AlertEntry *)params;
    if (!a->incident)
        return raise(level, file, line, a);
    ZQ_Engine_AlertEntry *outer = raising;
    raising = a;
    ZQ_RS rs = raise(level, file, line, a);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Engine_IncidentFile(a->user, a->accountType, a->address, a->id, a->level, &a->time, a->text);
        if (a->locks == 0)
            destroyEntry(a);
    }
    raising = outer;
    return rs;
}

void ZQ_Engine_AlertDirect(int32_t level, const char *module, const char *format, ...)
{
    char text[kDirectTextMax];
    va_list args;
    va_start(args, format);
    const int made = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    /* A text cut to the buffer ends with whole characters. */
    if (made >= (int)sizeof text) {
        size_t end = sizeof text - 1, start = end;
        while (start > 0 && ((unsigned char)text[start - 1] & 0xC0) == 0x80)
            start--;
        const unsigned char lead = start > 0 ? (unsigned char)text[start - 1] : 0;
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead >= 0xC0 && end - (start - 1) < need)
            text[start - 1] = '\0';
    }
    /* The 8-bit text (a file's name) as UTF-8, read as widenN reads it. */
    ZQ_WCHAR *wide = widenN(text, strlen(text));
    const std::string said = wide != nullptr ? toUtf8(wide, kConsoleTextMax) : std::string(text);
    ZQ_Mem_Free(wide);
    if (console && level >= ZQ_ALERT_INFO && level <= ZQ_ALERT_FATAL) {
        ZQ_Time now;
        toStderr(level, ZQ_Time_Now(&now), module, "Unspecified", said.c_str());
    }
    ZQ_OS_EventLog *log = nullptr;
    int err = ZQ_OS_EventLogOpen(ZQ_Program_Name() ? ZQ_Program_Name() : "QVL", &log);
    if (err != 0) {
        ZQ_TRACE_WARN("Engine:Alert", "OSWrite: could not report the event, error %d", err);
        return;
    }
    osNotify(log, level, module, "Unspecified", said.c_str());
    ZQ_OS_EventLogClose(log);
}

ZQ_RS ZQ_Engine_IncidentFile(const ZQ_WCHAR *user, const char *accountType, const char *address, uint32_t id,
                             int32_t level, const ZQ_Time *tim, const ZQ_WCHAR *subject)
{
    ZQ_WCHAR cutSubject[kSubjectMax + 1];
    copyW(cutSubject, sizeof cutSubject / sizeof cutSubject[0], subject);
    uint32_t type = kIncidentType | (id & 0xFFFFFF);
    ZQ_RS rs = ZQ_RSNoError;
    if (incidentFile)
        rs = incidentFile(user, accountType, address, type, level, tim, cutSubject);
    else
        ZQ_TRACE_INFO("Engine:Alert", "AlertIncident: no journal, incident %u of %s %s not filed", id,
                      accountType ? accountType : "", address ? address : "");
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Alert", "AlertIncident: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

void _ZQ_Engine_IncidentFileSet(ZQ_Engine_IncidentFileFunc func)
{
    incidentFile = func;
}

void _ZQ_Engine_AlertCoreRaise(const char *module, uint32_t id, int32_t level, int paramCount,
                               const char *const *params, const char *file, int line)
{
    if (!st.moduleInitialized && !holding) {
        ZQ_TRACE_INFO("Engine:Alert", "Alert %s %u (level %d): %s", module ? module : "", id, level,
                      paramCount > 0 && params[0] ? params[0] : "");
        return;
    }
    std::vector<ZQ_WCHAR *> wparams;
    for (int i = 0; i < paramCount; i++)
        wparams.push_back(params[i] ? widenN(params[i], strlen(params[i])) : nullptr);
    ZQ_Engine_AlertEntry *a = makeEntry(module, id, (uint32_t)wparams.size(), wparams.data());
    if (a)
        raise(level, file, line < 0 ? 0u : (uint32_t)line, a);
}

void ZQ_Engine_AlertConsole(ZQ_BOOL on)
{
    console = on != FALSE;
}

void _ZQ_Engine_AlertHold(ZQ_BOOL on)
{
    dropHeld();
    holding = on && !st.moduleInitialized;
}

/* ---- Handlers and helpers ---- */

ZQ_RS ZQ_Engine_AlertHandlerAdd(const char *handlerName, int32_t level, ZQ_Engine_AlertHandlerFunc function,
                                ZQ_Res_Handle *handlerHandle)
{
    if (!handlerName || strlen(handlerName) >= ZQ_ENGINE_ALERT_HANDLER_NAME_MAX || !function)
        return ZQ_RSInvalidParameter;
    ZQ_Engine_AlertHandler *h = nullptr;
    ZQ_Res_Handle handle{0, 0};
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_ALERT_HANDLER, &handle, (void **)&h);
    if (rs != ZQ_RSNoError)
        return rs;
    h->handle = handle;
    strcpy(h->name, handlerName);
    h->level = level;
    h->function = function;
    st.handlers.push_back(handle);
    if (handlerHandle)
        *handlerHandle = handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AlertHandlerRemove(ZQ_Res_Handle handle)
{
    ZQ_RS rs = ZQ_Res_Destroy(ZQ_RES_TYPE_ALERT_HANDLER, &handle);
    if (rs != ZQ_RSNoError)
        return rs;
    for (auto it = st.handlers.begin(); it != st.handlers.end(); ++it) {
        if (it->l1 == handle.l1 && it->l2 == handle.l2) {
            st.handlers.erase(it);
            break;
        }
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AlertLock(ZQ_Res_Handle handle)
{
    ZQ_Engine_AlertEntry *a = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_ALERT, handle, (void **)&a);
    if (rs != ZQ_RSNoError)
        return rs;
    a->locks++;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AlertUnlock(ZQ_Res_Handle handle)
{
    ZQ_Engine_AlertEntry *a = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_ALERT, handle, (void **)&a);
    if (rs != ZQ_RSNoError)
        return rs;
    if (a->locks == 0)
        return ZQ_RSNotLocked;
    if (--a->locks == 0 && a != raising)
        destroyEntry(a);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AlertGetLabel(uint32_t id, const char **label, uint32_t *paramCount, const char **params)
{
    const ZQ_Engine_AlertLabel *l = findLabel(id);
    if (label)
        *label = labelText(id);
    if (paramCount)
        *paramCount = l ? l->paramCount : 0;
    if (params)
        for (int i = 0; i < ZQ_ENGINE_ALERT_PARAMS_MAX; i++)
            params[i] = l ? l->params[i] : nullptr;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AlertFormat(uint32_t id, uint32_t paramCount, const ZQ_WCHAR *const *params, uint32_t buffSize,
                            ZQ_WCHAR *buff)
{
    const ZQ_Engine_AlertLabel *l = findLabel(id);
    if (!l)
        return ZQ_RSNotFound;
    if (buffSize == 0 || !buff)
        return ZQ_RSBufferOverflow;
    static const ZQ_WCHAR unknown[] = u"<unknown>";
    const ZQ_WCHAR *fmt = l->wFormat;
    std::vector<ZQ_WCHAR> builtIn;
    if (!fmt) {
        /* Formats not built yet (component not started): the built-in one. */
        for (const char *c = l->format; *c; c++)
            builtIn.push_back((unsigned char)*c);
        builtIn.push_back(0);
        fmt = builtIn.data();
    }
    uint32_t out = 0;
    for (const ZQ_WCHAR *p = fmt; *p; p++) {
        if (p[0] == u'%' && p[1] >= u'1' && p[1] <= u'9') {
            uint32_t n = (uint32_t)(p[1] - u'0');
            const ZQ_WCHAR *value = n <= paramCount && params && params[n - 1] ? params[n - 1] : unknown;
            size_t len = ZQ_WChar_Length(value);
            if (out + len + 1 > buffSize) {
                buff[out] = 0;
                return ZQ_RSBufferOverflow;
            }
            memcpy(buff + out, value, len * sizeof(ZQ_WCHAR));
            out += (uint32_t)len;
            p++;
            continue;
        }
        ZQ_WCHAR c = *p;
        if (p[0] == u'%' && p[1] == u'%')
            p++;
        if (out + 1 >= buffSize) {
            /* full: the text is cut, never inside a surrogate pair */
            if (out > 0 && buff[out - 1] >= 0xD800 && buff[out - 1] <= 0xDBFF)
                out--;
            break;
        }
        buff[out++] = c;
    }
    buff[out] = 0;
    return ZQ_RSNoError;
}

void ZQ_Engine_AlertStarted(void)
{
    if (st.evtLog)
        osReport(st.evtLog, ZQ_EVENTLOG_INFORMATION_TYPE, kEventStarted, 0, nullptr);
    if (onStarted != nullptr)
        onStarted();
}

void ZQ_Engine_AlertOnStarted(void (*function)(void))
{
    onStarted = function;
}

void ZQ_Engine_AlertStopped(void)
{
    ZQ_OS_EventLog *log = nullptr;
    int err = ZQ_OS_EventLogOpen(ZQ_Program_Name() ? ZQ_Program_Name() : "QVL", &log);
    if (err != 0) {
        ZQ_TRACE_WARN("Engine:Alert", "OSWrite: could not report the event, error %d", err);
        return;
    }
    osReport(log, ZQ_EVENTLOG_INFORMATION_TYPE, kEventStopped, 0, nullptr);
    ZQ_OS_EventLogClose(log);
}

/* ---- Component ---- */

ZQ_RS _ZQ_Engine_AlertLibStart(const char *)
{
    if (st.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Alert", "AlertLibStart");
    ZQ_RS rs = zqEngineResTypesCreate({
        {ZQ_RES_TYPE_ALERT, "Alert", sizeof(ZQ_Engine_AlertEntry)},
        {ZQ_RES_TYPE_ALERT_HANDLER, "Alert Handler", sizeof(ZQ_Engine_AlertHandler)},
    });
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Alert", "AlertLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    alertParams = 0;
    st.handlers.clear();

    ZQ_Engine_ConfigNone("/engine/alerts");
    st.logLevel = ZQ_Engine_ConfigInt("/engine/alerts/log_level", 2);
    st.logToStderr = ZQ_Engine_ConfigBool("/engine/alerts/log_to_stderr", 0) != 0;
    st.logToFile = ZQ_Engine_ConfigBool("/engine/alerts/log_to_file", 1) != 0;
    st.logToSystem = ZQ_Engine_ConfigBool("/engine/alerts/log_to_system", 0) != 0;
    /* Copies: the store's strings may change while the component runs. */
    std::string dir = ZQ_Engine_ConfigString("/engine/alerts/log_file_directory", ".");
    std::string prefix = ZQ_Engine_ConfigString("/engine/alerts/log_file_prefix", "qvl_");
    std::string suffix = ZQ_Engine_ConfigString("/engine/alerts/log_file_suffix", "log");
    std::string formatFile = ZQ_Engine_ConfigString("/engine/alerts/log_format_file", "qvl.fmt");

    ownLogsOnly(dir, prefix, suffix, formatFile);
    rs = readFormatFile(formatFile.c_str());
    if (rs == ZQ_RSNoError)
        rs = builtInFormats();
    if (rs != ZQ_RSNoError) {
        undoStart();
        ZQ_TRACE_FAIL("Engine:Alert", "AlertLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }

    st.logFd = -1;
    if (st.logToSystem) {
        const char *source = ZQ_Program_Name() ? ZQ_Program_Name() : "QVL";
        int err = ZQ_OS_EventLogOpen(source, &st.evtLog);
        if (err != 0) {
            st.evtLog = nullptr;
            st.logToSystem = false;
            ZQ_WCHAR *params[1] = {widenN(strerror(err), strlen(strerror(err)))};
            ZQ_Engine_AlertEntry *e = makeEntry("Alerter", 101, 1, params);
            if (e)
                raise(ZQ_ALERT_FAILURE, __FILE__, __LINE__, e);
        }
    }
    if (st.logToFile) {
        rs = ZQ_Dir_Create(dir.c_str());
        if (rs != ZQ_RSNoError) {
            st.logToFile = false;
            ZQ_Engine_AlertDirect(ZQ_ALERT_WARNING, "Alerter", "Could not create log directory '%s'", dir.c_str());
        } else {
            alertFileCreate(dir.c_str(), prefix.c_str(), suffix.c_str());
        }
    }
    st.moduleInitialized = true;
    releaseHeld();
    ZQ_TRACE_INFO("Engine:Alert", "AlertLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_AlertLibStop(void)
{
    if (!st.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Alert", "AlertLibStop");
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_ALERT_HANDLER);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_ALERT);
        if (rs != ZQ_RSNoError)
            ZQ_Res_TypeCreate(ZQ_RES_TYPE_ALERT_HANDLER, "Alert Handler", sizeof(ZQ_Engine_AlertHandler), TRUE);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Alert", "AlertLibStop: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    st.handlers.clear();
    freeFormats();
    closeLogFile();
    if (st.evtLog) {
        ZQ_OS_EventLogClose(st.evtLog);
        st.evtLog = nullptr;
    }
    st.moduleInitialized = false;
    ZQ_TRACE_INFO("Engine:Alert", "AlertLibStop: success");
    return ZQ_RSNoError;
}
