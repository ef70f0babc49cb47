/* Serial connections and modem lines. */
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "com_internal.h"
#include "engine_internal.h"
#include "zq_com.h"
#include "zq_facade.h"
#include "zq_io.h"
#include "zq_line_reader.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_modem.h"
#include "zq_osserial.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

// A line that callers can open by name. regHandle stays {0, 0} until lineAdd has registered the
// line with the modem manager, and also for entries of the away list, which are not registered.
struct Line {
    std::string name;
    std::string path;
    ZQ_Res_Handle regHandle;
};

// One direction's running transfer. compl_ doubles as the busy flag: non-null means a transfer
// waits, and a value-initialised Transfer is idle.
struct Transfer {
    ZQ_Engine_IOCompletion compl_;
    void *tag;
    // The caller's memory, used in place without a copy, so it has to stay valid until the
    // completion is queued.
    uint8_t *buff;
    uint32_t size;
    uint32_t used;
};

// One open connection. The two directions are independent, so a read and a write may wait at the
// same time, but only one of each.
struct ComRecord {
    ZQ_Res_Handle handle;
    char name[ZQ_ENGINE_COM_NAME_MAX];
    int fd;
    bool onLine; /* opened by a line's name */
    // Set once by hangUp and not cleared again: from then on start refuses transfers with
    // ZQ_RSDisconnected, while the record lives on until it is closed.
    bool hungUp;
    // Called by lineRemove just before it closes the connection; null while nobody has registered.
    ZQ_Engine_ComCloseNotification closeCompl;
    void *closeTag;
    Transfer read;
    Transfer write;
};

bool started = false;
// Adding or erasing an entry can move the others, so a pointer from lineByName must not be kept
// across lineAdd or lineRemove.
std::vector<Line> *lines = nullptr;
/* Lines whose device hung up, until their path names a device again. */
std::vector<Line> *away = nullptr;
// Both halves 0 means that no timer is pending. The timer routine resets it first thing, which
// lets awayWatch create the next one.
ZQ_Res_Handle awayTimer{0, 0};
int32_t awaySecs = 10;
/* The serial-by-id directory while its entries are lines: watched through
 * inotify while it exists, looked for every awaySecs while it does not. */
std::string *byIdDir = nullptr;
// -1 while the directory is not watched; byIdUnwatch relies on this to be callable at any time.
int byIdFd = -1;
ZQ_Res_Handle byIdTimer{0, 0};
bool byIdLooking = false; /* said that it is looked at */

// The table given to the modem manager with each line and returned by ZQ_Engine_ComProviderGet, so
// both ways end in the same public functions.
const ZQ_Engine_ComProvider provider = {ZQ_Engine_ComOpen,     ZQ_Engine_ComConfigure, ZQ_Engine_ComSend,
                                        ZQ_Engine_ComRecv,     ZQ_Engine_ComEscape,    ZQ_Engine_ComClose,
                                        ZQ_Engine_ComCloseRegister};

// Returns a pointer into the vector, valid only until the list changes.
const Line *lineByName(const char *name)
{
    for (const Line &l : *lines)
        if (l.name == name)
            return &l;
    return nullptr;
}

/* The device path of a name; empty when the name is not usable. */
std::string devicePath(const char *name, bool *onLine)
{
    *onLine = false;
    // Line names are tried first, so a configured line named "COM1" opens its own path and not
    // /dev/ttyS0.
    if (const Line *l = lineByName(name)) {
        *onLine = true;
        return l->path;
    }
    // Accepts COM1 to COM999 and counts from 0 on the device side: "COM1" gives /dev/ttyS0,
    // "COM12" gives /dev/ttyS11. "COM0", "COM01" and "COM1000" do not match and are taken
    // literally as a path below.
    if (strncmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9' && strlen(name) <= 6 &&
        strspn(name + 3, "0123456789") == strlen(name + 3))
        return "/dev/ttyS" + std::to_string(atoi(name + 3) - 1);
    return name;
}

// Derives the polled events from both directions each time. An idle direction is left out;
// otherwise a port that is writable nearly all the time would wake the loop without end.
void watch(ComRecord *c)
{
    uint32_t events = 0;
    if (c->read.compl_ != nullptr)
        events |= POLLIN;
    if (c->write.compl_ != nullptr)
        events |= POLLOUT;
    ZQ_Engine_FdModify(c->fd, events);
}

