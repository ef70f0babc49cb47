/* The addresses users signed on from, remembered across restarts. */
#include "http_signon_known.h"

#include <poll.h>
#include <stdio.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_signon.h"
#include "zq_file_replace.h"
#include "zq_io.h"
#include "zq_ip.h"
#include "zq_osevent.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const char kFirstLine[] = "qvl-signon-addresses 1";

std::string file;
/* The addresses of each user, oldest first. */
std::unordered_map<std::string, std::vector<std::string>> known;
/* The users in the order they last signed on from a new address, oldest
 * first: when HTTP_SIGNON_ADDRESSES_MAX users are remembered, the oldest
 * goes. */
std::vector<std::string> users;
/* Each user's lines of the file, made when the user's addresses change
 * and never changed after: what the writer is handed is the list of them
 * in the users' order, a copy of pointers only. */
using Lines = std::shared_ptr<const std::string>;
std::unordered_map<std::string, Lines> lines;

/* The writer: a thread that writes the file whole (synced, renamed over
 * the old one), so that no request waits for the disk. The dispatcher
 * hands it the newest lines after each change; lines handed while it
 * writes replace those still waiting, so that its next write is of the
 * newest lists and the writes in between are left out. A failed write is
 * reported on the dispatcher (through the event), and tried again at the
 * next change. */
std::mutex lock;
std::condition_variable changed;
/* A pointer, so that an exit without a stop meets no joinable thread's
 * destructor. */
std::thread *writer = nullptr;
bool stopping = false;
bool waiting = false; /* lines wait to be written */
bool writing = false;
std::vector<Lines> next;
std::string nextPath;
ZQ_RS failure = ZQ_RSNoError; /* of the last write that failed, not yet reported */
ZQ_OS_Event *writeEnded = nullptr;

std::string encoded(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c == '%' || c < 0x20 || c > 0x7E) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* False for a name that is not written as encoded() writes it. */
bool decoded(const std::string &text, std::string *name)
{
    name->clear();
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E)
            return false;
        if (c != '%') {
            name->push_back(static_cast<char>(c));
            continue;
        }
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return false;
        name->push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return !name->empty();
}

/* Whether the text can be an address as the guard keeps them: printable
 * characters without blanks, not longer than an address text. */
bool addressLike(const std::string &text)
{
    return !text.empty() && text.size() <= ZQ_IP_TEXT_MAX &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

/* Adds without writing; true when it is new. */
bool add(const std::string &user, const std::string &address)
{
    auto mine = known.find(user);
    if (mine == known.end()) {
        if (known.size() >= HTTP_SIGNON_ADDRESSES_MAX && !users.empty()) {
            known.erase(users.front());
            lines.erase(users.front());
            users.erase(users.begin());
        }
        mine = known.emplace(user, std::vector<std::string>()).first;
    }
    std::vector<std::string> &addresses = mine->second;
    auto at = std::find(addresses.begin(), addresses.end(), address);
    const bool fresh = at == addresses.end();
    if (!fresh)
        addresses.erase(at);
    else if (addresses.size() >= HTTP_SIGNON_KNOWN_ADDRESSES)
        addresses.erase(addresses.begin());
    addresses.push_back(address);
    if (fresh) {
        users.erase(std::remove(users.begin(), users.end(), user), users.end());
        users.push_back(user);
    }
    std::string mineText;
    const std::string name = encoded(user);
    for (const std::string &a : addresses)
        mineText += a + "\t" + name + "\n";
    lines[user] = std::make_shared<const std::string>(std::move(mineText));
    return fresh;
}

void load()
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != kFirstLine) {
        if (in)
            ZQ_TRACE_WARN("Engine:HTTP", "SignOnAddresses: %s is no list of sign-on addresses, not read",
                          file.c_str());
        return;
    }
    size_t passed = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        std::string name;
        if (tab == std::string::npos || !addressLike(line.substr(0, tab)) || !decoded(line.substr(tab + 1), &name)) {
            passed++;
            continue;
        }
        add(name, line.substr(0, tab));
    }
    if (passed != 0)
        ZQ_TRACE_WARN("Engine:HTTP", "SignOnAddresses: %zu unreadable lines of %s passed over", passed, file.c_str());
}

/* The lines of the file in the users' order. */
std::vector<Lines> snapshot()
{
    std::vector<Lines> out;
    out.reserve(users.size());
    for (const std::string &user : users) {
        auto mine = lines.find(user);
        if (mine != lines.end())
            out.push_back(mine->second);
    }
    return out;
}

