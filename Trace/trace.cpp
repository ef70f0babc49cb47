/* Trace points: selection by regular expressions, line formats, output. */
#include "zq_trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "zq_program.h"
#include "zq_regexp.h"

namespace {

// One row per severity, indexed 0 to 2: its name in messages, the environment variable that sets
// its pattern, and the pattern both compiled and as text. comp is null and pattern empty while
// none is set.
struct Severity {
    const char *name;
    const char *env;
    regexp_tag *comp;
    char pattern[ZQ_TRACE_PATTERN_MAX + 1];
};

Severity severity_table[3] = {
    {"INFO", "TRACEINFO", nullptr, ""},
    {"WARN", "TRACEWARN", nullptr, ""},
    {"FAIL", "TRACEFAIL", nullptr, ""},
};

/* What a printer sees: the point and the text standing for #m. */
struct LineSource {
    const trace_point_tag *point;
    const char *message;
};

typedef const char *(*TokenPrinter)(const LineSource &src);

/* One element of the compiled line format: a literal (offset and length in
 * the format text) or a printer. */
struct print_token_tag {
    // An offset rather than a pointer, so it stays valid when the text moves into formatText.
    size_t token;
    uint32_t length;
    TokenPrinter printer;
};

const int kMaxTokens = 128;
const char defaultFormat[] = "#c #s #m";
const char kDefaultWord[] = "<default>";

bool initialized = false;
ZQ_Trace_Printer printer = default_printer;

/* The compiled format: the text its literals point into and its tokens. */
std::string formatText;
print_token_tag print_tokens[kMaxTokens];
int nr_print_tokens = 0;

/* The format last given to ZQ_Trace_FormatSet. */
bool haveCurrentFormat = false;
std::string currentFormat;

int printNewline = 1;
// Not owned: the string must stay valid for as long as it is set here.
const char *processId = nullptr;
char machineId[256];

// Left by ZQ_Trace_Args for the ZQ_Trace_Output that follows it, which stores them in a point it
// sees for the first time.
const char *current_subsys = "";
const char *current_text = "";

// Points are linked in on their first output and never removed, so their storage must last as long
// as the library is used.
trace_point_tag *head = nullptr;

// Separate buffers because they are in use together: the formatted message sits in buf while
// make_message fills result from texts in prbuffer. All are shared, so a returned text holds only
// until the next call that uses its buffer.
char buf[ZQ_TRACE_BUFFER_SIZE];
char result[ZQ_TRACE_BUFFER_SIZE];
char prbuffer[256];

const char *print_severity(const LineSource &src) {
    int sev = src.point->severity;
    if (sev < 0) sev = 0;
    if (sev > 2) sev = 2;
    prbuffer[0] = severity_table[sev].name[0];
    prbuffer[1] = '\0';
    return prbuffer;
}

/* The local time now, or NULL; prbuffer is emptied for the text. */
const struct tm *clock_now(struct tm *tmv) {
    time_t now = time(nullptr);
    prbuffer[0] = '\0';
    return localtime_r(&now, tmv);
}

/* Two-digit year, as strftime's %y. */
const char *print_date(const LineSource &) {
    struct tm tmv;
    // For 2024 tm_year is 124, which gives 24; adding 100 keeps the result from going negative for
    // years before 1900.
    if (clock_now(&tmv) != nullptr)
        snprintf(prbuffer, sizeof prbuffer, "%02d/%02d/%02d", (tmv.tm_year % 100 + 100) % 100, tmv.tm_mon + 1,
                 tmv.tm_mday);
    return prbuffer;
}

const char *print_time(const LineSource &) {
    struct tm tmv;
    // After strftime returns 0 the buffer contents are undefined, so the text is emptied.
    if (clock_now(&tmv) != nullptr && strftime(prbuffer, sizeof prbuffer, "%H:%M:%S", &tmv) == 0)
        prbuffer[0] = '\0';
    return prbuffer;
}

/* The file name without its directories ('\' or '/'). */
const char *base_name(const char *file) {
    if (file == nullptr) return "";
    const char *name = file;
    for (const char *p = file; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    return name;
}

const char *print_file(const LineSource &src) {
    ZQ_Trace_Snprintf(prbuffer, sizeof prbuffer, "%s(%ld)", base_name(src.point->file),
                      (long)src.point->line_nr);
    return prbuffer;
}

const char *print_machineid(const LineSource &) { return machineId; }
const char *print_processid(const LineSource &) { return processId ? processId : ""; }
const char *print_subsystem(const LineSource &src) {
    return src.point->subsys ? src.point->subsys : "";
}
const char *print_text(const LineSource &src) { return src.message ? src.message : ""; }

TokenPrinter token_printer(char letter) {
    switch (letter) {
    case 'c': return print_severity;
    case 'd': return print_date;
    case 't': return print_time;
    case 'f': return print_file;
    case 'h': return print_machineid;
    case 'm': return print_text;
    case 'n':
    case 'p': return print_processid;
    case 's': return print_subsystem;
    default: return nullptr;
    }
}

/* Bytes of the well-formed UTF-8 character at s (n bytes left), 0 when
 * none begins there (RFC 3629, section 4). */
size_t utf8Bytes(const unsigned char *s, size_t n) {
    const unsigned char b = s[0];
    if (b < 0x80) return 1;
    // C0, C1 and F5 to FF never begin a character, nor does a continuation byte 80 to BF; they all
    // get length 0.
    const size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    // The second byte has a narrower range after some lead bytes: from A0 after E0 and from 90
    // after F0 to exclude overlong forms, up to 9F after ED to exclude surrogates, up to 8F after
    // F4 to stay within U+10FFFF.
    const unsigned char low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < low || s[1] > high) return 0;
    for (size_t i = 2; i < len; ++i)
        if ((s[i] & 0xC0) != 0x80) return 0;
    return len;
}

/* Builds the line of a point into `result`: at most ZQ_TRACE_LINE_MAX
 * bytes of whole characters, then "..." when the budget ran out. The line
 * is UTF-8: a byte of the texts that is no part of a UTF-8 character (8-bit
 * text of another charset, Latin-1 as earlier builds stored it) stands for
 * the Latin-1 character of its value. */
const char *make_message(const trace_point_tag *point, const char *message) {
    LineSource src = {point, message};
    size_t used = 0;
    bool full = false;
    for (int i = 0; i < nr_print_tokens && !full; ++i) {
        const print_token_tag &tk = print_tokens[i];
        const char *text;
        size_t len;
        if (tk.printer == nullptr) {
            text = formatText.data() + tk.token;
            len = tk.length;
        } else {
            text = tk.printer(src);
            len = strlen(text);
        }
        bool afterNewline = false;
        for (size_t k = 0; k < len;) {
            const auto *at = reinterpret_cast<const unsigned char *>(text + k);
            char piece[4];
            size_t size = utf8Bytes(at, len - k);
            if (size == 0) {
                // Byte EB becomes C3 AB: its top two bits go into the first byte, its low six into
                // the second. Only one source byte is consumed, so the next is tested on its own.
                piece[0] = static_cast<char>(0xC0 | at[0] >> 6);
                piece[1] = static_cast<char>(0x80 | (at[0] & 0x3F));
                size = 2;
                k++;
            } else {
                memcpy(piece, at, size);
                k += size;
            }
            // With the newline switch off, each newline turns into a space and the spaces after it
            // are skipped, so "first\n    second" gives "first second". The flag starts afresh for
            // each token.
            if (!printNewline && size == 1) {
                if (piece[0] == '\n') {
                    piece[0] = ' ';
                    afterNewline = true;
                } else if (piece[0] == ' ' && afterNewline) {
                    continue;
                } else {
                    afterNewline = false;
                }
            } else {
                afterNewline = false;
            }
            // Checked for the whole character before copying, so none is cut in the middle.
            if (used + size > ZQ_TRACE_LINE_MAX) {
                full = true;
                break;
            }
            memcpy(result + used, piece, size);
            used += size;
        }
        if (used >= ZQ_TRACE_LINE_MAX) full = true;
    }
    if (full) {
        // Four bytes include the terminator, so result needs room for ZQ_TRACE_LINE_MAX + 4 bytes.
        memcpy(result + used, "...", 4);
    } else {
        result[used] = '\0';
    }
    return result;
}

/* A point is on when a pattern of its severity or a lower one matches its
 * line built with the format text standing for the message. */
void evaluate(trace_point_tag *point) {
    // The arguments cannot influence the choice, so the result can be kept in the point for later
    // calls.
    const char *line = make_message(point, point->text);
    bool on = false;
    // A warn point (1) tries patterns 0 and 1, not 2.
    for (int s = 0; s <= point->severity && !on; ++s) {
        if (severity_table[s].comp != nullptr && regexp_exec(severity_table[s].comp, line) == 1)
            on = true;
    }
    point->disabled = on ? 0 : 1;
}

// Needed after each change of a pattern or the format, as points keep only the cached disabled
// flag.
void evaluate_all() {
    for (trace_point_tag *p = head; p != nullptr; p = p->next) evaluate(p);
}

int compare_text(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : ""); }

