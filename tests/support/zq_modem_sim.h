/* A modem simulator for the telephony tests: one engine that turns the
 * bytes a host writes into the bytes an AT modem answers, from a table, and
 * two fronts that connect it to the system under test.
 *
 *   ModemSim sim;                     // echo on, "AT", "ATE1", "ATV1", "ATQ0" ... answer OK
 *   sim.on("AT+CSQ", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n"});
 *   sim.on("AT+CMGS=*", {"\r\n> "}).afterCtrlZ({"\r\n+CMGS: 7\r\n", "\r\nOK\r\n"});
 *   sim.on("AT+CMGS=*", {"\r\n> "}).afterCtrlZ({...}).dataDelay(15000); // the data answered late
 *   sim.on("ATD*", {}).silent();      // never answers
 *   sim.on("ATD*", {"\r\nCONNECT 9600\r\n"}).connects(); // a data call
 *   sim.on("AT+CMGD=*", {}).answers([](const std::string &c) { ... }); // replies made per command
 *   FakeLine line(sim, "GSM1");       // in-process: a line provider table
 *   PtyModem pty(sim);                // a pseudo-terminal: pty.path()
 *
 * Commands end with CR (a LF behind it is ignored). The first rule whose
 * pattern matches wins (a pattern ending in '*' matches by prefix); a line
 * of several commands that no rule names whole is carried out command by
 * command as V.250 strings them (basic ones one after the other, extended
 * ones behind ';': "ATS3?S4?", "AT+GMI;+GMM"), each answered by the rule of
 * "AT" and it: their information text in order, then OK, or the answer of
 * the first that ends otherwise, the rest not carried out; any other
 * command answers "\r\nERROR\r\n". "E0"/"E1" in a command switch the echo
 * (unless echoFixed: a modem that never echoes, or always does).
 * Replies may wait delayMs (an engine timer: the virtual clock of the
 * tests), and the answers to later commands wait behind them, in order,
 * each a moment (50 ms) after the one before; bytes may come later() the
 * same way, and a stall() holds every answer for a while, then gives them
 * all in order. heard() sees each command line first (a test begins a
 * stall there, or loses the command); behind() gives what the modem writes
 * right behind its answer to a line (an indication it held while the
 * command ran), in pieces that may come later, the answers to later
 * commands behind them; unsolicitedLater() writes bytes after a while
 * whatever the answers do. The V.250 parameters S3, S4 and S5 read back as
 * V.250 gives them ("ATS3?" answers 013); V0 gives the result codes as
 * numbers ("0\r" for OK, "4\r" for ERROR) and information text without the
 * line end before it, Q1 gives none, each from the answer of the line that
 * sets it on ("&F" sets E1, V1 and Q0); a modem may refuse a line of more
 * commands than it takes (maxCommands). In the text input of a command
 * that takes data ("> "), everything up to Ctrl-Z is the data, and ESC ends
 * the input unsent (answered OK); elsewhere an ESC is discarded, neither
 * echoed nor part of a command (or answered: escAnswer). The text input
 * lasts while the host is away (a front closed and opened again, a new
 * engine on the same simulator). After a rule that
 * connects, the modem is online: the host's bytes go to dataPeer and the
 * peer answers through fromPeer(); "+++" or a drop of DTR (seen by the
 * in-process front only) leaves the call, and remoteHangUp() ends it from
 * the far side with NO CARRIER. Everything
 * runs on the engine's dispatcher; no threads. */
#ifndef ZQ_MODEM_SIM_H
#define ZQ_MODEM_SIM_H

#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zq_com.h"
#include "zq_io.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_timer.h"

struct ModemSimRule {
    std::string pattern;
    std::vector<std::string> replies;
    int delayMs = 0;
    int dataDelayMs = -1; /* the answer to the data: delayMs when below 0 */
    bool quiet = false;
    std::vector<std::string> dataReplies; /* after the data that ends with Ctrl-Z */
    bool takesData = false;
    bool connectsCall = false;
    /* Makes the replies from the command instead of replies. */
    std::function<std::vector<std::string>(const std::string &)> made;

