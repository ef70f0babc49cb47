#include "qvl_start_failure.h"

#include <dirent.h>
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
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

/* A text cut to QVL_AlertTextMax bytes, never within a UTF-8 sequence,
 * with its control characters (but line ends) as spaces. */
std::string Shown(std::string text)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n')
            c = ' ';
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.size() <= QVL_AlertTextMax)
        return text;
    size_t cut = QVL_AlertTextMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut--;
    return text.substr(0, cut) + "...";
}

/* The alert log's reader over expat: the root "log", its "entry"
 * children, the failures among them. */
class LogReader {
public:
    LogReader()
    {
        parser_ = XML_ParserCreate(nullptr);
        if (parser_ == nullptr)
            return;
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, OnStart, OnEnd);
        XML_SetCharacterDataHandler(parser_, OnText);
        /* The service's logs declare no document type; one that does is no
         * log of its, and its entities are never expanded here. */
        XML_SetStartDoctypeDeclHandler(parser_, +[](void *data, const XML_Char *, const XML_Char *,
                                                    const XML_Char *, int) {
            auto *self = static_cast<LogReader *>(data);
            self->foreign_ = true;
            XML_StopParser(self->parser_, XML_FALSE);
        });
    }
    ~LogReader()
    {
        if (parser_ != nullptr)
            XML_ParserFree(parser_);
    }
    LogReader(const LogReader &) = delete;
    LogReader &operator=(const LogReader &) = delete;

    /* A piece of the document; false once nothing more is read (after an
     * error the entries read before it stay). */
    bool Feed(const char *data, size_t len, bool last)
    {
        if (parser_ == nullptr || done_)
            return false;
        while (len > 0 || last) {
            int piece = len > 65536 ? 65536 : static_cast<int>(len);
            bool final = last && static_cast<size_t>(piece) == len;
            if (XML_Parse(parser_, data, piece, final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                done_ = true;
                return false;
            }
            data += piece;
            len -= static_cast<size_t>(piece);
            if (final)
                break;
        }
        return true;
    }
    QVL_AlertLog Result()
    {
        QVL_AlertLog log;
        log.readable = rootSeen_ && !foreign_;
        if (log.readable) {
            log.failures = std::move(failures_);
            log.moreFailures = more_;
        }
        return log;
    }

private:
    static const char *Attribute(const XML_Char **atts, const char *name)
    {
        for (; atts[0] != nullptr; atts += 2)
            if (strcmp(atts[0], name) == 0)
                return atts[1];
        return nullptr;
    }
    static void OnStart(void *data, const XML_Char *name, const XML_Char **atts)
    {
        auto *self = static_cast<LogReader *>(data);
        self->depth_++;
        if (self->depth_ == 1) {
            if (strcmp(name, "log") != 0) {
                self->foreign_ = true;
                XML_StopParser(self->parser_, XML_FALSE);
                return;
            }
            self->rootSeen_ = true;
        } else if (self->depth_ == 2 && strcmp(name, "entry") == 0) {
            const char *type = Attribute(atts, "type");
            self->inFailure_ = type != nullptr && (strcmp(type, "failure") == 0 || strcmp(type, "fatal") == 0);
            if (self->inFailure_) {
                const char *module = Attribute(atts, "module"), *id = Attribute(atts, "id");
                self->entry_ = {type, Shown(module != nullptr ? module : ""), Shown(id != nullptr ? id : ""), ""};
            }
        }
    }
    static void OnEnd(void *data, const XML_Char *)
    {
        auto *self = static_cast<LogReader *>(data);
        if (self->depth_ == 2 && self->inFailure_) {
            self->inFailure_ = false;
            if (self->failures_.size() < QVL_AlertFailuresMax) {
                self->entry_.text = Shown(self->entry_.text);
                self->failures_.push_back(std::move(self->entry_));
            } else {
                self->more_++;
            }
            self->entry_ = {};
        }
        self->depth_--;
    }
    static void OnText(void *data, const XML_Char *text, int len)
    {
        auto *self = static_cast<LogReader *>(data);
        /* The entry's own text, kept only as far as it is shown (and a
         * little more, to know it was cut). */
        if (self->depth_ != 2 || !self->inFailure_ || len <= 0 ||
            self->failures_.size() >= QVL_AlertFailuresMax)
            return;
        size_t room = QVL_AlertTextMax + 8 - std::min(self->entry_.text.size(), QVL_AlertTextMax + 8);
        self->entry_.text.append(text, std::min(room, static_cast<size_t>(len)));
    }

    XML_Parser parser_ = nullptr;
    size_t depth_ = 0;
    bool rootSeen_ = false, foreign_ = false, done_ = false, inFailure_ = false;
    QVL_AlertEntry entry_;
    std::vector<QVL_AlertEntry> failures_;
    size_t more_ = 0;
};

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
    if (end < at + 15 || name[at + 8] != '_')
        return false;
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
    for (const QVL_AlertEntry &e : failures)
        out += (e.module.empty() ? "" : e.module + ": ") + e.text + "\n";
    return out;
}

}  // namespace

