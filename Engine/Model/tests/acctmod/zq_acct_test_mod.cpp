/* A notify-only account type for tests that run the engine library with
 * modules, as a channel module would register one. It registers its type
 * at connect and removes it at disconnect. Settings come from the
 * environment, read again at every call so that a test may change them
 * while the engine runs:
 *
 *   ZQ_ACCT_TEST_TYPE     the type's name (default "TESTNOTE"; read at connect)
 *   ZQ_ACCT_TEST_EXTRA    a number n of further types "<type>_1" to "<type>_n",
 *                         registered beside it (read at connect)
 *   ZQ_ACCT_TEST_CONTENT  the content types it takes (default "text/plain")
 *   ZQ_ACCT_TEST_MAX      the largest text it takes (default 160)
 *   ZQ_ACCT_TEST_FAIL     what fails: "change" (the change routine fails),
 *                         "notify" (notify fails at once), "deliver" (notify
 *                         completes with a failure); several separated by
 *                         commas
 *   ZQ_ACCT_TEST_LOG      a file that gets one line per call:
 *                         "change <op> <user> <address>",
 *                         "notify <user> <address> <to> <subject>: <text>",
 *                         "delivered <status>"
 *
 * A notification completes through a task queued on the dispatcher, never
 * inside the call. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zq_account.h"
#include "zq_module.h"
#include "zq_process.h"
#include "zq_status.h"

namespace {

std::string setting(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != nullptr ? value : fallback;
}

bool fails(const char *what)
{
    std::string list = "," + setting("ZQ_ACCT_TEST_FAIL", "") + ",";
    return list.find("," + std::string(what) + ",") != std::string::npos;
}

std::string narrow(const ZQ_WCHAR *text)
{
    std::string out;
    for (; text != nullptr && *text != 0; text++)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

void logLine(const std::string &text)
{
    std::string path = setting("ZQ_ACCT_TEST_LOG", "");
    if (path.empty())
        return;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0)
        return;
    std::string line = text + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

std::string typeName;
std::string accepted;
ZQ_Res_Handle registration{0, 0};
std::vector<ZQ_Res_Handle> extraRegistrations;

ZQ_RS change(void *, uint32_t op, const ZQ_WCHAR *user, const char *address, ZQ_Engine_TableAccountEntry *,
             ZQ_Res_Handle)
{
    logLine("change " + std::to_string(op) + " " + narrow(user) + " " + (address ? address : ""));
    return fails("change") ? ZQ_RSDeviceError : ZQ_RSNoError;
}

ZQ_RS content(void *, const ZQ_WCHAR *, const char *, const char **contentType, uint32_t *maxSize)
{
    accepted = setting("ZQ_ACCT_TEST_CONTENT", "text/plain");
    *contentType = accepted.c_str();
    *maxSize = static_cast<uint32_t>(strtoul(setting("ZQ_ACCT_TEST_MAX", "160").c_str(), nullptr, 10));
    return ZQ_RSNoError;
}

/* The delivery's completion, handed to the dispatcher. */
struct Delivery {
    ZQ_Engine_OpCompletion done;
    void *doneTag;
    ZQ_RS rs;
};

void deliver(void *data)
{
    Delivery d;
    memcpy(&d, data, sizeof d);
    logLine("delivered " + std::to_string(d.rs));
    d.done(d.doneTag, d.rs);
}

ZQ_RS notify(void *, const ZQ_WCHAR *user, const char *, const char *address, const char *to,
             const ZQ_WCHAR *subject, const char *, const ZQ_WCHAR *text, ZQ_Engine_OpCompletion done,
             void *doneTag)
{
    logLine("notify " + narrow(user) + " " + (address ? address : "") + " " + (to ? to : "") + " " + narrow(subject) +
            ": " + narrow(text));
    if (fails("notify"))
        return ZQ_RSDeviceError;
    if (done == nullptr)
        return ZQ_RSNoError;
    Delivery d{done, doneTag, fails("deliver") ? ZQ_RSDeviceError : ZQ_RSNoError};
    /* The record is wider than a task slot copies: it travels in a block
     * of its own, which the task frees. */
    auto *copy = new Delivery(d);
    ZQ_RS rs = ZQ_Engine_ProcessQueueTask(
        [](void *data) {
            auto *held = static_cast<Delivery *>(data);
            deliver(held);
            delete held;
        },
        copy, 0);
    if (rs != ZQ_RSNoError)
        delete copy;
    return rs;
}

ZQ_RS connect(ZQ_Res_Handle *)
{
    typeName = setting("ZQ_ACCT_TEST_TYPE", "TESTNOTE");
    ZQ_RS rs = ZQ_Engine_AccountTypeRegister(typeName.c_str(), nullptr, change, content, nullptr, notify, 0,
                                             1u << (2 - 1) | 1u << (3 - 1), nullptr, nullptr, &registration);
    const unsigned long extra = strtoul(setting("ZQ_ACCT_TEST_EXTRA", "0").c_str(), nullptr, 10);
    for (unsigned long n = 1; rs == ZQ_RSNoError && n <= extra; n++) {
        ZQ_Res_Handle h{0, 0};
        rs = ZQ_Engine_AccountTypeRegister((typeName + "_" + std::to_string(n)).c_str(), nullptr, change, content,
                                           nullptr, notify, 0, 1u << (2 - 1), nullptr, nullptr, &h);
        if (rs == ZQ_RSNoError)
            extraRegistrations.push_back(h);
    }
    return rs;
}

ZQ_RS disconnect(ZQ_Res_Handle *)
{
    ZQ_RS rs = ZQ_Engine_AccountTypeDeregister(registration);
    registration = ZQ_Res_Handle{0, 0};
    for (const ZQ_Res_Handle &h : extraRegistrations) {
        const ZQ_RS extraRs = ZQ_Engine_AccountTypeDeregister(h);
        if (rs == ZQ_RSNoError)
            rs = extraRs;
    }
    extraRegistrations.clear();
    return rs;
}

const ZQ_Module_Identity identity = {"AcctTest", ZQ_MODULE_TYPE_NOTIFY, 1, 0, 1, "test account type"};

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **id, ZQ_Module_Func *start, ZQ_Module_Func *conn,
                                     ZQ_Module_Func *disc, ZQ_Module_Func *stop)
{
    *id = &identity;
    *start = nullptr;
    *conn = connect;
    *disc = disconnect;
    *stop = nullptr;
    return ZQ_RSNoError;
}