std::string text(const std::vector<Lines> &all)
{
    size_t size = sizeof kFirstLine;
    for (const Lines &l : all)
        size += l->size();
    std::string out;
    out.reserve(size);
    out += kFirstLine;
    out += "\n";
    for (const Lines &l : all)
        out += *l;
    return out;
}

void reportFailure(ZQ_RS rs)
{
    ZQ_TRACE_FAIL("Engine:HTTP", "SignOnAddresses: %s not written (%s)", file.c_str(), ZQ_RS_ToString(rs));
}

void write()
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        changed.wait(g, [] { return stopping || waiting; });
        if (!waiting)
            return; /* stopping, and all written */
        std::vector<Lines> all;
        all.swap(next);
        const std::string path = nextPath;
        waiting = false;
        writing = true;
        g.unlock();
        const std::string content = text(all);
        all.clear();
        const ZQ_RS rs = ZQ_File_Replace(path.c_str(), content.data(), content.size());
        g.lock();
        writing = false;
        if (rs != ZQ_RSNoError) {
            failure = rs;
            ZQ_OS_EventSet(writeEnded);
        }
        changed.notify_all();
    }
}

/* The dispatcher's side of a write that failed. */
void writeReported(void *, int, uint32_t)
{
    ZQ_OS_EventReset(writeEnded);
    ZQ_RS rs = ZQ_RSNoError;
    {
        std::lock_guard<std::mutex> g(lock);
        rs = failure;
        failure = ZQ_RSNoError;
    }
    if (rs != ZQ_RSNoError)
        reportFailure(rs);
}

/* Starts the writer; without it (no thread or event to be had) the file is
 * written on the dispatcher. */
void writerStart()
{
    if (ZQ_OS_EventCreate(TRUE, FALSE, &writeEnded) != ZQ_RSNoError) {
        writeEnded = nullptr;
        return;
    }
    if (ZQ_Engine_FdRegister(ZQ_OS_EventFd(writeEnded), POLLIN, writeReported, nullptr) != ZQ_RSNoError) {
        ZQ_OS_EventClose(writeEnded);
        writeEnded = nullptr;
        return;
    }
    stopping = waiting = writing = false;
    failure = ZQ_RSNoError;
    try {
        writer = new std::thread(write);
    } catch (const std::exception &) {
        writer = nullptr;
        ZQ_TRACE_WARN("Engine:HTTP", "SignOnAddresses: no writer thread, written on the dispatcher");
    }
}

/* Ends the writer once it has written the newest lists. */
void writerStop()
{
    if (writer != nullptr) {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        changed.notify_all();
        writer->join();
        delete writer;
        writer = nullptr;
    }
    if (writeEnded != nullptr) {
        ZQ_Engine_FdDeregister(ZQ_OS_EventFd(writeEnded));
        if (failure != ZQ_RSNoError)
            reportFailure(failure);
        failure = ZQ_RSNoError;
        ZQ_OS_EventClose(writeEnded);
        writeEnded = nullptr;
    }
}

/* The lists changed: the file is written (by the writer, soon). */
void save()
{
    if (file.empty())
        return;
    std::vector<Lines> all = snapshot();
    if (writer != nullptr) {
        {
            std::lock_guard<std::mutex> g(lock);
            next.swap(all);
            nextPath = file;
            waiting = true;
        }
        changed.notify_all();
        return; /* the lines left out go here, off the lock */
    }
    const std::string content = text(all);
    const ZQ_RS rs = ZQ_File_Replace(file.c_str(), content.data(), content.size());
    if (rs != ZQ_RSNoError)
        reportFailure(rs);
}

}  // namespace

void httpKnownStart(const std::string &path)
{
    httpKnownStop();
    httpKnownReset();
    file = path;
    /* What a rewrite cut short left beside the file goes first. */
    if (!file.empty() && ZQ_File_ReplaceLeftoversRemove(file.c_str(), nullptr) != ZQ_RSNoError)
        ZQ_TRACE_WARN("Engine:HTTP", "SignOnAddresses: not every unfinished copy of %s removed", file.c_str());
    if (!file.empty()) {
        load();
        writerStart();
    }
}

void httpKnownStop()
{
    writerStop();
}

bool httpKnownWritten()
{
    std::lock_guard<std::mutex> g(lock);
    return !waiting && !writing;
}

bool httpKnownHas(const std::string &user, const std::string &address)
{
    auto mine = known.find(user);
    return !address.empty() && mine != known.end() &&
           std::find(mine->second.begin(), mine->second.end(), address) != mine->second.end();
}

void httpKnownAdd(const std::string &user, const std::string &address)
{
    if (address.empty())
        return;
    if (add(user, address))
        save();
}

void httpKnownReset()
{
    known.clear();
    users.clear();
    lines.clear();
}