/* Ends a direction's transfer: the direction is idle before the completion
 * is queued. */
void finish(ComRecord *c, Transfer &t, ZQ_RS rs)
{
    // Copied out first, because clearing t below wipes the routine, the tag and the count.
    ZQ_Engine_IOCompletion done = t.compl_;
    void *tag = t.tag;
    // The count is reported on success only: a write that fails after 40 of 100 bytes completes
    // with 0.
    uint32_t bytes = rs == ZQ_RSNoError ? t.used : 0;
    t = Transfer{};
    watch(c);
    ZQ_Engine_ProcessQueueIOCompletion(done, tag, rs, bytes);
}

void lineRemovedTask(void *data);

/* The device has gone: reads fail, and a line is removed. */
void hangUp(ComRecord *c)
{
    if (c->hungUp)
        return;
    // Set before the transfers are finished, so that no new one can start on the dead device.
    c->hungUp = true;
    ZQ_TRACE_WARN("Engine:Com", "HangUp: '%s'", c->name);
    if (c->read.compl_ != nullptr)
        finish(c, c->read, ZQ_RSDisconnected);
    if (c->write.compl_ != nullptr)
        finish(c, c->write, ZQ_RSDisconnected);
    ZQ_Engine_FdModify(c->fd, 0);
    // The line is removed by a queued task and not here, because lineRemove destroys this very
    // record while hangUp and ready may still be using it. The name is copied since the record may
    // be gone when the task runs.
    if (c->onLine) {
        char *name = static_cast<char *>(ZQ_Mem_Alloc(strlen(c->name) + 1));
        if (name != nullptr) {
            strcpy(name, c->name);
            // A queued task owns the copy and frees it; it is freed here only when queueing fails.
            if (ZQ_Engine_ProcessQueueTask(lineRemovedTask, name, 0) != ZQ_RSNoError)
                ZQ_Mem_Free(name);
        }
    }
}

/* Moves bytes of the directions that wait; true when the device hung up. */
bool transfer(ComRecord *c)
{
    if (c->read.compl_ != nullptr) {
        // A single read completes the transfer with whatever has arrived, so a request for 256
        // bytes may end with 3. EAGAIN and EINTR leave it waiting; end of file or another error
        // counts as a hang-up.
        ssize_t n = read(c->fd, c->read.buff, c->read.size);
        if (n > 0) {
            c->read.used = static_cast<uint32_t>(n);
            finish(c, c->read, ZQ_RSNoError);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    if (c->write.compl_ != nullptr) {
        // Writes until everything is out or the driver takes no more; used keeps the position
        // between calls. If 64 of 100 bytes are taken, the next POLLOUT continues at buff + 64
        // with the remaining 36.
        while (c->write.used < c->write.size) {
            ssize_t n = write(c->fd, c->write.buff + c->write.used, c->write.size - c->write.used);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                // EIO is taken as the device being gone. Other errors fail only this transfer and
                // leave the connection open.
                if (errno == EIO)
                    return true;
                finish(c, c->write, ZQ_RSOSCallFailed);
                return false;
            }
            c->write.used += static_cast<uint32_t>(n);
        }
        // A send of size 0 skips the loop and completes here with 0 bytes.
        if (c->write.compl_ != nullptr && c->write.used == c->write.size)
            finish(c, c->write, ZQ_RSNoError);
    }
    return false;
}

void ready(void *tag, int, uint32_t events)
{
    // The tag carries the handle and not a pointer, so an event for a connection closed in the
    // meantime finds no record and is dropped.
    ZQ_Res_Handle handle = zqEngineTagHandle(tag);
    ComRecord *c = nullptr;
    if (zqEngineResFind(ZQ_RES_TYPE_COM, handle, &c) != ZQ_RSNoError)
        return;
    // Bytes are moved before the hang-up flags are looked at, so that data received just before
    // the device went is still delivered. If this read completed, read.compl_ is null again and
    // the hang-up is left for the next receive to meet.
    bool gone = transfer(c);
    if (gone || ((events & (POLLHUP | POLLERR | POLLNVAL)) && c->read.compl_ != nullptr))
        hangUp(c);
}

void closeRecord(ComRecord *c)
{
    // Copied because the handle inside the record goes away with the record. The descriptor leaves
    // the wait before it is closed, since the system may hand out its number again at once.
    ZQ_Res_Handle handle = c->handle;
    ZQ_Engine_FdDeregister(c->fd);
    ZQ_OS_SerialClose(c->fd);
    ZQ_Res_Destroy(ZQ_RES_TYPE_COM, &handle);
}

// The context of the iteration in openOn: the name looked for and the handles found.
struct OnLine {
    const char *name;
    std::vector<ZQ_Res_Handle> handles;
};

/* The connections open on the line name. */
std::vector<ZQ_Res_Handle> openOn(const char *name)
{
    // Handles are collected first and acted on by the caller afterwards, so that no record is
    // destroyed while the table is being iterated.
    OnLine found{name, {}};
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_COM,
        [](ZQ_Res_Handle h, void *payload, void *context) -> ZQ_RS {
            auto *c = static_cast<ComRecord *>(payload);
            auto *f = static_cast<OnLine *>(context);
            // A connection opened by a plain path or a COM name has onLine false and is not
            // counted, even if the text is the same.
            if (c->onLine && strcmp(c->name, f->name) == 0)
                f->handles.push_back(h);
            return ZQ_RSNoError;
        },
        &found);
    return found.handles;
}

