/*
 * Finds out why a start of the service failed and words it for the user. QVL_StartWatch notes the
 * time of the request and judges the polled states; once it reports a failure,
 * QVL_StartFailureText takes that time, derives the log folder and name pattern from the
 * configuration, picks the matching log and quotes its failures. Each stage that comes up empty
 * has its own wording, so the user gets an answer even without a configuration or a log. Begin
 * must precede the start request, or the log's time could lie before the noted one.
 */
#include "qvl_start_failure.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "qvl.h"
#include "qvl_common.h"
#include "zq_service.h"
#include "zq_status.h"

const char QVL_StartFailedText[] = "The Quelvane service could not start: it stopped again while it started.";

namespace {

std::string TrimSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

/* The UTC time of a log name's "YYYYmmdd_HHMMSS" at `at`, and the number
 * behind it ("_<n>", 0 without); false when the name is no log name. */
bool LogNameTime(const std::string &name, size_t at, size_t end, time_t *t, long *n)
{
    // `end` is where the ending begins, so the 15 characters of date and time must fit before it.
    if (end < at + 15 || name[at + 8] != '_')
        return false;
    // Only digits may pass, since std::stoi below would throw on other text. Ranges are not
    // checked: timegm carries a month 13 over into January of the next year.
    for (size_t i = 0; i < 15; i++)
        if (i != 8 && (name[at + i] < '0' || name[at + i] > '9'))
            return false;
    auto num = [&](size_t from, size_t count) { return std::stoi(name.substr(at + from, count)); };
    struct tm tmv = {};
    tmv.tm_year = num(0, 4) - 1900;
    tmv.tm_mon = num(4, 2) - 1;
    tmv.tm_mday = num(6, 2);
    tmv.tm_hour = num(9, 2);
    tmv.tm_min = num(11, 2);
    tmv.tm_sec = num(13, 2);
    *t = timegm(&tmv);
    *n = 0;
    size_t rest = at + 15;
    if (rest == end)
        return true;
    // Allows an underscore with one to four digits: "_12" has length 3 and passes, a bare "_" does
    // not.
    if (name[rest] != '_' || end - rest < 2 || end - rest > 5)
        return false;
    for (size_t i = rest + 1; i < end; i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    *n = std::stol(name.substr(rest + 1, end - rest - 1));
    return true;
}

std::string Lines(const std::vector<QVL_AlertEntry> &failures)
{
    std::string out;
    // Gives one line for each entry, "TCP: text", or the text alone when no module is named.
    for (const QVL_AlertEntry &e : failures)
        out += (e.module.empty() ? "" : e.module + ": ") + e.text + "\n";
    return out;
}

}  // namespace

QVL_AlertPlace QVL_AlertPlaceOf(ZQ_Config *config, const std::string &installDir)
{
    QVL_AlertPlace place;
    uint8_t flag = 0;
    // A setting that is missing leaves the default of QVL_AlertPlace in force.
    if (config != nullptr && ZQ_Config_GetBool(config, "/engine/alerts/log_to_file", &flag))
        place.toFile = flag != 0;
    if (config != nullptr && ZQ_Config_GetBool(config, "/engine/alerts/log_to_system", &flag))
        place.toSystem = flag != 0;
    auto text = [&](const char *name, const char *fallback) {
        const char *value = nullptr;
        // Copied into a string, so the place stays valid after the configuration is closed.
        return config != nullptr && ZQ_Config_GetString(config, name, &value) && value != nullptr ? std::string(value)
                                                                                                   : fallback;
    };
    std::string dir = text("/engine/alerts/log_file_directory", ".");
    place.prefix = text("/engine/alerts/log_file_prefix", "qvl_");
    place.suffix = text("/engine/alerts/log_file_suffix", "log");
    /* The service works in its installation folder. */
    std::string base = TrimSlashes(installDir.empty() ? "." : installDir);
    // With the base "/opt/q", both "logs" and "./logs" become "/opt/q/logs", "." becomes the base
    // itself, and "/var/log/" stays absolute and loses only its last slash.
    if (dir.empty() || dir == ".")
        dir = base;
    else if (dir[0] != '/')
        dir = base + "/" + (dir.compare(0, 2, "./") == 0 ? dir.substr(2) : dir);
    place.dir = TrimSlashes(dir);
    return place;
}

std::string QVL_AlertLogOfStart(const QVL_AlertPlace &place, time_t since)
{
    DIR *d = opendir(place.dir.c_str());
    if (d == nullptr)
        return "";
    const std::string ending = "." + place.suffix;
    std::string best;
    time_t bestTime = 0;
    long bestNumber = 0;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // The length is tested first: it keeps prefix and ending from overlapping in a short name,
        // and keeps the start position of the second compare from wrapping below zero.
        if (name.size() < place.prefix.size() + ending.size() || name.compare(0, place.prefix.size(), place.prefix) != 0 ||
            name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
            continue;
        time_t t;
        long n;
        if (!LogNameTime(name, place.prefix.size(), name.size() - ending.size(), &t, &n) || t < since - 1)
            continue;
        // Folder order is arbitrary, so every match is compared. Within the same second the higher
        // number wins: "_2" beats "_1", and both beat a name without a number, which counts as 0.
        if (best.empty() || t > bestTime || (t == bestTime && n > bestNumber)) {
            best = name;
            bestTime = t;
            bestNumber = n;
        }
    }
    closedir(d);
    return best.empty() ? "" : place.dir + "/" + best;
}

std::string QVL_StartFailureText(time_t since)
{
    char buff[QVL_PATH_BUFFER];
    // Both lookups write into the same buffer, so each result is copied into a string before the
    // next call.
    const std::string install = QVL_InstallDir(sizeof buff, buff) ? TrimSlashes(buff) : "";
    const std::string configFile = QVL_ConfigFileName(sizeof buff, buff) ? buff : "";
    ZQ_Config *cfg = nullptr;
    struct stat st;
    // A file that is absent or does not open leaves `cfg` null, which QVL_AlertPlaceOf answers
    // with the defaults.
    if (!configFile.empty() && stat(configFile.c_str(), &st) == 0 &&
        ZQ_Config_Open(&cfg, configFile.c_str(), nullptr) != ZQ_RSNoError)
        cfg = nullptr;
    const QVL_AlertPlace place = QVL_AlertPlaceOf(cfg, install);
    if (cfg != nullptr)
        ZQ_Config_Close(cfg, FALSE);

    // The hint is added where the log cannot explain the failure. Without an installation folder
    // it names the bare program, and "-c" appears only when the configuration file is known.
    const std::string terminal = " To see why, run it in a terminal: " +
                                 (install.empty() ? std::string(QVL_HOST_PROGRAM) : install + "/" QVL_HOST_PROGRAM) +
                                 " -d" + (configFile.empty() ? "" : " -c " + configFile) + ".";
    std::string text = std::string(QVL_StartFailedText) + "\n\n";
    // From here the first case that applies ends the text, from no log file at all up to a log
    // that names failures.
    if (!place.toFile) {
        text += "It writes its alerts into no file (\"Log alerts to a file\" is off on the Alerts page).";
        if (place.toSystem)
            text += " The system log has them: journalctl -t " QVL_HOST_PROGRAM ".";
        return text + terminal;
    }
    const std::string file = QVL_AlertLogOfStart(place, since);
    if (file.empty())
        return text + "It wrote no alert log into " + place.dir + ": it stopped before it could write one." + terminal;
    std::string error;
    QVL_AlertLog log = QVL_AlertLogRead(file, &error);
    // Must come before the `readable` test, so that a file that could not be read is not reported
    // as a wrong document.
    if (!error.empty())
        return text + "Its alert log cannot be read here (" + error + "): " + file;
    if (!log.readable)
        return text + "Its alert log is no alert log document: " + file;
    if (log.failures.empty())
        return text + "Its alert log names no failure." + terminal + "\n\nThe alert log: " + file;
    text += "Its alert log says why:\n" + Lines(log.failures);
    if (log.moreFailures > 0)
        text += "(and " + std::to_string(log.moreFailures) + " more)\n";
    return text + "\nThe alert log: " + file;
}

void QVL_StartWatch::Begin()
{
    struct timespec now;
    // Wall-clock time is needed here, because it is compared with the UTC time in the log names; a
    // monotonic clock would not match them.
    clock_gettime(CLOCK_REALTIME, &now);
    since_ = now.tv_sec;
    startingSeen_ = false;
    stoppedLooks_ = 0;
}

QVL_StartWatch::Outcome QVL_StartWatch::Look(uint32_t state)
{
    if (state == ZQ_SERVICE_RUNNING)
        return Running;
    if (state == ZQ_SERVICE_START_PENDING)
        startingSeen_ = true;
    // A stop right after the request may just mean that the start has not shown yet. Without a
    // pending state seen, stopped looks one and two stay Pending and the third is Failed; once one
    // was seen, the first stopped look fails. Other states do not reset the count, only Begin
    // does.
    if (state == ZQ_SERVICE_STOPPED && (startingSeen_ || ++stoppedLooks_ >= QVL_StoppedLooks))
        return Failed;
    return Pending;
}