    ModemSimRule &connects()
    {
        connectsCall = true;
        return *this;
    }
    ModemSimRule &delay(int ms)
    {
        delayMs = ms;
        return *this;
    }
    /* The answer to the data comes ms late (the prompt as delay() says). */
    ModemSimRule &dataDelay(int ms)
    {
        dataDelayMs = ms;
        return *this;
    }
    ModemSimRule &silent()
    {
        quiet = true;
        return *this;
    }
    ModemSimRule &answers(std::function<std::vector<std::string>(const std::string &)> make)
    {
        made = std::move(make);
        return *this;
    }
    ModemSimRule &afterCtrlZ(std::vector<std::string> r)
    {
        takesData = true;
        dataReplies = std::move(r);
        return *this;
    }
};

class ModemSim {
public:
    bool echo = true;
    bool echoFixed = false;            /* "E0"/"E1" change nothing: the echo stays as it is */
    bool mute = false;                 /* the modem stops answering anything */
    std::vector<std::string> commands; /* every command line received */
    std::vector<std::string> data;     /* every block of data that ended with Ctrl-Z */
    std::vector<std::string> hangUpReplies{"\r\nOK\r\n"}; /* when DTR drops */
    bool dtr = false;
    bool rts = false;
    int breaks = 0;
    std::function<void(const std::string &)> output; /* set by the front */
    std::function<void(const std::string &)> dataPeer; /* the far end of a data call */
    bool online = false;
    int calls = 0;   /* data calls connected */
    int escapes = 0; /* text inputs ended by ESC */
    /* Asked with every command line the modem gets, before it answers (a
     * stall begun, an indication written); false loses the command: the
     * modem never answers it. */
    std::function<bool(const std::string &)> heard;
    /* Asked with every command line the modem answers: the pieces it
     * writes behind its answer, each the given milliseconds after the one
     * before (the answers to later commands come behind them). */
    std::function<std::vector<std::pair<std::string, int>>(const std::string &)> behind;
    /* V.250 result codes: verbose (V1) or numbers (V0), and none at all
     * (Q1). */
    bool verbose = true;
    bool quiet = false;
    /* The most commands the modem takes on one line (0: no limit); a longer
     * line is refused with ERROR. */
    size_t maxCommands = 0;
    /* What a modem answers an ESC outside a text input ("\r\nERROR\r\n",
     * "\r\nOK\r\n"; as the result code settings give it), escAnswerMs
     * late; empty: the ESC is discarded unanswered. */
    std::string escAnswer;
    int escAnswerMs = 0;

    ModemSim()
    {
        on("AT", {"\r\nOK\r\n"});
        for (const char *setting : {"ATE0", "ATE1", "ATV0", "ATV1", "ATQ0", "ATQ1"})
            on(setting, {"\r\nOK\r\n"});
        on("ATS3?", {"\r\n013\r\n", "\r\nOK\r\n"});
        on("ATS4?", {"\r\n010\r\n", "\r\nOK\r\n"});
        on("ATS5?", {"\r\n008\r\n", "\r\nOK\r\n"});
    }

    /* Adds a rule in front of the ones there (so later rules win). */
    ModemSimRule &on(const std::string &pattern, std::vector<std::string> replies)
    {
        rules.insert(rules.begin(), std::make_unique<ModemSimRule>());
        rules.front()->pattern = pattern;
        rules.front()->replies = std::move(replies);
        return *rules.front();
    }

