/* Lines from byte sources: a TCP connection over 127.0.0.1 through the
 * transport table, a serial connection through a pseudo-terminal, and a
 * source of the test's own. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "loopback_socket.h"
#include "modem_test.h"
#include "tcp_internal.h"
#include "zq_line_reader.h"
#include "zq_tcp.h"

namespace {

// Passed as the tag of a read, so it has to outlive that read's completion.
struct Got {
    std::vector<std::string> lines; /* a line, or "<status>" */
    // Set for reads driven by ZQ_Engine_Process, which needs a finish request to return; left
    // false where runQueued drives the queue.
    bool finish = false;            /* end the loop at each completion */
};

// Lines and failures go into the same vector, which keeps their relative order visible to the
// test. The line pointer is read on success only.
void lineDone(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    auto *g = static_cast<Got *>(tag);
    if (rs == ZQ_RSNoError) {
        // The length leaves out the terminating zero, yet the zero must be there so that callers
        // can treat the line as a C string.
        EXPECT_EQ(line[length], 0);
        g->lines.emplace_back(line, length);
    } else {
        g->lines.push_back("<" + std::to_string(rs) + ">");
    }
    if (g->finish)
        ZQ_Engine_ProcessFinish();
}

/* A source of the test's own: each receive takes the next piece. */
struct Pieces {
    std::deque<std::string> pieces;
    // Lets a test tell a line served from the reader's own buffer from one that needed another
    // receive.
    int receives = 0;
    // Hands out at most size bytes and keeps the rest at the front: a 100-byte piece asked for 32
    // at a time goes out as 32, 32, 32 and 4. With no pieces left it completes with 0 bytes, which
    // the reader takes as the end of the stream. The completion is queued, not called from here.
    static ZQ_RS recv(void *source, uint32_t size, void *buffer, ZQ_Engine_IOCompletion done, void *tag)
    {
        auto *p = static_cast<Pieces *>(source);
        p->receives++;
        if (p->pieces.empty())
            return ZQ_Engine_ProcessQueueIOCompletion(done, tag, ZQ_RSNoError, 0);
        std::string &front = p->pieces.front();
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, front.size()));
        memcpy(buffer, front.data(), n);
        front.erase(0, n);
        // An emptied piece must go at once, or the next receive would deliver 0 bytes and look
        // like the end of the stream.
        if (front.empty())
            p->pieces.pop_front();
        return ZQ_Engine_ProcessQueueIOCompletion(done, tag, ZQ_RSNoError, n);
    }
};

/* A reader of the given line size over pieces of the test's own. */
struct PieceReader {
    Pieces p;
    // Holds the address of p, so a copied object would have a source still reading from the
    // original; hence the deleted copy operations.
    ZQ_Engine_ByteSource source{Pieces::recv, &p};
    ZQ_Engine_LineReader *r = nullptr;
    // Kept as a member because a googletest ASSERT cannot be used in a constructor; each test
    // asserts it before touching r.
    ZQ_RS created = ZQ_RSNoError;

    PieceReader(std::deque<std::string> pieces, uint32_t size)
    {
        p.pieces = std::move(pieces);
        created = ZQ_Engine_LineReaderCreate(&source, size, FALSE, &r);
    }
    PieceReader(const PieceReader &) = delete;
    PieceReader &operator=(const PieceReader &) = delete;
};

using LineReaderTest = EngineTest;

/* Reads lines until the stream ends or count outcomes are there. */
std::vector<std::string> readAll(ZQ_Engine_LineReader *r, size_t count = 100)
{
    Got got;
    got.finish = true;
    while (got.lines.size() < count) {
        // A refused read leaves the loop with what was gathered so far, so the caller's comparison
        // shows the shortfall.
        if (ZQ_Engine_LineRead(r, lineDone, &got) != ZQ_RSNoError)
            break;
        EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        // A status ends the reading, except 420003, after which the reader can go on; the
        // overlong-line test gets its "+OK" that way. An empty line is harmless here, since index
        // 0 of an empty string yields the zero character.
        if (!got.lines.empty() && got.lines.back()[0] == '<' && got.lines.back() != "<420003>")
            break;
    }
    return got.lines;
}