/* Order of the point list: subsystem, file, line, format text. */
int compare_points(const trace_point_tag *a, const trace_point_tag *b) {
    int c = compare_text(a->subsys, b->subsys);
    if (c == 0) c = compare_text(a->file, b->file);
    if (c == 0 && a->line_nr != b->line_nr) c = a->line_nr < b->line_nr ? -1 : 1;
    if (c == 0) c = compare_text(a->text, b->text);
    return c;
}

void insert_point(trace_point_tag *point) {
    trace_point_tag *prev = nullptr;
    trace_point_tag *cur = head;
    // Passing equal points too puts a new one behind those it equals.
    while (cur != nullptr && compare_points(cur, point) <= 0) {
        prev = cur;
        cur = cur->next;
    }
    point->prev = prev;
    point->next = cur;
    if (prev) prev->next = point; else head = point;
    if (cur) cur->prev = point;
}

// Nulling comp keeps evaluate from running a freed pattern; the pattern texts are left for the
// caller to clear.
void free_patterns() {
    for (Severity &s : severity_table) {
        regexp_free(s.comp);
        s.comp = nullptr;
    }
}

} // namespace

extern "C" {

int default_printer(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fflush(stderr);
    return 0;
}

int ZQ_Trace_Vsnprintf(char *targetBuffer, size_t maxBuffLen, const char *format, va_list args) {
    if (targetBuffer == nullptr || maxBuffLen == 0) return -1;
    int r = vsnprintf(targetBuffer, maxBuffLen, format ? format : "", args);
    // vsnprintf returns the length it needed: ten characters for a buffer of ten return 10, so
    // nine are kept and the cut is reported as -1. A formatting error leaves an empty string.
    if (r < 0 || (size_t)r >= maxBuffLen) {
        targetBuffer[maxBuffLen - 1] = '\0';
        if (r < 0) targetBuffer[0] = '\0';
        return -1;
    }
    return r;
}

int ZQ_Trace_Snprintf(char *targetBuffer, size_t maxBuffLen, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = ZQ_Trace_Vsnprintf(targetBuffer, maxBuffLen, format, args);
    va_end(args);
    return r;
}

// Formats the message into buf and remembers subsystem and format text for the following
// ZQ_Trace_Output. Only the pointers are stored, and a new point keeps them, so both strings must
// live as long as the point.
char *ZQ_Trace_Args(const char *subsys, const char *text, ...) {
    current_subsys = subsys ? subsys : "";
    current_text = text ? text : "";
    va_list args;
    va_start(args, text);
    ZQ_Trace_Vsnprintf(buf, sizeof buf, current_text, args);
    va_end(args);
    return buf;
}

int ZQ_Trace_PatternSet(int severity, const char *pattern) {
    if (!initialized || severity < 0 || severity > 2) return -1;
    Severity &s = severity_table[severity];
    // The old pattern goes before the new one is checked, so a rejected pattern leaves the
    // severity without any.
    regexp_free(s.comp);
    s.comp = nullptr;
    s.pattern[0] = '\0';
    int rc = 0;
    if (pattern == nullptr || pattern[0] == '\0') {
        printer("%s trace suppressed\n", s.name);
    } else if (strlen(pattern) > ZQ_TRACE_PATTERN_MAX) {
        printer("Bad %s value: %s, %s\n", s.env, pattern, "pattern too long");
        rc = -1;
    } else {
        s.comp = regexp_comp(pattern);
        if (s.comp == nullptr) {
            const char *err = regexp_error();
            printer("Bad %s value: %s, %s\n", s.env, pattern, err ? err : "");
            rc = -1;
        } else {
            strcpy(s.pattern, pattern);
            printer("%s trace pattern: %s\n", s.name, pattern);
        }
    }
    evaluate_all();
    return rc;
}

int ZQ_Trace_PatternGet(int severity, char *pattern) {
    if (!initialized || severity < 0 || severity > 2 || pattern == nullptr) return -1;
    // The caller's buffer must hold ZQ_TRACE_PATTERN_MAX + 1 bytes.
    strcpy(pattern, severity_table[severity].pattern);
    return 0;
}

// Parses into local variables first and replaces the global format only when the whole text is
// valid, so a failure leaves the previous one in force. "[#c]" becomes the literal "[",
// print_severity and the literal "]".
int ZQ_Trace_FormatSet(const char *format) {
    if (!initialized) return -1;
    if (format != nullptr && strlen(format) > 256) {
        printer("TRACEFORMAT string too long\n");
        return -1;
    }
    const char *use = format;
    if (use == nullptr || use[0] == '\0' || strcmp(use, kDefaultWord) == 0) use = defaultFormat;

    std::string text(use);
    print_token_tag tokens[kMaxTokens];
    int count = 0;
    bool tooMany = false;
    auto add = [&](size_t off, size_t len, TokenPrinter pr) {
        if (count >= kMaxTokens) {
            tooMany = true;
            return;
        }
        tokens[count++] = {off, (uint32_t)len, pr};
    };
    size_t litStart = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '#') {
            ++i;
            continue;
        }
        if (i > 0 && text[i - 1] == '\\') { // "\#" stays literal
            ++i;
            continue;
        }
        TokenPrinter pr = i + 1 < text.size() ? token_printer(text[i + 1]) : nullptr;
        if (pr == nullptr) {
            printer("wrong trace format: %s\n", format ? format : use);
            return -1;
        }
        if (i > litStart) add(litStart, i - litStart, nullptr);
        add(0, 0, pr);
        i += 2;
        litStart = i;
    }
    if (text.size() > litStart) add(litStart, text.size() - litStart, nullptr);
    if (tooMany) {
        printer("trace format string too long\n");
        return -1;
    }

    formatText.swap(text);
    memcpy(print_tokens, tokens, sizeof(print_token_tag) * (size_t)count);
    nr_print_tokens = count;
    // Null and "" are kept apart here, so that ZQ_Trace_FormatGet can return what was given.
    haveCurrentFormat = format != nullptr;
    currentFormat = format ? format : "";
    evaluate_all();
    return 0;
}