    /* Bytes the host wrote. */
    void input(const uint8_t *bytes, size_t n)
    {
        std::string toPeer;
        for (size_t i = 0; i < n; i++) {
            char c = static_cast<char>(bytes[i]);
            if (online) {
                if (c == '\n' && lineEndPending) {
                    lineEndPending = false;
                    continue; /* the LF of the dial command */
                }
                lineEndPending = false;
                plusses = c == '+' ? plusses + 1 : 0;
                toPeer += c;
                if (plusses == 3) {
                    online = false;
                    toPeer.resize(toPeer.size() - 3);
                    answer({"\r\nOK\r\n"}, 0);
                }
                continue;
            }
            if (dataRule != nullptr) {
                if (c == 0x1A) {
                    data.push_back(dataBuffer);
                    dataBuffer.clear();
                    const ModemSimRule *r = dataRule;
                    dataRule = nullptr;
                    reply(r->dataReplies, r->dataDelayMs >= 0 ? r->dataDelayMs : r->delayMs);
                } else if (c == 0x1B) {
                    dataBuffer.clear();
                    dataRule = nullptr;
                    escapes++;
                    reply({"\r\nOK\r\n"}, 0);
                } else {
                    dataBuffer += c;
                }
                continue;
            }
            /* An ESC outside a text input is no command: discarded, or
             * answered as escAnswer says. */
            if (c == 0x1B) {
                if (!escAnswer.empty() && !mute)
                    reply({escAnswer}, escAnswerMs);
                continue;
            }
            if (echo && !mute)
                send(std::string(1, c));
            if (c == '\n' && line.empty())
                continue;
            if (c != '\r') {
                line += c;
                continue;
            }
            std::string command = line;
            line.clear();
            commandDone(command);
        }
        if (!toPeer.empty() && dataPeer)
            dataPeer(toPeer);
    }

    /* Bytes of the far end of a data call: now, or after delayMs. */
    void fromPeer(const std::string &bytes, int delayMs = 0)
    {
        if (online)
            answer({bytes}, delayMs);
    }
    /* The far end hangs up. */
    void remoteHangUp()
    {
        if (!online)
            return;
        online = false;
        send("\r\nNO CARRIER\r\n");
    }

    /* Unsolicited bytes from the modem, now. */
    void unsolicited(const std::string &bytes) { send(bytes); }
    /* Bytes from the modem delayMs from now (an answer that comes late). */
    void later(const std::string &bytes, int delayMs) { answer({bytes}, delayMs); }
    /* The modem answers nothing for ms (a busy SIM, a flash write, a USB
     * stall that holds the bytes back): what it is asked meanwhile, and
     * what it owed, is answered then, in the order it was asked, each a
     * moment after the one before. */
    void stall(int ms) { answer({""}, ms); }
    /* Unsolicited bytes ms from now, whatever the answers do (an
     * indication, or the rest of one, in a read of its own). */
    void unsolicitedLater(const std::string &bytes, int ms)
    {
        ZQ_Res_Handle timer;
        ZQ_Engine_TimerCreate(ms / 1000, (ms % 1000) * 1000, unsolicitedNow, new Delayed{this, bytes}, &timer);
    }

    /* The host changed a modem line (the in-process front sees them). */
    void dtrSet(bool on)
    {
        if (dtr && !on)
            online = false;
        if (dtr && !on && !mute)
            answer(hangUpReplies, 0);
        dtr = on;
    }

private:
    std::vector<std::unique_ptr<ModemSimRule>> rules;
    std::string line;
    std::string dataBuffer;
    const ModemSimRule *dataRule = nullptr;
    int plusses = 0;
    bool lineEndPending = false;

    struct Delayed {
        ModemSim *sim;
        std::string bytes;
    };

    static bool matches(const std::string &pattern, const std::string &command)
    {
        if (!pattern.empty() && pattern.back() == '*')
            return command.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
        return pattern == command;
    }

    void send(const std::string &bytes)
    {
        if (output && !bytes.empty())
            output(bytes);
    }

    /* Answers wait behind one that is late, as a modem answers in the
     * order it was asked (indications do not wait). */
    std::vector<std::pair<std::string, int>> backlog;
    bool answering = false; /* a late answer is on its way */
    static constexpr int kNextMs = 50;

    static void unsolicitedNow(void *tag)
    {
        std::unique_ptr<Delayed> d(static_cast<Delayed *>(tag));
        d->sim->send(d->bytes);
    }