TEST_F(LineReaderTest, PiecesBecomeLinesAndTheEndIsReported)
{
    /* An IMAP server's greeting and a literal's line, cut anywhere. */
    PieceReader in({"* OK IMAP4rev1 Ser", "vice Ready\r", "\n* 1 FETCH (BODY[] {5}\r\n", "tail without end"}, 64);
    ASSERT_EQ(in.created, ZQ_RSNoError);
    // The line end split between two pieces still counts as one, and the text after the last line
    // end is dropped: only the disconnection is reported for it.
    EXPECT_EQ(readAll(in.r), (std::vector<std::string>{"* OK IMAP4rev1 Service Ready", "* 1 FETCH (BODY[] {5}",
                                                       "<" + std::to_string(ZQ_RSDisconnected) + ">"}));
    ZQ_Engine_LineReaderDestroy(in.r);
}

TEST_F(LineReaderTest, OverlongLineIsReportedAndSkipped)
{
    PieceReader in({std::string(100, 'a'), std::string(100, 'b') + "\r\n+OK\r\n"}, 32);
    ASSERT_EQ(in.created, ZQ_RSNoError);
    // The 200 characters without a line end exceed the size of 32, yet give a single overflow
    // report; the remainder is skipped up to the line end.
    EXPECT_EQ(readAll(in.r, 2), (std::vector<std::string>{"<" + std::to_string(ZQ_RSBufferOverflow) + ">", "+OK"}));
    ZQ_Engine_LineReaderDestroy(in.r);
}

TEST_F(LineReaderTest, DotUnstuffingIsSwitchedPerDialogue)
{
    PieceReader in({"+OK\r\n..x\r\n.\r\n"}, 32);
    ASSERT_EQ(in.created, ZQ_RSNoError);
    EXPECT_EQ(readAll(in.r, 1), std::vector<std::string>{"+OK"});
    // Switched between two reads: "..x" then loses one dot, while the lone "." comes through
    // unchanged as the end mark.
    ZQ_Engine_LineReaderDotUnstuff(in.r, TRUE);
    EXPECT_EQ(readAll(in.r, 2), (std::vector<std::string>{".x", "."}));
    EXPECT_EQ(ZQ_Engine_LineReaderPending(in.r), 0u);
    ZQ_Engine_LineReaderDestroy(in.r);
}

TEST_F(LineReaderTest, HeldLineCompletesAsATaskAndOneReadAtATime)
{
    PieceReader in({"A\r\nB\r\n"}, 32);
    ASSERT_EQ(in.created, ZQ_RSNoError);
    EXPECT_EQ(readAll(in.r, 1), std::vector<std::string>{"A"});
    Got got;
    ASSERT_EQ(ZQ_Engine_LineRead(in.r, lineDone, &got), ZQ_RSNoError);
    EXPECT_TRUE(got.lines.empty()) << "completed inside the call";
    // Refused while the first read is still queued; it must not add a completion, so got ends up
    // with "B" once.
    EXPECT_EQ(ZQ_Engine_LineRead(in.r, lineDone, &got), ZQ_RSAlreadyInProgress);
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_EQ(got.lines, std::vector<std::string>{"B"});
    // Both lines came with the first receive, so the second read was served from what the reader
    // held.
    EXPECT_EQ(in.p.receives, 1);
    ZQ_Engine_LineReaderDestroy(in.r);
}

TEST_F(LineReaderTest, DestroyedWhileAReadIsQueued)
{
    PieceReader in({"A\r\n"}, 32);
    ASSERT_EQ(in.created, ZQ_RSNoError);
    Got got;
    ASSERT_EQ(ZQ_Engine_LineRead(in.r, lineDone, &got), ZQ_RSNoError);
    ZQ_Engine_LineReaderDestroy(in.r);
    // Runs the queue after the destroy, so that the leftover task meets a reader that is gone; it
    // must neither complete the read nor call the source.
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_TRUE(got.lines.empty());
    EXPECT_EQ(in.p.receives, 0);
}