/* Removes a line: its open connections are told and closed, the modem
 * manager forgets it. */
void lineRemove(const char *name)
{
    // The name must not be the list entry's own string, because it is still read after the entry
    // has been erased.
    for (ZQ_Res_Handle h : openOn(name)) {
        ComRecord *c = nullptr;
        // Looked up anew for each handle: the close routine of an earlier connection may have
        // closed this one too.
        if (zqEngineResFind(ZQ_RES_TYPE_COM, h, &c) != ZQ_RSNoError)
            continue;
        if (c->closeCompl != nullptr)
            c->closeCompl(c->closeTag);
        /* The routine may have closed it itself. */
        if (zqEngineResFind(ZQ_RES_TYPE_COM, h, &c) == ZQ_RSNoError)
            closeRecord(c);
    }
    for (auto l = lines->begin(); l != lines->end(); ++l) {
        if (l->name == name) {
            // The handle is saved and the entry erased before the modem manager is told, so the
            // name can no longer be opened as a line during the deregistration.
            ZQ_Res_Handle reg = l->regHandle;
            lines->erase(l);
            ZQ_TRACE_INFO("Engine:Com", "LineRemove: '%s'", name);
            ZQ_Engine_ModemDeregister(reg);
            break;
        }
    }
}

void awayLook(void *);

void awayWatch()
{
    // One timer serves all lines that are away; while it is pending, a further line simply joins
    // the list.
    if (away->empty() || awayTimer.l1 != 0 || awayTimer.l2 != 0)
        return;
    if (ZQ_Engine_TimerCreate(awaySecs, 0, awayLook, nullptr, &awayTimer) != ZQ_RSNoError) {
        awayTimer = ZQ_Res_Handle{0, 0};
        ZQ_TRACE_FAIL("Engine:Com", "LineAway: no timer, %zu lines stay away", away->size());
    }
}

// Runs from the queue after a hang-up. It owns the name and frees it in every case, also when the
// component has stopped since.
void lineRemovedTask(void *data)
{
    char *name = static_cast<char *>(data);
    if (started) {
        const Line *l = lineByName(name);
        // The path is copied before lineRemove erases the entry. It stays empty when the line was
        // already taken out between the hang-up and this task, and then the line is not put on the
        // away list.
        std::string path = l != nullptr ? l->path : std::string();
        lineRemove(name);
        if (!path.empty()) {
            try {
                away->push_back(Line{name, path, {0, 0}});
            } catch (...) {
            }
            awayWatch();
        }
    }
    ZQ_Mem_Free(name);
}

