#include "zq_ossignal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "zq_status.h"

namespace {

constexpr int kSignals = 65;  // signal numbers 1 to 64
constexpr unsigned char kStopThread = 0xFF;

std::atomic<int> marks[kSignals];
std::atomic<int> signalFd{-1};       // eventfd of the signal event
std::atomic<int> consoleWriteFd{-1}; // pipe to the console thread

/* Dispositions as they were before this layer took a signal. */
struct Saved {
    bool engine = false;   // caught by ZQ_OS_SignalCatch
    bool console = false;  // taken while a console handler is installed
    struct sigaction previous;
};
Saved saved[kSignals];

std::mutex consoleLock;  // handlers and the calls of them
std::vector<ZQ_OS_ConsoleCtrlHandler> handlers;
int consoleReadFd = -1;

/* The thread that calls the console handlers. One still running when the
 * program ends (its handlers never removed) is told to end and waited for,
 * so that the end of the program is not an abort. */
struct ConsoleThread {
    std::thread thread;
    ~ConsoleThread()
    {
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id()) {
            /* The program ends from a handler, on this thread. */
            thread.detach();
            return;
        }
        unsigned char stop = kStopThread;
        ssize_t n = write(consoleWriteFd.load(), &stop, 1);
        (void)n;
        thread.join();
    }
};
ConsoleThread consoleThread;

const int consoleSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

uint32_t ctrlTypeOf(int sig)
{
    switch (sig) {
    case SIGINT: return ZQ_CTRL_C_EVENT;
    case SIGQUIT: return ZQ_CTRL_BREAK_EVENT;
    case SIGHUP: return ZQ_CTRL_CLOSE_EVENT;
    default: return ZQ_CTRL_SHUTDOWN_EVENT;
    }
}

bool isConsoleSignal(int sig)
{
    return sig == SIGINT || sig == SIGQUIT || sig == SIGHUP || sig == SIGTERM;
}

/* The one handler of every signal this layer takes: async-signal-safe. */
void onSignal(int sig)
{
    int savedErrno = errno;
    int pipeFd = consoleWriteFd.load();
    if (isConsoleSignal(sig) && pipeFd >= 0) {
        unsigned char c = static_cast<unsigned char>(sig);
        ssize_t n = write(pipeFd, &c, 1);
        (void)n;
    } else if (sig > 0 && sig < kSignals) {
        marks[sig].store(1);
        int fd = signalFd.load();
        if (fd >= 0) {
            uint64_t one = 1;
            ssize_t n = write(fd, &one, sizeof one);
            (void)n;
        }
    }
    errno = savedErrno;
}

bool install(int sig, Saved &s)
{
    if (s.engine || s.console)
        return true;  // ours already
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, &s.previous) == 0;
}

void restoreIfUnused(int sig)
{
    Saved &s = saved[sig];
    if (!s.engine && !s.console)
        sigaction(sig, &s.previous, nullptr);
}

void consoleMain(int readFd)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        unsigned char c;
        ssize_t n = read(readFd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1 || c == kStopThread)
            return;
        int sig = c;
        bool handled = false;
        {
            std::lock_guard<std::mutex> guard(consoleLock);
            if (handlers.empty())
                continue;  // removed while the signal was on its way
            for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
                handled = (*it)(ctrlTypeOf(sig)) != FALSE;
        }
        if (!handled) {
            /* Nobody wants it: the signal's default action. */
            signal(sig, SIG_DFL);
            raise(sig);
        }
    }
}

}  // namespace

void ZQ_OS_SignalEventSet(ZQ_OS_Event *event)
{
    signalFd.store(event ? ZQ_OS_EventFd(event) : -1);
}

ZQ_RS ZQ_OS_SignalCatch(int signr)
{
    if (signr <= 0 || signr >= kSignals || signr == SIGKILL || signr == SIGSTOP)
        return ZQ_RSBadSignal;
    std::lock_guard<std::mutex> guard(consoleLock);
    Saved &s = saved[signr];
    if (!install(signr, s))
        return ZQ_RSBadSignal;
    s.engine = true;
    return ZQ_RSNoError;
}

ZQ_BOOL ZQ_OS_SignalTake(int signr)
{
    if (signr <= 0 || signr >= kSignals)
        return FALSE;
    return marks[signr].exchange(0) ? TRUE : FALSE;
}

void ZQ_OS_SignalRestoreAll(void)
{
    std::lock_guard<std::mutex> guard(consoleLock);
    for (int sig = 1; sig < kSignals; sig++) {
        if (saved[sig].engine) {
            saved[sig].engine = false;
            restoreIfUnused(sig);
        }
        marks[sig].store(0);
    }
}

ZQ_RS ZQ_OS_ConsoleCtrlHandlerAdd(ZQ_OS_ConsoleCtrlHandler handler)
{
    if (handler == nullptr)
        return ZQ_RSInvalidParameter;
    std::lock_guard<std::mutex> guard(consoleLock);
    if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end())
        return ZQ_RSAlreadyExists;
    if (handlers.empty()) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return ZQ_RSOSCallFailed;
        try {
            consoleThread.thread = std::thread(consoleMain, p[0]);
        } catch (...) {
            close(p[0]);
            close(p[1]);
            return ZQ_RSOSCallFailed;
        }
        consoleReadFd = p[0];
        consoleWriteFd.store(p[1]);
        for (int sig : consoleSignals) {
            if (install(sig, saved[sig]))
                saved[sig].console = true;
        }
    }
    handlers.push_back(handler);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_OS_ConsoleCtrlHandlerRemove(ZQ_OS_ConsoleCtrlHandler handler)
{
    std::unique_lock<std::mutex> guard(consoleLock);
    auto it = std::find(handlers.begin(), handlers.end(), handler);
    if (it == handlers.end())
        return ZQ_RSNotFound;
    handlers.erase(it);
    if (!handlers.empty())
        return ZQ_RSNoError;
    for (int sig : consoleSignals) {
        saved[sig].console = false;
        restoreIfUnused(sig);
    }
    int writeFd = consoleWriteFd.exchange(-1);
    unsigned char stop = kStopThread;
    ssize_t n = write(writeFd, &stop, 1);
    (void)n;
    guard.unlock();  // the thread may be waiting for the lock to call a handler
    consoleThread.thread.join();
    close(writeFd);
    close(consoleReadFd);
    consoleReadFd = -1;
    return ZQ_RSNoError;
}