    static void delayed(void *tag)
    {
        std::unique_ptr<Delayed> d(static_cast<Delayed *>(tag));
        ModemSim *sim = d->sim;
        sim->answering = false;
        sim->send(d->bytes);
        /* The next command is worked on once this one is answered: its
         * answer comes a moment later, in a read of its own. */
        if (!sim->backlog.empty()) {
            const std::pair<std::string, int> next = sim->backlog.front();
            sim->backlog.erase(sim->backlog.begin());
            sim->answerNow(next.first, next.second > kNextMs ? next.second : kNextMs);
        }
    }

    void answerNow(const std::string &all, int delayMs)
    {
        if (delayMs <= 0) {
            send(all);
            return;
        }
        answering = true;
        ZQ_Res_Handle timer;
        ZQ_Engine_TimerCreate(delayMs / 1000, (delayMs % 1000) * 1000, delayed, new Delayed{this, all}, &timer);
    }

    void answer(const std::vector<std::string> &replies, int delayMs)
    {
        std::string all;
        for (const std::string &r : replies)
            all += r;
        if (answering)
            backlog.emplace_back(all, delayMs);
        else
            answerNow(all, delayMs);
    }

    void commandDone(std::string command)
    {
        /* What comes before "AT" is no part of the command (V.250): a
         * stray byte. */
        const size_t at = std::min(command.find("AT"), command.find("at"));
        if (at != std::string::npos)
            command.erase(0, at);
        commands.push_back(command);
        if (mute || (heard && !heard(command)))
            return;
        const std::vector<std::string> parts = commandsOf(command);
        if (maxCommands > 0 && parts.size() > maxCommands) {
            reply({"\r\nERROR\r\n"}, 0);
            return;
        }
        settingsTake(parts);
        if (!echoFixed && (command.compare(0, 2, "AT") == 0 || command.compare(0, 2, "at") == 0)) {
            if (command.find("E0") != std::string::npos)
                echo = false;
            else if (command.find("E1") != std::string::npos)
                echo = true;
        }
        if (const ModemSimRule *r = ruleFor(command)) {
            if (r->quiet)
                return;
            reply(r->made ? r->made(command) : r->replies, r->delayMs);
            if (r->takesData)
                dataRule = r;
            if (r->connectsCall) {
                online = true;
                lineEndPending = true;
                plusses = 0;
                calls++;
            }
        } else {
            reply({several(command)}, 0);
        }
        if (behind)
            for (const auto &piece : behind(command))
                answer({piece.first}, piece.second);
    }

    /* The result code settings of a line's commands (V, Q, and &F, which
     * brings back E1, V1 and Q0). */
    void settingsTake(const std::vector<std::string> &parts)
    {
        for (const std::string &part : parts) {
            if (part == "&F") {
                echo = echoFixed ? echo : true;
                verbose = true;
                quiet = false;
            } else if (part.size() <= 2 && (part[0] == 'V' || part[0] == 'v')) {
                verbose = part.size() == 2 && part[1] == '1';
            } else if (part.size() <= 2 && (part[0] == 'Q' || part[0] == 'q')) {
                quiet = part.size() == 2 && part[1] == '1';
            }
        }
    }

    /* A final result code's number (V0), or -1 for another line; an
     * extended one (+CME ERROR, +CMS ERROR) keeps its text: -2. */
    static int resultCode(const std::string &line)
    {
        static const char *const codes[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR", nullptr,
                                            "NO DIALTONE", "BUSY", "NO ANSWER"};
        for (int i = 0; i < 9; i++)
            if (codes[i] != nullptr && line.compare(0, strlen(codes[i]), codes[i]) == 0 &&
                (line.size() == strlen(codes[i]) || (i == 1 && line[strlen(codes[i])] == ' ')))
                return i;
        if (line.compare(0, 11, "+CME ERROR:") == 0 || line.compare(0, 11, "+CMS ERROR:") == 0)
            return -2;
        return -1;
    }

