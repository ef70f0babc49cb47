/* A scripted TOC server on 127.0.0.1 for the module tests. It runs inside
 * the engine's dispatcher (its descriptors sit in the dispatcher's wait), so
 * that the virtual clock never runs ahead of a reply: the peer answers in
 * the same turn in which the client's bytes arrive.
 *
 * Every "FLAPON" preamble and every frame the client sends becomes an item;
 * the test's script (onItem) answers items with frames, sends frames in
 * pieces (the rest a virtual second later), drops the connection or says
 * nothing (a stalled peer). Without a script the peer plays a server that
 * accepts any sign-on. */
#ifndef FAKE_TOC_PEER_H
#define FAKE_TOC_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_peer_socket.h"
#include "zq_io.h"
#include "zq_status.h"
#include "zq_timer.h"

namespace im_test {

/* A FLAP frame as bytes. */
inline std::string flap(uint8_t type, uint16_t seq, const std::string &data)
{
    std::string f = {'*', static_cast<char>(type), static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF),
                     static_cast<char>((data.size() >> 8) & 0xFF), static_cast<char>(data.size() & 0xFF)};
    return f + data;
}

/* A DATA frame carrying a TOC command with its NUL. */
inline std::string tocData(const std::string &text, uint16_t seq = 1)
{
    return flap(2, seq, text + std::string(1, '\0'));
}

struct ClientItem {
    bool flapon = false;
    uint8_t type = 0;
    uint16_t seq = 0;
    std::string data; /* a DATA frame's text without its NUL */
    std::string raw;  /* the frame's data as received */
};

class FakeTocPeer {
public:
    FakeTocPeer()
    {
        listenFd_ = loopbackListen(&port_);
    }
    ~FakeTocPeer() { detach(); }

    uint16_t port() const { return port_; }

    /* Into the dispatcher's wait (once the engine runs). */
    void attach() { ZQ_Engine_FdRegister(listenFd_, POLLIN, onListen, this); }
    /* Out of it (before the engine stops). */
    void detach()
    {
        drop();
        if (listenFd_ >= 0) {
            ZQ_Engine_FdDeregister(listenFd_);
            close(listenFd_);
            listenFd_ = -1;
        }
        if (timer_.l1 || timer_.l2)
            ZQ_Engine_TimerDestroy(&timer_);
    }

    void send(const std::string &bytes)
    {
        if (connFd_ < 0)
            return;
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(connFd_, bytes.data() + off, bytes.size() - off);
            if (n <= 0)
                return;
            off += static_cast<size_t>(n);
        }
    }
    /* Sends first now and the rest a virtual second later. */
    void sendSplit(const std::string &bytes, size_t first)
    {
        send(bytes.substr(0, first));
        later_ = bytes.substr(first);
        ZQ_Engine_TimerCreate(1, 0, onLater, this, &timer_);
    }
    /* Closes the connection. */
    void drop()
    {
        if (connFd_ >= 0) {
            ZQ_Engine_FdDeregister(connFd_);
            close(connFd_);
            connFd_ = -1;
        }
    }

    /* The standard server's answers. */
    void serve(const ClientItem &item)
    {
        if (item.flapon)
            send(flap(1, 1, std::string("\0\0\0\1", 4)));
        else if (item.data.rfind("toc_signon ", 0) == 0)
            send(tocData("SIGN_ON:TOC1.0", 2));
    }

    std::function<void(FakeTocPeer &, const ClientItem &)> onItem;
    std::vector<ClientItem> items;
    int connections = 0;
    std::vector<ZQ_Time> connectedAt; /* the engine's wall clock at each accept */
    bool clientClosed = false;

    /* The DATA commands received (text up to the first space). */
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const ClientItem &i : items)
            if (i.type == 2)
                out.push_back(i.data.substr(0, i.data.find(' ')));
        return out;
    }
    std::vector<std::string> sentIms() const
    {
        std::vector<std::string> out;
        for (const ClientItem &i : items)
            if (i.type == 2 && i.data.rfind("toc_send_im ", 0) == 0)
                out.push_back(i.data.substr(12));
        return out;
    }

private:
    static void onListen(void *tag, int fd, uint32_t)
    {
        auto *self = static_cast<FakeTocPeer *>(tag);
        int c = loopbackAccept(fd);
        if (c < 0)
            return;
        self->drop();
        self->connFd_ = c;
        self->in_.clear();
        self->flaponSeen_ = false;
        self->clientClosed = false;
        self->connections++;
        ZQ_Time now;
        self->connectedAt.push_back(*ZQ_Engine_ClockWall(&now));
        ZQ_Engine_FdRegister(c, POLLIN, onConn, self);
    }
    static void onConn(void *tag, int fd, uint32_t)
    {
        auto *self = static_cast<FakeTocPeer *>(tag);
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        quickAck(fd);
        if (n <= 0) {
            self->clientClosed = true;
            self->drop();
            return;
        }
        self->in_.append(buf, static_cast<size_t>(n));
        self->parse();
    }
    static void onLater(void *tag)
    {
        auto *self = static_cast<FakeTocPeer *>(tag);
        self->timer_ = ZQ_Res_Handle{0, 0};
        self->send(self->later_);
    }
    void parse()
    {
        for (;;) {
            ClientItem item;
            if (!flaponSeen_) {
                if (in_.size() < 10)
                    return;
                flaponSeen_ = true;
                item.flapon = true;
                item.raw = in_.substr(0, 10);
                in_.erase(0, 10);
            } else {
                if (in_.size() < 6)
                    return;
                const size_t len = static_cast<uint8_t>(in_[4]) << 8 | static_cast<uint8_t>(in_[5]);
                if (in_.size() < 6 + len)
                    return;
                item.type = static_cast<uint8_t>(in_[1]);
                item.seq = static_cast<uint16_t>(static_cast<uint8_t>(in_[2]) << 8 | static_cast<uint8_t>(in_[3]));
                item.raw = in_.substr(6, len);
                item.data = item.raw.substr(0, item.raw.find('\0'));
                in_.erase(0, 6 + len);
            }
            items.push_back(item);
            if (onItem)
                onItem(*this, item);
            else
                serve(item);
            if (connFd_ < 0)
                return;
        }
    }

    int listenFd_ = -1;
    int connFd_ = -1;
    uint16_t port_ = 0;
    std::string in_, later_;
    bool flaponSeen_ = false;
    ZQ_Res_Handle timer_{0, 0};
};

}  // namespace im_test

#endif
