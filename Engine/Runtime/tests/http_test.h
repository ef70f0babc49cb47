/* The HTTP test harness: real sockets on 127.0.0.1 against the engine's
 * HTTP road running in the test process. */
#ifndef HTTP_TEST_H
#define HTTP_TEST_H

#include <arpa/inet.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_hooks.h"
#include "engine_test.h"
#include "http_client.h"
#include "http_run.h"
#include "tcp_internal.h"
#include "zq_command.h"
#include "zq_facade.h"
#include "zq_http_server.h"
#include "zq_res.h"
#include "zq_session.h"
#include "command_internal.h"
#include "http_server_internal.h"
#include "session_internal.h"

namespace {

/* ---- A user layer with one user, "alice" / "secret", in place of the
 * object model's. ---- */

ZQ_Engine_TableUserEntry aliceEntry;
/* Whether alice's sign-ons are still signed on (the user layer ends them
 * when she is deleted, deactivated or given a new password). */
bool aliceSignedOn = true;

ZQ_RS storeSignOn(ZQ_Res_Handle, const ZQ_WCHAR *key, const ZQ_WCHAR *password, ZQ_Res_Handle *handle, uint8_t *admin)
{
    if (key == nullptr || std::u16string(key) != u"alice")
        return ZQ_RSNotFound;
    if (password == nullptr || std::u16string(password) != u"secret")
        return ZQ_RSNotAuthenticated;
    *handle = ZQ_Res_Handle{1, 1};
    if (admin != nullptr)
        *admin = 0;
    return ZQ_RSNoError;
}

ZQ_RS storeQuery(ZQ_Res_Handle, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                 ZQ_Res_Handle *)
{
    if (name != nullptr)
        *name = u"alice";
    if (signedOn != nullptr)
        *signedOn = aliceSignedOn ? 1 : 0;
    if (info != nullptr)
        *info = &aliceEntry;
    return ZQ_RSNoError;
}

ZQ_RS storeSignOff(ZQ_Res_Handle)
{
    return ZQ_RSNoError;
}

ZQ_RS storeNotifyRegister(ZQ_Res_Handle, ZQ_Engine_HookNotifyFunc, void *)
{
    return ZQ_RSNoError;
}

ZQ_RS storeNotifyDeregister(ZQ_Res_Handle, ZQ_Engine_HookNotifyFunc)
{
    return ZQ_RSNoError;
}

/* ---- The scripted command handler ---- */

struct Call {
    ZQ_Res_Handle instance;
    ZQ_HTTP_Request *req;
    ZQ_HTTP_Headers *reqHdrs;
    ZQ_HTTP_Response *resp;
    ZQ_HTTP_Headers *respHdrs;
    ZQ_Res_Handle session;
};

std::function<void(const Call &)> script;
std::vector<std::string> seenPaths;

ZQ_RS testHandler(void *, ZQ_Res_Handle instance, const ZQ_IP_Address *, ZQ_HTTP_Request *req, ZQ_HTTP_Headers *reqHdrs,
                  ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs, ZQ_Res_Handle session, int encoding)
{
    EXPECT_EQ(encoding, 0);
    seenPaths.push_back(req->path ? req->path : "");
    if (script)
        script(Call{instance, req, reqHdrs, resp, respHdrs, session});
    return ZQ_RSNoError;
}

/* Write completions: their statuses, and what to do next. */
struct Writes {
    std::vector<ZQ_RS> statuses;
    std::function<void()> then;
};
Writes writes;

void writeDone(void *tag, ZQ_RS rs)
{
    auto *w = static_cast<Writes *>(tag);
    w->statuses.push_back(rs);
    if (w->then)
        w->then();
}

void okHead(const Call &c, const char *charset = "UTF-8")
{
    c.resp->versionMinor = 0;
    c.resp->resCode = 200;
    c.resp->resText = "OK";
    c.resp->content.type = "text/html";
    c.resp->content.charset = charset;
}

/* Starts a 200 response, writes text and finishes when it is written. */
void answerText(const Call &c, const std::u16string &text)
{
    static std::u16string kept;
    kept = text;
    okHead(c);
    ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
    ZQ_Res_Handle inst = c.instance;
    writes.then = [inst] { EXPECT_EQ(ZQ_Engine_CommandResponseFinish(inst), ZQ_RSNoError); };
    ASSERT_EQ(ZQ_Engine_CommandResponseWriteText(c.instance, static_cast<uint32_t>(kept.size()), kept.data(), writeDone,
                                                 &writes),
              ZQ_RSNoError);
}

/* Reads a request's whole body in small pieces; at its end, or when a
 * read fails, calls end with the status (unless set: finishes the answer,
 * which sends nothing). */
struct BodyReader {
    ZQ_Res_Handle instance;
    char piece[7];
    std::string got;
    std::vector<ZQ_RS> statuses;
    std::function<void(ZQ_RS)> end;
};
BodyReader reader;

void bodyPiece(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *r = static_cast<BodyReader *>(tag);
    r->statuses.push_back(rs);
    if (rs == ZQ_RSNoError && bytes > 0) {
        r->got.append(r->piece, bytes);
        ASSERT_EQ(ZQ_Engine_CommandRequestRead(r->instance, sizeof r->piece, r->piece, bodyPiece, r), ZQ_RSNoError);
        return;
    }
    if (r->end)
        r->end(rs);
    else
        ZQ_Engine_CommandResponseFinish(r->instance);
}

/* The handler's start of reading the body with reader. */
[[maybe_unused]] void readBody(const Call &c)
{
    reader.instance = c.instance;
    ASSERT_EQ(ZQ_Engine_CommandRequestRead(c.instance, sizeof reader.piece, reader.piece, bodyPiece, &reader),
              ZQ_RSNoError);
}

/* Integer keys a test sets before the HTTP server starts (cleared when
 * the test ends); the configuration file outlives the test, so every
 * server starts from the defaults of these keys. */
std::vector<std::pair<std::string, int32_t>> httpInts;
const std::pair<const char *, int32_t> httpIntDefaults[] = {
    {"/engine/http/connections_max", 0},
    {"/engine/http/sessions_max", ZQ_ENGINE_SESSION_LIMIT},
    {"/engine/http/session_expiry_secs", 300},
    {"/engine/http/body_min_bytes_per_sec", 500},
    {"/engine/http/send_timeout_secs", 60},
};
/* The file of the addresses users signed on from: none unless a test sets
 * one (cleared when the test ends), so that no test meets another's. */
std::string httpSignOnFile;

/* A handler's own 404 (no cookie) whose body is the first 3 bytes of
 * "gone". */
[[maybe_unused]] void answerNotHere(const Call &c)
{
    c.resp->resCode = 404;
    c.resp->resText = "Not here";
    c.resp->content.type = "text/html";
    ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
    ZQ_Res_Handle inst = c.instance;
    writes.then = [inst] { ZQ_Engine_CommandResponseFinish(inst); };
    ASSERT_EQ(ZQ_Engine_CommandResponseWriteData(c.instance, 3, "gone", writeDone, &writes), ZQ_RSNoError);
}

/* ---- Running the dispatcher ---- */

using http_run::listenerPort;
using http_run::runUntil;
using http_run::used;
using http_client::serverClosed;

[[maybe_unused]] ZQ_Engine_HTTPConnection *onlyConnection()
{
    ZQ_Res_Handle h;
    void *payload = nullptr, *next = nullptr;
    if (ZQ_Res_Walk(ZQ_RES_TYPE_HTTP_CONNECTION, &h, &payload, &next) != ZQ_RSNoError)
        return nullptr;
    return static_cast<ZQ_Engine_HTTPConnection *>(payload);
}

/* Starts the engine's HTTP road (TCP, sessions, command layer, HTTP
 * server on a port of the system's choice) with the test's user layer and
 * a scripted command handler under "/t/". */
class HttpTest : public EngineTest {
protected:
    ZQ_Res_Handle handler{};
    ZQ_Res_Handle notFoundHandler{};
    std::vector<int> clients;
    uint16_t port = 0;