ZQ_RS lineAdd(const std::string &name, const std::string &path)
{
    // The name has to fit the fixed name array of ComRecord with its terminator, and it must be
    // unique, since lines are found and removed by name alone.
    if (name.empty() || name.size() >= ZQ_ENGINE_COM_NAME_MAX || lineByName(name.c_str()) != nullptr) {
        ZQ_TRACE_WARN("Engine:Com", "LineAdd: '%s' ignored", name.c_str());
        return ZQ_RSRejected;
    }
    /* Listed first: a listener that waits for the line opens it inside the
     * registration. */
    try {
        lines->push_back(Line{name, path, {0, 0}});
    } catch (...) {
        return ZQ_RSOutOfMemory;
    }
    ZQ_Res_Handle reg{0, 0};
    ZQ_RS rs = ZQ_Engine_ModemRegister(name.c_str(), &provider, &reg);
    // The entry is searched again by name: code run inside the registration may have changed the
    // list, which would leave an earlier iterator or index wrong.
    for (auto l = lines->begin(); l != lines->end(); ++l) {
        if (l->name != name)
            continue;
        if (rs == ZQ_RSNoError)
            l->regHandle = reg;
        else
            lines->erase(l);
        break;
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Com", "LineAdd: '%s' failed (%s)", name.c_str(), ZQ_RS_ToString(rs));
    return rs;
}

/* A line that is away comes back once its path names a device. */
void awayLook(void *)
{
    awayTimer = ZQ_Res_Handle{0, 0};
    if (!started)
        return;
    // The returning lines are moved out first and added afterwards, so that no registration runs
    // while the away list is being walked.
    std::vector<Line> back;
    for (auto l = away->begin(); l != away->end();) {
        struct stat st;
        // stat follows symbolic links, so a link whose device is missing still counts as away.
        if (stat(l->path.c_str(), &st) == 0) {
            back.push_back(*l);
            l = away->erase(l);
        } else {
            ++l;
        }
    }
    for (const Line &l : back) {
        ZQ_TRACE_INFO("Engine:Com", "LineBack: '%s' (%s)", l.name.c_str(), l.path.c_str());
        lineAdd(l.name, l.path);
    }
    // Starts the timer again if some lines are still away.
    awayWatch();
}

/* "name=/dev/path;name2=/dev/path2" */
void linesConfigured(const char *list)
{
    std::string all = list ? list : "";
    size_t at = 0;
    // With "m1=/dev/ttyS4;m2=/dev/ttyUSB0" the first entry is 0 to 13, at becomes 14, and the
    // second runs to the end at 29. Then at is 30 and the loop ends. Empty entries, as in ";;",
    // are skipped silently.
    while (at < all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos)
            end = all.size();
        std::string entry = all.substr(at, end - at);
        // Split at the first '=', so a path may itself contain one.
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            lineAdd(entry.substr(0, eq), entry.substr(eq + 1));
        else if (!entry.empty())
            ZQ_TRACE_WARN("Engine:Com", "LibStart: line '%s' without a device, ignored", entry.c_str());
        at = end + 1;
    }
}

/* A device that appeared at path: a line under name, unless it is one
 * already. A line that was away is back. Names beginning with '.' are
 * skipped (udev makes its links under such a name and renames them). */
void lineAppeared(const std::string &name, const std::string &path)
{
    // The test for '.' also drops the "." and ".." entries that byIdScan reads from the directory.
    if (name.empty() || name[0] == '.' || lineByName(name.c_str()) != nullptr)
        return;
    // Taken off the away list, or awayLook would later try to add the same name a second time.
    for (auto l = away->begin(); l != away->end(); ++l)
        if (l->name == name) {
            away->erase(l);
            break;
        }
    ZQ_TRACE_INFO("Engine:Com", "LineNew: '%s' (%s)", name.c_str(), path.c_str());
    lineAdd(name, path);
}

/* The serial-by-id entry name went: its line is withdrawn as a removed
 * line is, unless a connection is open on it (the device's hang-up
 * removes that one). */
void lineEntryGone(const std::string &name)
{
    // The path is compared as well, so a configured line that merely shares its name with a
    // directory entry is left alone.
    const Line *l = lineByName(name.c_str());
    if (l == nullptr || l->path != *byIdDir + "/" + name)
        return;
    if (!openOn(name.c_str()).empty()) {
        ZQ_TRACE_INFO("Engine:Com", "LineGone: '%s' is open, its hang-up removes it", name.c_str());
        return;
    }
    ZQ_TRACE_INFO("Engine:Com", "LineGone: '%s'", name.c_str());
    lineRemove(name.c_str());
}