    /* An answer as the settings give it: V1 as the rules write it, a
     * result code with the line end before it left out under Q1; V0 each
     * line without the line end before it, a result code as its number and
     * CR (Q1: none). */
    std::string formatted(const std::string &all) const
    {
        if (verbose && !quiet)
            return all;
        std::vector<std::string> lines; /* what stands between the CR LFs */
        for (size_t at = 0;;) {
            const size_t end = all.find("\r\n", at);
            lines.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos)
                break;
            at = end + 2;
        }
        std::string out;
        for (size_t i = 0; i < lines.size(); i++) {
            const bool last = i + 1 == lines.size();
            const int code = resultCode(lines[i]);
            if (verbose) {
                /* Q1: a result code goes with the line end before it. */
                if (code != -1 || (!last && lines[i].empty() && resultCode(lines[i + 1]) != -1)) {
                    if (code != -1 && !last)
                        i++; /* and the one behind it */
                    continue;
                }
                out += lines[i] + (last ? "" : "\r\n");
            } else if (code >= 0) {
                out += quiet ? "" : std::to_string(code) + "\r";
            } else if (code == -2) {
                out += quiet ? "" : lines[i] + "\r";
            } else if (!lines[i].empty()) {
                out += lines[i] + (last ? "" : "\r\n");
            }
        }
        return out;
    }

    /* The modem's answer to a command (or to its data): as the result code
     * settings give it. */
    void reply(const std::vector<std::string> &replies, int delayMs)
    {
        std::string all;
        for (const std::string &r : replies)
            all += r;
        answer({formatted(all)}, delayMs);
    }

    const ModemSimRule *ruleFor(const std::string &command) const
    {
        for (const auto &r : rules)
            if (matches(r->pattern, command))
                return r.get();
        return nullptr;
    }

    /* The commands of a command line as V.250 strings them: an extended
     * command ("+GMI") runs to the next ';', a basic one is a letter (or
     * '&' and a letter) with its number, an S-parameter's read ("S3?") or
     * setting ("S3=13"). Empty for what is none of those. */
    static std::vector<std::string> commandsOf(const std::string &command)
    {
        std::vector<std::string> parts;
        if (command.size() < 2 || (command.compare(0, 2, "AT") != 0 && command.compare(0, 2, "at") != 0))
            return parts;
        const std::string body = command.substr(2);
        size_t at = 0;
        while (at < body.size()) {
            size_t end = at;
            if (body[at] == '+') {
                end = body.find(';', at);
                end = end == std::string::npos ? body.size() : end;
            } else {
                end += body[end] == '&' ? 2 : 1;
                if (end > body.size() || !isalpha(static_cast<unsigned char>(body[end - 1])))
                    return {};
                const bool parameter = body[end - 1] == 'S' || body[end - 1] == 's';
                while (end < body.size() && isdigit(static_cast<unsigned char>(body[end])))
                    end++;
                if (parameter && end < body.size() && body[end] == '?') {
                    end++;
                } else if (parameter && end < body.size() && body[end] == '=') {
                    end++;
                    while (end < body.size() && isdigit(static_cast<unsigned char>(body[end])))
                        end++;
                }
            }
            parts.push_back(body.substr(at, end - at));
            at = end < body.size() && body[end] == ';' ? end + 1 : end;
        }
        return parts;
    }

    /* The answer of a line of several commands, each by its own rule. */
    std::string several(const std::string &command)
    {
        static const std::string ok = "\r\nOK\r\n";
        const std::vector<std::string> parts = commandsOf(command);
        if (parts.size() < 2)
            return "\r\nERROR\r\n";
        std::string text;
        for (const std::string &part : parts) {
            const ModemSimRule *r = ruleFor("AT" + part);
            if (r == nullptr || r->quiet || r->takesData || r->connectsCall)
                return text + "\r\nERROR\r\n";
            std::string all;
            for (const std::string &reply : r->made ? r->made("AT" + part) : r->replies)
                all += reply;
            if (all.size() < ok.size() || all.compare(all.size() - ok.size(), ok.size(), ok) != 0)
                return text + all;
            text += all.substr(0, all.size() - ok.size());
        }
        return text + ok;
    }
};