QVL_AlertLog QVL_AlertLogParse(const char *data, size_t len)
{
    LogReader reader;
    reader.Feed(data, len, true);
    return reader.Result();
}

QVL_AlertLog QVL_AlertLogRead(const std::string &file, std::string *error)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error != nullptr)
            *error = fd < 0 ? strerror(errno) : "not a file";
        if (fd >= 0)
            close(fd);
        return {};
    }
    LogReader reader;
    char buff[16384];
    size_t total = 0;
    for (;;) {
        size_t want = std::min(sizeof buff, QVL_AlertLogReadMax - total);
        ssize_t n = want > 0 ? read(fd, buff, want) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error != nullptr)
                *error = strerror(errno);
            close(fd);
            return {};
        }
        total += static_cast<size_t>(n);
        if (!reader.Feed(buff, static_cast<size_t>(n), n == 0) || n == 0)
            break;
    }
    close(fd);
    return reader.Result();
}

QVL_AlertPlace QVL_AlertPlaceOf(ZQ_Config *config, const std::string &installDir)
{
    QVL_AlertPlace place;
    uint8_t flag = 0;
    if (config != nullptr && ZQ_Config_GetBool(config, "/engine/alerts/log_to_file", &flag))
        place.toFile = flag != 0;
    if (config != nullptr && ZQ_Config_GetBool(config, "/engine/alerts/log_to_system", &flag))
        place.toSystem = flag != 0;
    auto text = [&](const char *name, const char *fallback) {
        const char *value = nullptr;
        return config != nullptr && ZQ_Config_GetString(config, name, &value) && value != nullptr ? std::string(value)
                                                                                                   : fallback;
    };
    std::string dir = text("/engine/alerts/log_file_directory", ".");
    place.prefix = text("/engine/alerts/log_file_prefix", "qvl_");
    place.suffix = text("/engine/alerts/log_file_suffix", "log");
    /* The service works in its installation folder. */
    std::string base = TrimSlashes(installDir.empty() ? "." : installDir);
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
        if (name.size() < place.prefix.size() + ending.size() || name.compare(0, place.prefix.size(), place.prefix) != 0 ||
            name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
            continue;
        time_t t;
        long n;
        if (!LogNameTime(name, place.prefix.size(), name.size() - ending.size(), &t, &n) || t < since)
            continue;
        if (best.empty() || t < bestTime || (t == bestTime && n < bestNumber)) {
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
    const std::string install = QVL_InstallDir(sizeof buff, buff) ? TrimSlashes(buff) : "";
    const std::string configFile = QVL_ConfigFileName(sizeof buff, buff) ? buff : "";
    ZQ_Config *cfg = nullptr;
    struct stat st;
    if (!configFile.empty() && stat(configFile.c_str(), &st) == 0 &&
        ZQ_Config_Open(&cfg, configFile.c_str(), nullptr) != ZQ_RSNoError)
        cfg = nullptr;
    const QVL_AlertPlace place = QVL_AlertPlaceOf(cfg, install);
    if (cfg != nullptr)
        ZQ_Config_Close(cfg, FALSE);

    const std::string terminal = " To see why, run it in a terminal: " +
                                 (install.empty() ? std::string(QVL_HOST_PROGRAM) : install + "/" QVL_HOST_PROGRAM) +
                                 " -d" + (configFile.empty() ? "" : " -c " + configFile) + ".";
    std::string text = std::string(QVL_StartFailedText) + "\n\n";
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
    if (state == ZQ_SERVICE_STOPPED && (startingSeen_ || ++stoppedLooks_ >= QVL_StoppedLooks))
        return Failed;
    return Pending;
}