// Only adds lines; it withdraws none. The names are read completely and sorted before the first is
// added, so the lines are registered in the same order whatever order the directory returns.
void byIdScan()
{
    DIR *d = opendir(byIdDir->c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        lineAppeared(n, *byIdDir + "/" + n);
}

void byIdUnwatch()
{
    if (byIdFd >= 0) {
        ZQ_Engine_FdDeregister(byIdFd);
        close(byIdFd);
        byIdFd = -1;
    }
}

void byIdLook(void *);

// Arms a single look; byIdLook clears the handle, and byIdWatch calls this again if the directory
// still cannot be watched.
void byIdLater()
{
    if (ZQ_Engine_TimerCreate(awaySecs, 0, byIdLook, nullptr, &byIdTimer) != ZQ_RSNoError) {
        byIdTimer = ZQ_Res_Handle{0, 0};
        ZQ_TRACE_FAIL("Engine:Com", "ById: no timer, '%s' is not watched", byIdDir->c_str());
    }
}

void byIdReady(void *, int fd, uint32_t)
{
    alignas(struct inotify_event) char buff[4096];
    /* Entries that came (true) or went (false), in order. */
    std::vector<std::pair<std::string, bool>> names;
    bool gone = false, overflow = false;
    // The descriptor does not block, so reading goes on until EAGAIN and takes everything queued.
    // Anything else that ends the loop is treated as the watch being lost.
    for (;;) {
        ssize_t n = read(fd, buff, sizeof buff);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno != EAGAIN)
                gone = true;
            break;
        }
        // Events vary in length: a 16-byte header plus len bytes of name padded with zeros. An
        // entry "port1" with len 16 moves at by 32, and strnlen cuts the padding off to leave 5
        // characters.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buff + at);
            if ((e->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) && e->len > 0)
                names.emplace_back(std::string(e->name, strnlen(e->name, e->len)),
                                   (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0);
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
                gone = true;
            if (e->mask & IN_Q_OVERFLOW)
                overflow = true;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
    // Handled in the order they came, so an entry that was deleted and created again ends up as a
    // line.
    for (const auto &n : names) {
        if (n.second)
            lineAppeared(n.first, *byIdDir + "/" + n.first);
        else
            lineEntryGone(n.first);
    }
    // On overflow the kernel has dropped events, so the directory is read to pick up arrivals that
    // were missed.
    if (overflow)
        byIdScan();
    if (gone) {
        /* The directory went (udev removes it with its last device). */
        ZQ_TRACE_INFO("Engine:Com", "ById: '%s' went", byIdDir->c_str());
        byIdUnwatch();
        byIdLater();
    }
}

/* Watches the directory, then takes what is in it (so that nothing slips
 * in between); without the directory it is looked for again later. */
void byIdWatch()
{
    const char *why = nullptr;
    byIdFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (byIdFd < 0 || inotify_add_watch(byIdFd, byIdDir->c_str(),
                                        IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                            IN_MOVE_SELF | IN_ONLYDIR) < 0)
        why = strerror(errno);
    else if (ZQ_Engine_FdRegister(byIdFd, POLLIN, byIdReady, nullptr) != ZQ_RSNoError)
        why = "not in the wait";
    if (why != nullptr) {
        // Said once and not at every retry; byIdLooking is cleared when a watch succeeds, so a
        // later loss is reported again.
        if (!byIdLooking)
            ZQ_TRACE_INFO("Engine:Com", "ById: '%s' not watched (%s), looked at every %d s", byIdDir->c_str(), why,
                          awaySecs);
        byIdLooking = true;
        // Closed directly: on this branch the descriptor never got into the engine's wait.
        if (byIdFd >= 0)
            close(byIdFd);
        byIdFd = -1;
        // Entries are still taken when only the watch failed, and each later look finds those
        // added since.
        byIdScan();
        byIdLater();
        return;
    }
    byIdLooking = false;
    ZQ_TRACE_INFO("Engine:Com", "ById: watching '%s'", byIdDir->c_str());
    byIdScan();
}

void byIdLook(void *)
{
    byIdTimer = ZQ_Res_Handle{0, 0};
    if (started)
        byIdWatch();
}

// The common entry check of the calls that take a handle. When it returns null, rs holds the error
// to pass on.
ComRecord *findCom(ZQ_Res_Handle *comHandle, ZQ_RS *rs)
{
    ComRecord *c = nullptr;
    if (!started) {
        *rs = ZQ_RSNotInitialized;
        return nullptr;
    }
    if (comHandle == nullptr) {
        *rs = ZQ_RSInvalidParameter;
        return nullptr;
    }
    *rs = zqEngineResFind(ZQ_RES_TYPE_COM, *comHandle, &c);
    return *rs == ZQ_RSNoError ? c : nullptr;
}

// Begins a transfer in t, which must be c's own read or write. It moves no bytes itself: that
// happens in ready once the descriptor is reported, so the completion is not run from inside this
// call.
ZQ_RS start(ComRecord *c, Transfer &t, uint32_t size, uint8_t *buff, ZQ_Engine_IOCompletion complRtn, void *tag)
{
    if (t.compl_ != nullptr)
        return ZQ_RSAlreadyInProgress;
    if (complRtn == nullptr || (buff == nullptr && size > 0))
        return ZQ_RSInvalidParameter;
    if (c->hungUp)
        return ZQ_RSDisconnected;
    // t refers into c, so it is filled before the events below are worked out from both
    // directions.
    t = Transfer{complRtn, tag, buff, size, 0};
    uint32_t events = (c->read.compl_ ? POLLIN : 0) | (c->write.compl_ ? POLLOUT : 0);
    if (ZQ_Engine_FdModify(c->fd, events) != ZQ_RSNoError) {
        /* A transfer that cannot start leaves its direction idle. */
        t = Transfer{};
        return ZQ_RSOSCallFailed;
    }
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS _ZQ_Engine_ComLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_COM, "Com", sizeof(ComRecord), TRUE);
    if (rs != ZQ_RSNoError)
        return rs;
    lines = new (std::nothrow) std::vector<Line>;
    away = new (std::nothrow) std::vector<Line>;
    if (lines == nullptr || away == nullptr) {
        delete lines;
        delete away;
        lines = away = nullptr;
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_COM);
        return ZQ_RSOutOfMemory;
    }
    // Set before any line is added, because a listener may open the line during its registration
    // and ZQ_Engine_ComOpen refuses while this is false.
    started = true;
    ZQ_Engine_ConfigNone("/engine/modems");
    awaySecs = ZQ_Engine_ConfigInt("/engine/modems/retry_delay_secs", 10);
    // Kept between 1 and ZQ_ENGINE_MODEM_RETRY_DELAY_MAX, so that a 0 or negative setting cannot
    // make the retry timers fire without pause.
    if (awaySecs < 1)
        awaySecs = 1;
    if (awaySecs > ZQ_ENGINE_MODEM_RETRY_DELAY_MAX)
        awaySecs = ZQ_ENGINE_MODEM_RETRY_DELAY_MAX;
    linesConfigured(ZQ_Engine_ConfigString("/engine/modems/lines", ""));
    // Done after the configured lines, so a configured name wins over a directory entry of the
    // same name.
    if (ZQ_Engine_ConfigBool("/engine/modems/serial_by_id", 0)) {
        byIdDir = new (std::nothrow)
            std::string(ZQ_Engine_ConfigString("/engine/modems/serial_by_id_directory", "/dev/serial/by-id"));
        if (byIdDir != nullptr)
            byIdWatch();
    }
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ComLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    // Timers and the directory watch go first, so that nothing can add a line back while the lines
    // are being removed.
    if (awayTimer.l1 != 0 || awayTimer.l2 != 0)
        ZQ_Engine_TimerDestroy(&awayTimer);
    awayTimer = ZQ_Res_Handle{0, 0};
    if (byIdTimer.l1 != 0 || byIdTimer.l2 != 0)
        ZQ_Engine_TimerDestroy(&byIdTimer);
    byIdTimer = ZQ_Res_Handle{0, 0};
    byIdUnwatch();
    delete byIdDir;
    byIdDir = nullptr;
    byIdLooking = false;
    delete away;
    away = nullptr;
    while (!lines->empty()) {
        // A copy, since lineRemove erases the entry that holds the string and still uses the name
        // afterwards.
        std::string name = lines->back().name;
        lineRemove(name.c_str());
    }
    // What is left are connections opened by a path or a COM name, which belong to no line.
    std::vector<ZQ_Res_Handle> open;
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_COM,
        [](ZQ_Res_Handle h, void *, void *context) -> ZQ_RS {
            static_cast<std::vector<ZQ_Res_Handle> *>(context)->push_back(h);
            return ZQ_RSNoError;
        },
        &open);
    for (ZQ_Res_Handle h : open)
        ZQ_Engine_ComClose(&h);
    delete lines;
    lines = nullptr;
    // Cleared only now: ZQ_Engine_ComClose above goes through findCom, which would refuse every
    // handle once this is false.
    started = false;
    return ZQ_Res_TypeDestroy(ZQ_RES_TYPE_COM);
}

