/* A scripted MSN server (notification server or switchboard) on 127.0.0.1,
 * inside the engine's dispatcher like the TOC peer. It takes any number of
 * connections; every line a client sends (a "MSG" with its payload) goes to
 * the script, which answers on that connection. */
#ifndef FAKE_MSN_PEER_H
#define FAKE_MSN_PEER_H

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_peer_socket.h"
#include "zq_io.h"

namespace im_test {

// Accepts connections, cuts what arrives into lines and hands each to the test's callback, which
// can answer through the peer it is given. The two handlers are static and get the peer back
// through their tag; a map from descriptor to serial number then leads from a readable socket to
// its connection's buffer. Parsing goes on until no whole line or payload is left, and the rest
// waits there for the next read. Open descriptors leave the dispatcher's wait before they are
// closed.
struct MsnLine {
    int conn;            /* the connection's serial number, from 1 */
    std::string line;    /* without CR LF */
    std::string payload; /* of a MSG */
};

class FakeMsnPeer {
public:
    FakeMsnPeer()
    {
        listenFd_ = loopbackListen(&port_);
    }
    ~FakeMsnPeer() { detach(); }

    uint16_t port() const { return port_; }
    void attach() { ZQ_Engine_FdRegister(listenFd_, POLLIN, onListen, this); }
    void detach()
    {
        for (auto &c : conns_)
            if (c.second.fd >= 0) {
                ZQ_Engine_FdDeregister(c.second.fd);
                close(c.second.fd);
            }
        conns_.clear();
        if (listenFd_ >= 0) {
            ZQ_Engine_FdDeregister(listenFd_);
            close(listenFd_);
            listenFd_ = -1;
        }
    }
    void send(int conn, const std::string &bytes)
    {
        auto it = conns_.find(conn);
        if (it == conns_.end() || it->second.fd < 0)
            return;
        ssize_t n = write(it->second.fd, bytes.data(), bytes.size());
        (void)n;
    }
    // The entry stays in the map with fd -1: later sends to this number do nothing, and the loop
    // in onConn can tell that the script hung up.
    void drop(int conn)
    {
        auto it = conns_.find(conn);
        if (it != conns_.end() && it->second.fd >= 0) {
            ZQ_Engine_FdDeregister(it->second.fd);
            close(it->second.fd);
            it->second.fd = -1;
        }
    }
    /* The transaction number of a client line ("XXX n ..."). */
    static std::string tid(const std::string &line)
    {
        size_t a = line.find(' ');
        size_t b = line.find(' ', a + 1);
        // For "XXX 12 abc" a is 3 and b is 6, so two characters from position 4 give "12". Without
        // a second space the rest of the line is taken.
        return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    }

    std::function<void(FakeMsnPeer &, const MsnLine &)> onLine;
    std::vector<MsnLine> lines;
    int connections = 0;

private:
    struct Conn {
        int fd = -1;
        std::string in;
    };
    static void onListen(void *tag, int fd, uint32_t)
    {
        auto *self = static_cast<FakeMsnPeer *>(tag);
        int c = loopbackAccept(fd);
        if (c < 0)
            return;
        const int serial = ++self->connections;
        self->conns_[serial].fd = c;
        // The system reuses descriptor numbers, so this overwrites the serial number an earlier
        // connection may have left under the same one.
        self->fdConn_[c] = serial;
        ZQ_Engine_FdRegister(c, POLLIN, onConn, self);
    }
    static void onConn(void *tag, int fd, uint32_t)
    {
        auto *self = static_cast<FakeMsnPeer *>(tag);
        const int serial = self->fdConn_[fd];
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        quickAck(fd);
        if (n <= 0) {
            self->drop(serial);
            return;
        }
        Conn &c = self->conns_[serial];
        c.in.append(buf, static_cast<size_t>(n));
        for (;;) {
            size_t eol = c.in.find("\r\n");
            if (eol == std::string::npos)
                return;
            MsnLine l{serial, c.in.substr(0, eol), ""};
            size_t size = eol + 2;
            if (l.line.rfind("MSG ", 0) == 0) {
                const size_t len = std::stoul(l.line.substr(l.line.rfind(' ') + 1));
                // The length is the last field of the MSG line. With "MSG 3 N 5" size is 11, CR LF
                // included, so 16 bytes must be there; until then the line stays in the buffer and
                // is parsed again after the next read.
                if (c.in.size() < size + len)
                    return;
                l.payload = c.in.substr(size, len);
                size += len;
            }
            c.in.erase(0, size);
            self->lines.push_back(l);
            if (self->onLine)
                self->onLine(*self, l);
            if (self->conns_[serial].fd < 0)
                return;
        }
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::map<int, Conn> conns_;
    std::map<int, int> fdConn_;
};

}  // namespace im_test

#endif