const char *ZQ_Trace_FormatGet(void) {
    // Valid until the next format is accepted, which rewrites currentFormat.
    return haveCurrentFormat ? currentFormat.c_str() : nullptr;
}

void ZQ_Trace_NewlineSet(int enable) { printNewline = enable ? 1 : 0; }
int ZQ_Trace_NewlineGet(void) { return printNewline; }

void ZQ_Trace_ProcessIdSet(const char *name) { processId = name; }

int ZQ_Trace_PrinterSet(ZQ_Trace_Printer new_printer) {
    printer = new_printer ? new_printer : default_printer;
    return 0;
}

ZQ_Trace_Printer ZQ_Trace_PrinterGet(void) { return printer; }

int ZQ_Trace_Initialize(void) {
    // Raised before the work is done because the setters called below refuse while it is false.
    initialized = true;
    // A caller's own printer therefore has to be set after this call.
    printer = default_printer;
    for (int s = 0; s < 3; ++s) {
        const char *value = getenv(severity_table[s].env);
        // An unset variable leaves its pattern alone, while an empty one goes through the setter
        // and is reported as suppressed. After a failure the next output tries again from the
        // start.
        if (value != nullptr && ZQ_Trace_PatternSet(s, value) != 0) {
            initialized = false;
            return -1;
        }
    }
    const char *format = getenv("TRACEFORMAT");
    if (format != nullptr && format[0] != '\0') {
        if (ZQ_Trace_FormatSet(format) != 0) ZQ_Trace_FormatSet(defaultFormat);
    } else if (ZQ_Trace_FormatSet(defaultFormat) != 0) {
        fputs("Trace initialization failed\n", stderr);
    }
    const char *newline = getenv("TRACENEWLINE");
    // strchr also finds the terminator, so an empty value has to be excluded first.
    if (newline != nullptr)
        printNewline = (newline[0] != '\0' && strchr("TtYy1", newline[0]) != nullptr) ? 1 : 0;
    else
        printNewline = 1;
    // Process and machine id are filled in after the format was set, so points evaluated there
    // must be evaluated once more below in case #p or #h is in use.
    processId = ZQ_Program_Invocation();
    const char *machine = ZQ_Program_Machine();
    ZQ_Trace_Snprintf(machineId, sizeof machineId, "%s", machine ? machine : "");
    // Points registered before (or under an earlier format) follow the new state.
    evaluate_all();
    return 0;
}

