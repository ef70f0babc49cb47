/* The service's alert log read back: its failures (see
 * qvl_start_failure.h). Apart from the rest so that it can be fuzzed
 * alone. */
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "qvl_start_failure.h"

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