/* The in-process front: a line provider table whose connections reach the
 * simulator; it sees DTR, RTS and break. */
class FakeLine {
public:
    ZQ_RS openResult = ZQ_RSNoError;   /* what open answers */
    ZQ_RS openCompletes = ZQ_RSNoError; /* what the open completion reports */
    bool isOpen = false;
    int opens = 0;
    int closes = 0;
    /* The modem's output reaches a read in packets of at most this many
     * bytes (a USB serial phone: 64); 0: as much as the read takes. */
    uint32_t packet = 0;

    FakeLine(ModemSim &modem, std::string lineName) : sim(modem), name(std::move(lineName))
    {
        lines().push_back(this);
        sim.output = [this](const std::string &bytes) { deliver(bytes); };
    }
    ~FakeLine()
    {
        sim.output = nullptr;
        for (auto &l : lines())
            if (l == this)
                l = nullptr;
    }
    static const ZQ_Engine_ComProvider *provider()
    {
        static const ZQ_Engine_ComProvider table = {open, nullptr, send, recv, escape, close, nullptr};
        return &table;
    }
    /* The line dies: a waiting receive fails. */
    void hangUp()
    {
        if (readDone != nullptr) {
            auto done = readDone;
            readDone = nullptr;
            ZQ_Engine_ProcessQueueIOCompletion(done, readTag, ZQ_RSDisconnected, 0);
        }
    }
    const std::string &pendingOutput() const { return pending; }

private:
    ModemSim &sim;
    std::string name;
    std::string pending;
    ZQ_Engine_IOCompletion readDone = nullptr;
    void *readTag = nullptr;
    uint8_t *readBuff = nullptr;
    uint32_t readSize = 0;

    static std::vector<FakeLine *> &lines()
    {
        static std::vector<FakeLine *> all;
        return all;
    }
    static FakeLine *byHandle(const ZQ_Res_Handle *h)
    {
        if (h == nullptr || h->l2 != 0x51u || h->l1 == 0 || h->l1 > lines().size())
            return nullptr;
        FakeLine *l = lines()[h->l1 - 1];
        return l != nullptr && l->isOpen ? l : nullptr;
    }
    void deliver(const std::string &bytes)
    {
        if (!isOpen)
            return;
        pending += bytes;
        serve();
    }
    void serve()
    {
        if (readDone == nullptr || pending.empty())
            return;
        uint32_t n = static_cast<uint32_t>(pending.size() < readSize ? pending.size() : readSize);
        if (packet > 0 && n > packet)
            n = packet;
        memcpy(readBuff, pending.data(), n);
        pending.erase(0, n);
        auto done = readDone;
        readDone = nullptr;
        ZQ_Engine_ProcessQueueIOCompletion(done, readTag, ZQ_RSNoError, n);
    }
    static ZQ_RS open(const char *lineName, ZQ_Res_Handle *com, ZQ_Engine_OpCompletion done, void *tag)
    {
        for (size_t i = 0; i < lines().size(); i++) {
            FakeLine *l = lines()[i];
            if (l == nullptr || l->name != lineName)
                continue;
            if (l->openResult != ZQ_RSNoError)
                return l->openResult;
            l->isOpen = l->openCompletes == ZQ_RSNoError;
            l->opens++;
            l->pending.clear();
            *com = ZQ_Res_Handle{static_cast<uint32_t>(i + 1), 0x51u};
            return ZQ_Engine_ProcessQueueOpCompletion(done, tag, l->openCompletes);
        }
        return ZQ_RSNotFound;
    }
    static ZQ_RS send(ZQ_Res_Handle *com, uint32_t size, const void *buff, ZQ_Engine_IOCompletion done, void *tag)
    {
        FakeLine *l = byHandle(com);
        if (l == nullptr)
            return ZQ_RSNotFound;
        ZQ_RS rs = ZQ_Engine_ProcessQueueIOCompletion(done, tag, ZQ_RSNoError, size);
        l->sim.input(static_cast<const uint8_t *>(buff), size);
        return rs;
    }
    static ZQ_RS recv(ZQ_Res_Handle *com, uint32_t size, void *buff, ZQ_Engine_IOCompletion done, void *tag)
    {
        FakeLine *l = byHandle(com);
        if (l == nullptr)
            return ZQ_RSNotFound;
        if (l->readDone != nullptr)
            return ZQ_RSAlreadyInProgress;
        l->readDone = done;
        l->readTag = tag;
        l->readBuff = static_cast<uint8_t *>(buff);
        l->readSize = size;
        l->serve();
        return ZQ_RSNoError;
    }
    static ZQ_RS escape(ZQ_Res_Handle *com, int32_t action)
    {
        FakeLine *l = byHandle(com);
        if (l == nullptr)
            return ZQ_RSNotFound;
        switch (action) {
        case ZQ_ENGINE_COM_SETDTR:
        case ZQ_ENGINE_COM_CLRDTR:
            l->sim.dtrSet(action == ZQ_ENGINE_COM_SETDTR);
            return ZQ_RSNoError;
        case ZQ_ENGINE_COM_SETRTS:
        case ZQ_ENGINE_COM_CLRRTS:
            l->sim.rts = action == ZQ_ENGINE_COM_SETRTS;
            return ZQ_RSNoError;
        case ZQ_ENGINE_COM_SETBREAK:
            l->sim.breaks++;
            return ZQ_RSNoError;
        case ZQ_ENGINE_COM_CLRBREAK:
            return ZQ_RSNoError;
        default:
            return ZQ_RSInvalidParameter;
        }
    }
    static ZQ_RS close(ZQ_Res_Handle *com)
    {
        FakeLine *l = byHandle(com);
        if (l == nullptr)
            return ZQ_RSNotFound;
        l->isOpen = false;
        l->closes++;
        l->readDone = nullptr; /* a running receive never completes */
        return ZQ_RSNoError;
    }
};

