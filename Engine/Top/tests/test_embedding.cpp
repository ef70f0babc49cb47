/* The engine as a program that embeds it drives it: a start that fails
 * (the HTTP port held by another socket, a configuration value the engine
 * refuses) leaves nothing running, so that the program may end at once or
 * stop the engine, which then succeeds with nothing left to do; either way
 * the program's end is clean. Each case runs in a child process of its
 * own, whose exit status is the check. */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zq_free_port.h"
#include "zq_process.h"
#include "zq_status.h"

namespace {

struct Case {
    const char *name;
    /* The HTTP port: one a socket of the program holds, else 0 (which the
     * configuration refuses). */
    bool portHeld;
    bool stop; /* the program stops the engine after the failure */
};

/* The program: the failing start, the stop when the case asks for it,
 * then the end of the program with status 0 (1: the start did not fail;
 * 2: the stop failed). */
void program(const Case &c)
{
    char dir[] = "/tmp/zq_embed_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
        exit(3);
    /* The program's folder goes with it, whatever its end. */
    static std::string made;
    made = dir;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    uint16_t port = 0;
    if (c.portHeld && zqLoopbackListener(&port) < 0)
        exit(3);
    std::ofstream("embed.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine><http>"
                               << "<listen_port type='int' value='" << port
                               << "'/><listen_address type='string' value='127.0.0.1'/></http><modules><directory type='string' value='" << dir
                               << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                               << "</engine></configuration>\n";
    ZQ_RS rs = ZQ_Engine_PreProcess("embed.cfg");
    fprintf(stderr, "start: %s\n", ZQ_RS_ToString(rs));
    if (rs == ZQ_RSNoError)
        exit(1);
    if (c.stop) {
        rs = ZQ_Engine_PostProcess();
        fprintf(stderr, "stop: %s\n", ZQ_RS_ToString(rs));
        if (rs != ZQ_RSNoError)
            exit(2);
    }
    exit(0);
}

TEST(EngineEmbedding, AFailedStartLeavesTheEngineStoppableAndTheProgramsEndClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"port held, ended at once", true, false},
        {"port held, stopped", true, true},
        {"port 0, ended at once", false, false},
        {"port 0, stopped", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(program(c), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
