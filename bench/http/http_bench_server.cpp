/* The engine's HTTP server alone, for the HTTP benchmark: the TCP
 * transport, users, stored files, sessions, the command layer, the HTTP
 * server and the shared files, started in-process and run until SIGTERM.
 *
 *   http_bench_server <port> <shared directory> [<configuration file>] */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "engine_internal.h"
#include "tcp_internal.h"
#include "zq_command.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_http_server.h"
#include "zq_process.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace {

// Gives seven engine components their start and stop functions by name, starts the engine and runs
// its dispatcher until a signal asks for the end. The port and directory sit in file-level
// variables because the start functions are plain pointers, so their lambdas can capture nothing.
// The signal handler sets a flag, the timer callback watch polls it and ends ZQ_Engine_Process,
// and main then stops the engine.
int listenPort = 8080;
std::string sharedDir;

void wire(const char *name, ZQ_RS (*start)(const char *), ZQ_RS (*stop)(void))
{
    ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind(name);
    if (c == nullptr) {
        fprintf(stderr, "no component %s\n", name);
        exit(2);
    }
    c->start = start;
    c->stop = stop;
}

// The handler does no more than write this flag, as engine calls have no place in a signal
// handler; volatile sig_atomic_t is the type the language allows for that.
volatile sig_atomic_t stopRequested = 0;

void onTerm(int)
{
    stopRequested = 1;
}

/* Ends the loop once a stop was asked for. */
void watch(void *)
{
    if (stopRequested) {
        ZQ_Engine_ProcessFinish();
        return;
    }
    // Set anew on each round, so a signal is acted on at the next round.
    ZQ_Res_Handle t;
    ZQ_Engine_TimerCreate(0, 200000, watch, nullptr, &t);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <port> <shared directory> [<configuration file>]\n", argv[0]);
        return 2;
    }
    listenPort = atoi(argv[1]);
    sharedDir = argv[2];
    const char *config = argc > 3 ? argv[3] : "http_bench.cfg";
    wire("Tcp", [](const char *) { return _ZQ_Engine_TcpLibStart(); }, _ZQ_Engine_TcpLibStop);
    wire("User", [](const char *) { return _ZQ_Engine_UserLibStart(); }, _ZQ_Engine_UserLibStop);
    wire("File", [](const char *) { return _ZQ_Engine_FileLibStart(); }, _ZQ_Engine_FileLibStop);
    wire("Session", [](const char *) { return _ZQ_Engine_SessionLibStart(); }, _ZQ_Engine_SessionLibStop);
    wire("Command", [](const char *) { return _ZQ_Engine_CommandLibStart(); }, _ZQ_Engine_CommandLibStop);
    wire("HTTP",
         [](const char *) {
             // Set just before the server starts, so that the port argument is in the
             // configuration by then.
             ZQ_Engine_ConfigSetInt("/engine/http/listen_port", listenPort);
             ZQ_Engine_ConfigSetString("/engine/http/listen_address", "127.0.0.1");
             return _ZQ_Engine_HTTPLibStart();
         },
         _ZQ_Engine_HTTPLibStop);
    wire("Shared",
         [](const char *) {
             ZQ_Engine_ConfigSetString("/engine/shared_files/directory", sharedDir.c_str());
             return _ZQ_Engine_SharedLibStart();
         },
         _ZQ_Engine_SharedLibStop);
    ZQ_RS rs = _ZQ_Engine_LibStart(config);
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "engine start failed: %s\n", ZQ_RS_ToString(rs));
        return 1;
    }
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    ZQ_Res_Handle t;
    ZQ_Engine_TimerCreate(0, 200000, watch, nullptr, &t);
    printf("listening on 127.0.0.1:%d\n", listenPort);
    // Output to a pipe or file is fully buffered, and the loop below does not return until the
    // stop; without the flush a waiting script would not see the line.
    fflush(stdout);
    rs = ZQ_Engine_Process();
    _ZQ_Engine_LibStop();
    return rs == ZQ_RSNoError ? 0 : 1;
}