// Adapts the start function to the component's hook, which takes a string argument that is not
// needed here.
ZQ_RS startTcp(const char *)
{
    return _ZQ_Engine_TcpLibStart();
}

class LineReaderTcpTest : public EngineTest {
protected:
    void SetUp() override
    {
        ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind("Tcp");
        // The hooks must be in place before the base SetUp runs, which is why it is called last.
        c->start = startTcp;
        c->stop = _ZQ_Engine_TcpLibStop;
        EngineTest::SetUp();
    }
};

TEST_F(LineReaderTcpTest, LinesOverTheTransportTable)
{
    uint16_t port = 0;
    int listener = plainLoopbackSocket(true, &port);

    ZQ_Engine_TransportSource ts{ZQ_Engine_TcpProviderGet(), {0, 0}, 5};
    ASSERT_EQ(ts.table->socket(&ts.handle), ZQ_RSNoError);
    ZQ_IP_Address peer{};
    peer.port = port;
    strcpy(peer.ip, "127.0.0.1");
    Done connected;
    // The lambda captures nothing, so it converts to a plain function pointer; the state travels
    // in the tag.
    ASSERT_EQ(ts.table->connect(&ts.handle, &peer,
                                [](void *tag, ZQ_RS rs) {
                                    Done::op(tag, rs);
                                    ZQ_Engine_ProcessFinish();
                                },
                                &connected),
              ZQ_RSNoError);
    // Blocks this thread before the loop has run, so the connect call above must already have
    // started the connection.
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    ASSERT_EQ(connected.rs, ZQ_RSNoError);

    /* An SMTP server's multi-line reply (RFC 5321, 4.2.1), then the close. */
    const std::string reply = "250-mail.example.org greets you\r\n250-SIZE 10240000\r\n250 HELP\r\n";
    ASSERT_EQ(write(server, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    // Closing after the write lets the peer read the whole reply first and then see the end, which
    // becomes the final disconnected status.
    close(server);

    ZQ_Engine_ByteSource source{ZQ_Engine_TransportByteRecv, &ts};
    ZQ_Engine_LineReader *r = nullptr;
    ASSERT_EQ(ZQ_Engine_LineReaderCreate(&source, 512, FALSE, &r), ZQ_RSNoError);
    EXPECT_EQ(readAll(r), (std::vector<std::string>{"250-mail.example.org greets you", "250-SIZE 10240000",
                                                    "250 HELP", "<" + std::to_string(ZQ_RSDisconnected) + ">"}));
    ts.table->close(&ts.handle);
    ZQ_Engine_LineReaderDestroy(r);
    close(listener);
}

TEST_F(LineReaderTest, LinesOverASerialConnection)
{
    int master = -1, slave = -1;
    char name[128];
    // openpty writes the terminal's path without being told the buffer's size, so name has to be
    // roomy enough.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ZQ_Res_Handle com{0, 0};
    Done opened;
    ASSERT_EQ(ZQ_Engine_ComOpen(name, &com, Done::op, &opened), ZQ_RSNoError);
    const std::string said = "\r\n+CMTI: \"SM\",3\r\n";
    ASSERT_EQ(write(master, said.data(), said.size()), static_cast<ssize_t>(said.size()));
    ZQ_Engine_ByteSource source{ZQ_Engine_ComByteRecv, &com};
    ZQ_Engine_LineReader *r = nullptr;
    ASSERT_EQ(ZQ_Engine_LineReaderCreate(&source, 1024, FALSE, &r), ZQ_RSNoError);
    // The leading line end yields an empty line first. The count of 2 stops the reading, since the
    // open terminal reports no end.
    EXPECT_EQ(readAll(r, 2), (std::vector<std::string>{"", "+CMTI: \"SM\",3"}));
    ZQ_Engine_ComClose(&com);
    ZQ_Engine_LineReaderDestroy(r);
    close(slave);
    close(master);
}

}  // namespace
