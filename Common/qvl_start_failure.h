/* Why a start of the service failed, as the desktop programs tell it
 * (the start dialog's restart, the tray's Start): the service's alert log
 * of that start, found by the configuration the service was started with,
 * and the failures it names. Toolkit-free.
 *
 * The alert log is an XML document the service writes at every start into
 * the folder "/engine/alerts/log_file_directory" (relative to the
 * installation folder, where the service works), named
 * <prefix><UTC date>_<UTC time>[_<n>].<suffix> ("qvl_20261216_092037.log"):
 *
 *   <log time="...">
 *     <entry type="failure" time="..." module="TCP" id="TCPBindFailed">text</entry>
 *   </log>
 *
 * with the types "info", "warning", "failure" and "fatal". */
#ifndef QVL_START_FAILURE_H
#define QVL_START_FAILURE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "zq_config.h"

/* One entry of an alert log. */
struct QVL_AlertEntry {
    std::string type, module, id, text;
};

/* What an alert log says about failures. */
struct QVL_AlertLog {
    bool readable = false;                 /* an alert log document (a cut one too) */
    std::vector<QVL_AlertEntry> failures;  /* its first failure and fatal entries */
    size_t moreFailures = 0;               /* the further ones, not kept */
};
/* Failures kept, and bytes kept of a text (a module, a message). */
constexpr size_t QVL_AlertFailuresMax = 5;
constexpr size_t QVL_AlertTextMax = 400;
/* Bytes of a log file read at the most. */
constexpr size_t QVL_AlertLogReadMax = 4 * 1024 * 1024;

/* Reads an alert log document. A document cut short (a log still being
 * written, or one that ended with its writer) gives what it held until
 * there; one whose root is not "log", that declares a document type, or
 * that is no XML is not readable. Texts are cut to QVL_AlertTextMax bytes
 * (never within a UTF-8 sequence) with "..." behind. */
QVL_AlertLog QVL_AlertLogParse(const char *data, size_t len);
/* The same from a file (its first QVL_AlertLogReadMax bytes); *error
 * receives the system's text when it cannot be read. */
QVL_AlertLog QVL_AlertLogRead(const std::string &file, std::string *error);

/* Where the service writes its alerts by a configuration (NULL: none, the
 * service's own defaults). */
struct QVL_AlertPlace {
    bool toFile = true;
    bool toSystem = false;
    std::string dir;    /* absolute: a relative one under the installation folder */
    std::string prefix; /* "qvl_" */
    std::string suffix; /* "log" */
};
QVL_AlertPlace QVL_AlertPlaceOf(ZQ_Config *config, const std::string &installDir);

/* The alert log of the start of the service begun at `since` (seconds of
 * UTC) in the folder: the latest file whose name's time is not before
 * `since` (a second earlier counts: clocks are read apart); empty when there
 * is none. */
std::string QVL_AlertLogOfStart(const QVL_AlertPlace &place, time_t since);

/* What a start begun at `since` that failed tells the user: that the
 * service could not start, the failures of its alert log (or why none can
 * be told) and where that log is. The configuration is the file ConfigFile
 * names (read apart from the program's own `config`). */
std::string QVL_StartFailureText(time_t since);
/* The headline of that text. */
extern const char QVL_StartFailedText[];

/* Follows a start of the service through the states looked at after it:
 * running, or stopped again after it was starting (or stopped at
 * QVL_StoppedLooks looks, in case it ended before the first). */
constexpr int QVL_StoppedLooks = 3;
class QVL_StartWatch {
public:
    enum Outcome { Pending, Running, Failed };
    /* The start is about to be asked for. */
    void Begin();
    Outcome Look(uint32_t state);
    /* The time of Begin (seconds of UTC). */
    time_t Since() const { return since_; }

private:
    time_t since_ = 0;
    bool startingSeen_ = false;
    int stoppedLooks_ = 0;
};

#endif