/* The pseudo-terminal front: the system opens path() through its real
 * serial layer; the simulator serves the master side from the dispatcher's
 * wait (the engine must be started). The kernel hands what the modem
 * writes to the system's side on a thread of its own: with readerHere (the
 * system runs on this thread, as the in-process tests run it) write()
 * returns only once the bytes can be read there, so that the dispatcher
 * never finds the line quiet (and a virtual clock never jumps) while the
 * modem's bytes are still on their way, however busy the machine. */
class PtyModem {
public:
    explicit PtyModem(ModemSim &modem) : sim(modem)
    {
        char name[128] = {0};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        slavePath = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        /* A process started meanwhile (qvl) must not hold the modem's ends:
         * closing them here is the modem going away. */
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        sim.output = [this](const std::string &bytes) { write(bytes); };
    }
    ~PtyModem()
    {
        sim.output = nullptr;
        hangUp();
    }
    /* Serve the master from the dispatcher (after the engine started). */
    ZQ_RS attach() { return ZQ_Engine_FdRegister(master, POLLIN, ready, this); }
    const std::string &path() const { return slavePath; }
    /* A path for the line's configuration: a link to path() in the current
     * directory that goes with the modem when it hangs up (the system may
     * give the pseudo-terminal's own name to another one at once, and a line
     * that hung up comes back when its path names a device again). */
    const std::string &line()
    {
        if (linkPath.empty() && master >= 0) {
            const std::string name = "modem-" + slavePath.substr(slavePath.rfind('/') + 1);
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) != nullptr && symlink(slavePath.c_str(), name.c_str()) == 0)
                linkPath = std::string(cwd) + "/" + name;
        }
        return linkPath;
    }
    bool ok() const { return master >= 0; }
    /* The modem goes away: the system's side hangs up. */
    void hangUp()
    {
        if (packetArmed)
            ZQ_Engine_TimerDestroy(&packetTimer);
        packetArmed = false;
        queued.clear();
        if (!linkPath.empty()) {
            unlink(linkPath.c_str());
            linkPath.clear();
        }
        if (master >= 0) {
            ZQ_Engine_FdDeregister(master);
            ::close(master);
            master = -1;
        }
        if (slave >= 0) {
            ::close(slave);
            slave = -1;
        }
    }
    /* The line as a program that used it before left it: raw, without the
     * terminal's own echo (what is written then waits as it is). */
    void rawMode()
    {
        struct termios t;
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    /* Raw bytes to the system, bypassing the simulator: at once, or in
     * packets. */
    void write(const std::string &bytes)
    {
        if (packet == 0)
            return writeNow(bytes);
        queued += bytes;
        if (!packetArmed)
            packetNext();
    }
    /* The modem's output is handed over in packets of at most this many
     * bytes (a USB serial phone: 64), each once the system has read the one
     * before (a millisecond on, or later), as a read of its own. */
    size_t packet = 0;
    /* The system reads the line on this thread (nothing reads it while a
     * write waits for its bytes to arrive). */
    bool readerHere = false;
    /* Every byte the system wrote that the simulator did not take. */
    std::string raw;
    bool passThrough = false; /* bytes go to raw, not to the simulator */

private:
    ModemSim &sim;
    int master = -1;
    int slave = -1; /* held, so that the master never sees a hang-up */
    std::string slavePath;
    std::string linkPath;
    std::string queued; /* output waiting for its packets */
    bool packetArmed = false;
    ZQ_Res_Handle packetTimer{0, 0};

    /* The next packet of the output, once the one before was read; a
     * millisecond later the next. */
    void packetNext()
    {
        packetArmed = false;
        if (master < 0 || queued.empty())
            return;
        if (readable() == 0) {
            const size_t n = queued.size() < packet ? queued.size() : packet;
            const std::string now = queued.substr(0, n);
            queued.erase(0, n);
            writeNow(now);
            if (queued.empty())
                return;
        }
        packetArmed = ZQ_Engine_TimerCreate(0, 1000, packetFire, this, &packetTimer) == ZQ_RSNoError;
    }
    static void packetFire(void *tag) { static_cast<PtyModem *>(tag)->packetNext(); }

    void writeNow(const std::string &bytes)
    {
        size_t at = 0;
        while (master >= 0 && at < bytes.size()) {
            const int before = readable();
            ssize_t n = ::write(master, bytes.data() + at, bytes.size() - at);
            if (n <= 0) {
                struct pollfd p = {master, POLLOUT, 0};
                poll(&p, 1, 1000);
                continue;
            }
            at += static_cast<size_t>(n);
            if (readerHere)
                arrived(before + static_cast<int>(n));
        }
    }

    /* Bytes the system's side holds unread (in raw mode: all that came). */
    int readable() const
    {
        int n = 0;
        return slave >= 0 && ioctl(slave, FIONREAD, &n) == 0 ? n : 0;
    }
    /* Waits (on the real clock) until the system's side holds want bytes
     * unread: nothing reads them meanwhile, the system runs on this thread.
     * A side in canonical mode (not opened as a line yet) counts whole
     * lines only and is not waited for; the buffer takes 4095 bytes; the
     * wait is bounded (5 s). */
    void arrived(int want) const
    {
        struct termios t;
        if (slave < 0 || tcgetattr(slave, &t) != 0 || (t.c_lflag & ICANON) != 0)
            return;
        const int bound = want < 4000 ? want : 4000;
        for (int i = 0; i < 50000 && readable() < bound; i++) {
            struct timespec pause = {0, 100000};
            nanosleep(&pause, nullptr);
        }
    }

    static void ready(void *tag, int fd, uint32_t)
    {
        auto *p = static_cast<PtyModem *>(tag);
        uint8_t buff[512];
        ssize_t n = ::read(fd, buff, sizeof buff);
        if (n <= 0)
            return;
        if (p->passThrough)
            p->raw.append(reinterpret_cast<char *>(buff), static_cast<size_t>(n));
        else
            p->sim.input(buff, static_cast<size_t>(n));
    }
};

#endif
