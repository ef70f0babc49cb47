/* A modem simulator for the telephony tests: one engine that turns the
 * bytes a host writes into the bytes an AT modem answers, from a table, and
 * two fronts that connect it to the system under test.
 *
 *   ModemSim sim;                     // echo on, "AT" and "ATE1" answer OK
 *   sim.on("AT+CSQ", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n"});
 *   sim.on("AT+CMGS=*", {"\r\n> "}).afterCtrlZ({"\r\n+CMGS: 7\r\n", "\r\nOK\r\n"});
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
 * stall there, or loses the command); unsolicitedLater() writes bytes
 * after a while whatever the answers do. The V.250 parameters S3, S4 and S5
 * read back as V.250 gives them ("ATS3?" answers 013). After a rule that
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
    int calls = 0; /* data calls connected */
    /* Asked with every command line the modem gets, before it answers (a
     * stall begun, an indication written); false loses the command: the
     * modem never answers it. */
    std::function<bool(const std::string &)> heard;

    ModemSim()
    {
        on("AT", {"\r\nOK\r\n"});
        on("ATE1", {"\r\nOK\r\n"});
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
                    answer(r->dataReplies, r->delayMs);
                } else if (c == 0x1B) {
                    dataBuffer.clear();
                    dataRule = nullptr;
                } else {
                    dataBuffer += c;
                }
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

    void commandDone(const std::string &command)
    {
        commands.push_back(command);
        if (mute || (heard && !heard(command)))
            return;
        if (!echoFixed && (command.compare(0, 2, "AT") == 0 || command.compare(0, 2, "at") == 0)) {
            if (command.find("E0") != std::string::npos)
                echo = false;
            else if (command.find("E1") != std::string::npos)
                echo = true;
        }
        if (const ModemSimRule *r = ruleFor(command)) {
            if (r->quiet)
                return;
            answer(r->made ? r->made(command) : r->replies, r->delayMs);
            if (r->takesData)
                dataRule = r;
            if (r->connectsCall) {
                online = true;
                lineEndPending = true;
                plusses = 0;
                calls++;
            }
            return;
        }
        answer({several(command)}, 0);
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
    /* Raw bytes to the system, bypassing the simulator. */
    void write(const std::string &bytes)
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