    void SetUp() override
    {
        auto wire = [](const char *name, ZQ_RS (*start)(const char *), ZQ_RS (*stop)(void)) {
            ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind(name);
            ASSERT_NE(c, nullptr) << name;
            c->start = start;
            c->stop = stop;
        };
        wire("Tcp", [](const char *) { return _ZQ_Engine_TcpLibStart(); }, _ZQ_Engine_TcpLibStop);
        wire("Session", [](const char *) { return _ZQ_Engine_SessionLibStart(); }, _ZQ_Engine_SessionLibStop);
        wire("Command", [](const char *) { return _ZQ_Engine_CommandLibStart(); }, _ZQ_Engine_CommandLibStop);
        wire("HTTP",
             [](const char *) {
                 ZQ_Engine_ConfigSetString("/engine/http/listen_address", "127.0.0.1");
                 for (const auto &key : httpIntDefaults)
                     ZQ_Engine_ConfigSetInt(key.first, key.second);
                 for (const auto &key : httpInts)
                     ZQ_Engine_ConfigSetInt(key.first.c_str(), key.second);
                 ZQ_Engine_ConfigSetString("/engine/http/signon_addresses_file", httpSignOnFile.c_str());
                 return _ZQ_Engine_HTTPLibStart();
             },
             _ZQ_Engine_HTTPLibStop);
        wireMore();
        script = nullptr;
        writes.statuses.clear();
        writes.then = nullptr;
        seenPaths.clear();
        memset(&aliceEntry, 0, sizeof aliceEntry);
        strcpy(aliceEntry.language, "en");
        aliceSignedOn = true;
        EngineTest::SetUp();
        _ZQ_Engine_Hooks.userSignOn = storeSignOn;
        _ZQ_Engine_Hooks.userQuery = storeQuery;
        _ZQ_Engine_Hooks.userSignOff = storeSignOff;
        _ZQ_Engine_Hooks.userNotifyRegister = storeNotifyRegister;
        _ZQ_Engine_Hooks.userNotifyDeregister = storeNotifyDeregister;
        ASSERT_EQ(ZQ_Engine_CommandHandlerAdd("test", "text/html", "/t/", testHandler, nullptr, &handler),
                  ZQ_RSNoError);
        port = listenerPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        /* A request that only arrives now (its exchange gave up waiting)
         * must not run the test's script, whose captures are gone. */
        script = [](const Call &c) {
            ZQ_Engine_CommandResponseError(c.instance, ZQ_Engine_CommandErrorFromRS(ZQ_RSTimedOut));
        };
        writes.then = nullptr;
        for (int fd : clients)
            ::close(fd);
        EXPECT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; })) << "connections left";
        ZQ_Engine_CommandHandlerRemove(handler);
        EXPECT_EQ(_ZQ_Engine_SessionDestroyAll(), ZQ_RSNoError);
        script = nullptr;
        writes.then = nullptr;
        httpInts.clear();
        httpSignOnFile.clear();
        EngineTest::TearDown();
    }
    /* Further components a test needs, wired before the engine starts. */
    virtual void wireMore() {}

    /* Runs the dispatcher on the virtual clock for secs. */
    static void runFor(int32_t secs)
    {
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle end;
        ASSERT_EQ(ZQ_Engine_TimerCreate(secs, 0, finishTimer, nullptr, &end), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }

    int connectClient()
    {
        int fd = http_client::connectTo(port);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        return fd;
    }

    /* A client connected from the address (on the loopback network), so
     * that the server sees requests from several places. */
    int connectClientFrom(const char *address)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        clients.push_back(fd);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << address;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        return fd;
    }

    void sendAll(int fd, const std::string &data) { ASSERT_TRUE(http_client::sendAll(fd, data)); }

    std::string readAll(int fd) { return http_client::readAll(fd); }

    /* Sends a request, runs the server until the connection is gone and
     * returns the answer. */
    std::string exchange(const std::string &request)
    {
        int fd = connectClient();
        sendAll(fd, request);
        /* Done when the server has closed its end (not merely when no
         * connection is open: the first check may come before the accept). */
        EXPECT_TRUE(runUntil([fd] { return serverClosed(fd); }));
        EXPECT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
        return readAll(fd);
    }

    static std::string header(const std::string &response, const std::string &name)
    {
        return http_client::header(response, name);
    }
    static std::string body(const std::string &response) { return http_client::body(response); }

    std::string newSessionId()
    {
        ZQ_Res_Handle h;
        const char *id = nullptr;
        EXPECT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, &id), ZQ_RSNoError);
        return id ? id : "";
    }
};

/* Answers with the session's id and sign-on state. */
[[maybe_unused]] void answerSession(const Call &c)
{
    const char *id = nullptr;
    uint8_t signedOn = 0;
    ASSERT_EQ(ZQ_Engine_SessionInfo(c.session, &id, nullptr, nullptr, &signedOn, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    std::string text = std::string(id) + (signedOn ? " on" : " off");
    answerText(c, std::u16string(text.begin(), text.end()));
}

}  // namespace

#endif