// Unlike a hang-up, this does not put the line on the away list, so the retry timer does not bring
// it back.
ZQ_RS _ZQ_Engine_ComLineRemoved(const char *name)
{
    if (!started)
        return ZQ_RSNotInitialized;
    if (lineByName(name) == nullptr)
        return ZQ_RSNotFound;
    lineRemove(name);
    return ZQ_RSNoError;
}

const ZQ_Engine_ComProvider *ZQ_Engine_ComProviderGet(void)
{
    return &provider;
}

// Fills at most max names and reports how many were written, not how many exist: 5 lines with max
// 3 give 3. The pointers lead into the line list and hold only until it changes. Before the start
// the count is 0.
ZQ_RS ZQ_Engine_ComDevices(uint32_t max, uint32_t *count, const char **out)
{
    uint32_t n = 0;
    if (started)
        for (const Line &l : *lines) {
            if (n >= max)
                break;
            out[n++] = l.name.c_str();
        }
    if (count)
        *count = n;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ComOpen(const char *name, ZQ_Res_Handle *comHandle, ZQ_Engine_OpCompletion compl_, void *tag)
{
    if (!started)
        return ZQ_RSNotInitialized;
    if (name == nullptr || strlen(name) >= ZQ_ENGINE_COM_NAME_MAX || comHandle == nullptr || compl_ == nullptr)
        return ZQ_RSInvalidParameter;
    bool onLine = false;
    std::string path = devicePath(name, &onLine);
    int fd = -1;
    if (ZQ_OS_SerialOpen(path.c_str(), &fd) != 0) {
        // Taken at once, because the alert and the trace below may change errno.
        const char *why = strerror(errno);
        ZQ_ENGINE_ALERT("Serial", 66, 3, name, why);
        ZQ_TRACE_FAIL("Engine:Com", "Open: '%s' (%s) failed (%s)", name, path.c_str(), why);
        return ZQ_RSInvalidParameter;
    }
    ComRecord *c = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_COM, &c);
    if (rs != ZQ_RSNoError) {
        ZQ_OS_SerialClose(fd);
        return rs;
    }
    strcpy(c->name, name);
    c->fd = fd;
    c->onLine = onLine;
    // Registered with no events; start asks for them when a transfer begins.
    rs = ZQ_Engine_FdRegister(fd, 0, ready, zqEngineHandleTag(c->handle));
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_ProcessQueueOpCompletion(compl_, tag, ZQ_RSNoError);
    if (rs != ZQ_RSNoError) {
        closeRecord(c);
        return rs;
    }
    *comHandle = c->handle;
    ZQ_TRACE_INFO("Engine:Com", "Open: '%s' (%s) success", name, path.c_str());
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ComConfigure(ZQ_Res_Handle *comHandle, const ZQ_Engine_ComPortConfig *config)
{
    ZQ_RS rs;
    ComRecord *c = findCom(comHandle, &rs);
    if (c == nullptr)
        return rs;
    if (config == nullptr)
        return ZQ_RSInvalidParameter;
    static const uint32_t speeds[] = {110,   300,   600,   1200,  2400,   4800,   9600,
                                      14400, 19200, 38400, 56000, 115200, 128000, 256000};
    // Only the first setting found wrong is named in the alert, and nothing has been applied to
    // the port by then.
    const char *bad = nullptr;
    // A baud rate of 0 skips the list and is passed on as 0, as is a byte size of 0 below.
    if (config->baudRate != 0 && std::find(std::begin(speeds), std::end(speeds), config->baudRate) == std::end(speeds))
        bad = "baud-rate";
    else if (config->flowControl < 0 || config->flowControl > 3)
        bad = "flow-control";
    else if (config->parity < 0 || config->parity > 5)
        bad = "parity";
    else if (config->stopBits < 0 || config->stopBits > 3)
        bad = "stop-bits";
    else if (config->byteSize != 0 && (config->byteSize < 5 || config->byteSize > 8))
        bad = "byte-size";
    if (bad != nullptr) {
        ZQ_ENGINE_ALERT("Serial", 64, 3, c->name, bad);
        return ZQ_RSInvalidParameter;
    }
    ZQ_OS_SerialConfig os{config->baudRate, config->flowControl, config->parity, 0, config->byteSize};
    // Maps the setting to a count of stop bits: 1 gives 1, 2 and 3 give 2, and 0 leaves the 0 set
    // above.
    switch (config->stopBits) {
    case 1:
        os.stopBits = 1;
        break;
    case 2:
        /* One and a half stop bits do not exist in termios: two are used. */
        ZQ_ENGINE_ALERT("Serial", 64, 3, c->name, "stop-bits");
        os.stopBits = 2;
        break;
    case 3:
        os.stopBits = 2;
        break;
    default:
        break;
    }
    if (ZQ_OS_SerialConfigure(c->fd, &os) != 0 || ZQ_OS_SerialFlush(c->fd) != 0) {
        ZQ_ENGINE_ALERT("Serial", 63, 3, c->name, strerror(errno));
        return ZQ_RSOSCallFailed;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ComSend(ZQ_Res_Handle *comHandle, uint32_t buffSize, const void *buff,
                        ZQ_Engine_IOCompletion complRtn, void *tag)
{
    ZQ_RS rs;
    ComRecord *c = findCom(comHandle, &rs);
    if (c == nullptr)
        return rs;
    // The const is cast away only because Transfer serves both directions; transfer just reads
    // from a write's buffer.
    return start(c, c->write, buffSize, static_cast<uint8_t *>(const_cast<void *>(buff)), complRtn, tag);
}

ZQ_RS ZQ_Engine_ComRecv(ZQ_Res_Handle *comHandle, uint32_t buffSize, void *buff, ZQ_Engine_IOCompletion complRtn,
                        void *tag)
{
    ZQ_RS rs;
    ComRecord *c = findCom(comHandle, &rs);
    if (c == nullptr)
        return rs;
    return start(c, c->read, buffSize, static_cast<uint8_t *>(buff), complRtn, tag);
}

// Lets a receive be used where the source is an untyped pointer; source must point to a
// ZQ_Res_Handle.
ZQ_RS ZQ_Engine_ComByteRecv(void *source, uint32_t size, void *buffer, ZQ_Engine_IOCompletion completion, void *tag)
{
    return ZQ_Engine_ComRecv(static_cast<ZQ_Res_Handle *>(source), size, buffer, completion, tag);
}

ZQ_RS ZQ_Engine_ComEscape(ZQ_Res_Handle *comHandle, int32_t action)
{
    ZQ_RS rs;
    ComRecord *c = findCom(comHandle, &rs);
    if (c == nullptr)
        return rs;
    int result;
    // Each set and clear pair shares one call, whose last argument is true for the set action.
    switch (action) {
    case ZQ_ENGINE_COM_SETDTR:
    case ZQ_ENGINE_COM_CLRDTR:
        result = ZQ_OS_SerialLines(c->fd, ZQ_OS_SERIAL_DTR, action == ZQ_ENGINE_COM_SETDTR);
        break;
    case ZQ_ENGINE_COM_SETRTS:
    case ZQ_ENGINE_COM_CLRRTS:
        result = ZQ_OS_SerialLines(c->fd, ZQ_OS_SERIAL_RTS, action == ZQ_ENGINE_COM_SETRTS);
        break;
    case ZQ_ENGINE_COM_SETBREAK:
    case ZQ_ENGINE_COM_CLRBREAK:
        result = ZQ_OS_SerialBreak(c->fd, action == ZQ_ENGINE_COM_SETBREAK);
        break;
    default:
        return ZQ_RSInvalidParameter;
    }
    if (result != 0) {
        ZQ_ENGINE_ALERT("Serial", 69, 3, c->name, strerror(errno));
        return ZQ_RSOSCallFailed;
    }
    return ZQ_RSNoError;
}

// Does not call the routine from ZQ_Engine_ComCloseRegister: that one tells of a removed line, not
// of the owner's own close.
ZQ_RS ZQ_Engine_ComClose(ZQ_Res_Handle *comHandle)
{
    ZQ_RS rs;
    ComRecord *c = findCom(comHandle, &rs);
    if (c == nullptr)
        return rs;
    ZQ_TRACE_INFO("Engine:Com", "Close: '%s'", c->name);
    closeRecord(c);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ComCloseRegister(ZQ_Res_Handle *comHandle, ZQ_Engine_ComCloseNotification compl_, void *tag)
{
    ZQ_RS rs;
    ComRecord *c = findCom(comHandle, &rs);
    if (c == nullptr)
        return rs;
    // Only connections opened by a line's name can be told, since lineRemove looks at no others. A
    // later registration replaces the earlier one, and a null routine ends it.
    if (!c->onLine)
        return ZQ_RSWrongState;
    c->closeCompl = compl_;
    c->closeTag = tag;
    return ZQ_RSNoError;
}