void ZQ_Trace_Output(trace_point_tag *trace_point_data, int severity, const char *file,
                     int line_nr, const char *args) {
    if (!initialized && ZQ_Trace_Initialize() != 0) return;
    trace_point_tag *point = trace_point_data;
    if (point == nullptr) return;
    // First output of this point: severity is clamped because it later indexes severity_table, and
    // subsystem and text come from the preceding ZQ_Trace_Args.
    if (!point->initialized) {
        if (severity < 0) severity = 0;
        if (severity > 2) severity = 2;
        point->severity = (int16_t)severity;
        point->file = file ? file : "";
        point->line_nr = line_nr;
        point->subsys = current_subsys;
        point->text = current_text;
        evaluate(point);
        // Guards against linking the same point twice, which would break the list.
        point->initialized = 1;
        insert_point(point);
    }
    if (point->disabled) return;
    printer("%s\n", make_message(point, args));
}

int ZQ_Trace_Points(void *context, ZQ_Trace_PointAction action) {
    if (action == nullptr) return 0;
    for (trace_point_tag *p = head; p != nullptr; p = p->next)
        action(context, p->disabled, severity_table[p->severity].name, p->subsys,
               base_name(p->file), p->line_nr, p->text);
    return 0;
}

void ZQ_Trace_Finish(void) {
    // The points stay linked and are evaluated again by the next initialisation.
    free_patterns();
    for (Severity &s : severity_table) s.pattern[0] = '\0';
    // The cached process id goes with the program strings; a later output
    // starts over from the environment.
    processId = nullptr;
    initialized = false;
    ZQ_Program_FreeAll();
}

} // extern "C"
