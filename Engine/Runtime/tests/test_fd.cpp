/* Descriptors of a component's own in the dispatcher's wait. */
#include <poll.h>
#include <unistd.h>

#include "engine_test.h"
#include "zq_io.h"

namespace {

using FdTest = EngineTest;

// Owns both ends of a pipe. The -1 values let the destructor skip ends that were not opened. It
// closes the descriptors without deregistering them, so each test does that before the pipe goes
// away.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

// Gets one entry in events per completion call, so its size tells how often the completion ran.
struct Seen {
    std::vector<uint32_t> events;
    std::string bytes;
};

// Reading empties the pipe, as the tests write one byte, so the descriptor is not ready again.
// ZQ_Engine_ProcessFinish then ends the ZQ_Engine_Process call that the test is waiting in.
void readAndFinish(void *tag, int fd, uint32_t events)
{
    auto *s = static_cast<Seen *>(tag);
    s->events.push_back(events);
    char b[16];
    ssize_t n = read(fd, b, sizeof b);
    if (n > 0)
        s->bytes.append(b, static_cast<size_t>(n));
    ZQ_Engine_ProcessFinish();
}

TEST_F(FdTest, ReadyDescriptorRunsItsCompletionOnTheDispatcher)
{
    Pipe p;
    Seen seen;
    ASSERT_EQ(ZQ_Engine_FdRegister(p.fds[0], POLLIN, readAndFinish, &seen), ZQ_RSNoError);
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    ASSERT_EQ(seen.events.size(), 1u);
    // Tests the bit and not the whole value, since poll may set others beside it.
    EXPECT_TRUE(seen.events[0] & POLLIN);
    EXPECT_EQ(seen.bytes, "x");
    EXPECT_EQ(ZQ_Engine_FdDeregister(p.fds[0]), ZQ_RSNoError);
}

TEST_F(FdTest, SilencedDescriptorIsNotReported)
{
    Pipe p;
    Seen seen;
    ASSERT_EQ(ZQ_Engine_FdRegister(p.fds[0], POLLIN, readAndFinish, &seen), ZQ_RSNoError);
    // A mask of 0 keeps the registration but asks for nothing, so the byte written next stays in
    // the pipe.
    ASSERT_EQ(ZQ_Engine_FdModify(p.fds[0], 0), ZQ_RSNoError);
    ASSERT_EQ(write(p.fds[1], "y", 1), 1);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_TRUE(seen.events.empty());
    // The byte written while silenced is reported now: what counts is that data is there, not when
    // it came.
    ASSERT_EQ(ZQ_Engine_FdModify(p.fds[0], POLLIN), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(seen.bytes, "y");
    ZQ_Engine_FdDeregister(p.fds[0]);
}

TEST_F(FdTest, RegistrationFaults)
{
    Pipe p;
    Seen seen;
    EXPECT_EQ(ZQ_Engine_FdRegister(-1, POLLIN, readAndFinish, &seen), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_FdRegister(p.fds[0], POLLIN, nullptr, &seen), ZQ_RSInvalidParameter);
    ASSERT_EQ(ZQ_Engine_FdRegister(p.fds[0], POLLIN, readAndFinish, &seen), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_FdRegister(p.fds[0], POLLIN, readAndFinish, &seen), ZQ_RSAlreadyExists);
    EXPECT_EQ(ZQ_Engine_FdDeregister(p.fds[0]), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_FdDeregister(p.fds[0]), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_FdModify(p.fds[0], POLLIN), ZQ_RSNotFound);
}

TEST_F(FdTest, DescriptorsDoNotCountAgainstTheEventLimit)
{
    std::vector<std::unique_ptr<Pipe>> pipes;
    Seen seen;
    // Goes ten past the limit on events, so a descriptor that used up an event's place would fail
    // here or at the ZQ_Engine_IOPrepare_NT call below.
    for (int i = 0; i < ZQ_ENGINE_MAX_IOS + 10; i++) {
        pipes.push_back(std::make_unique<Pipe>());
        ASSERT_EQ(ZQ_Engine_FdRegister(pipes.back()->fds[0], POLLIN, readAndFinish, &seen), ZQ_RSNoError) << i;
    }
    ZQ_OS_Event *oneShot = nullptr;
    EXPECT_EQ(ZQ_Engine_IOPrepare_NT([](void *) {}, nullptr, &oneShot), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_IOAbandon_NT(oneShot), ZQ_RSNoError);
    // Uses the last pipe, registered beyond the limit, to show that it is waited on as well.
    ASSERT_EQ(write(pipes.back()->fds[1], "z", 1), 1);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(seen.bytes, "z");
    for (auto &p : pipes)
        ZQ_Engine_FdDeregister(p->fds[0]);
}

}  // namespace
