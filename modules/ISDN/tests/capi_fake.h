/* A scripted ISDN controller behind the CAPI back-end table. It codes and
 * decodes real CAPI messages through libcapi20's capi_cmsg coding,
 * confirms every request, plays each call's indications from a table (a
 * step waits until the application has sent a given message of that
 * call), and clears calls as the network would after a reject or a
 * disconnect request. Its descriptor (an eventfd) is readable while
 * messages are queued.
 *
 * Framing of queued messages: the CAPI message, and after a DATA_B3_IND
 * its data; get() points the message's 64-bit Data field at that data
 * and cuts DataLength to what follows, as libcapi20 hands data out. */
#ifndef CAPI_FAKE_H
#define CAPI_FAKE_H

#include <capiutils.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "zq_capi_backend.h"

namespace capi_fake {

struct Sent {
    uint8_t command = 0, sub = 0;
    uint16_t number = 0;
    uint32_t address = 0;
    uint16_t reject = 0, b1 = 0, b2 = 0, b3 = 0, handle = 0;
    uint32_t cipMask = 0;
    uint16_t cip = 0;
    std::string called, calling; /* digits of CONNECT_REQ */
    std::vector<uint8_t> b1Config, b3Config, data;
};

struct Step {
    enum Kind { Connect, ConnectActive, ConnectB3, ConnectB3Active, Data, DisconnectB3, Disconnect };
    explicit Step(Kind k = Connect) : kind(k) {}
    Kind kind;
    /* delivered once the call has sent waitCount messages (command, sub) */
    uint8_t waitCommand = 0, waitSub = 0;
    unsigned waitCount = 0;
    uint16_t cip = 0;
    std::string called, calling;
    std::vector<uint8_t> bytes; /* data of Data, NCPI of DisconnectB3 */
    uint16_t reason = 0;
};

class Fake {
public:
    static Fake &instance();
    /* The fake, reset, in place of libcapi20 in this process's CAPI layer. */
    static Fake &inProcess();
    const ZQ_CAPI_Backend *backend();
    /* Back to one installed controller with two B channels, no calls. */
    void reset();

    bool installed = true;
    unsigned controllers = 1;
    /* B1, B2 and B3 protocol masks of every controller's profile. */
    uint32_t b1Support = 0x13, b2Support = 0x13, b3Support = 0x11;
    /* Controllers of profiles of their own, 1, 2, ... (then the count is
     * theirs); empty: `controllers` alike ones, the masks above and two B
     * channels each. */
    struct Controller {
        unsigned bChannels;
        uint32_t b1, b2, b3;
    };
    std::vector<Controller> profiles;
    /* The info of every DATA_B3_CONF. */
    uint16_t dataConfInfo = 0;
    std::vector<Sent> sent;

    /* The next CONNECT_REQ becomes a call on PLCI plci confirmed with
     * confInfo (refused when not 0) that then plays its steps. Without
     * one the request is refused with 0x2003; a request to a controller
     * that does not exist, or whose profile lacks the call's B1, B2 or B3
     * protocol, is refused with 0x2002, 0x3001, 0x3002 or 0x3003 (and
     * takes no expected call). */
    void expectCall(uint32_t plci, std::vector<Step> steps, uint16_t confInfo = 0);
    /* The far end of placed calls: the B3 data this side sends. */
    std::function<void(uint32_t plci, const std::vector<uint8_t> &data)> dataPeer;
    /* B3 data from the far end of a call. */
    void deliverData(uint32_t plci, const std::vector<uint8_t> &data);
    /* The far end clears the call (B3 first). */
    void hangUp(uint32_t plci, uint16_t reason);

    /* Adds a call on PLCI plci (NCCI plci | 0x10000) with its steps. */
    void play(uint32_t plci, std::vector<Step> steps);
    /* The indications of the steps, waits ignored, each behind its 16-bit
     * little-endian frame length: the input of the fuzz targets. */
    std::vector<uint8_t> script(uint32_t plci, const std::vector<Step> &steps);
    /* Queues raw framed bytes (the fuzz targets). */
    void queueRaw(std::vector<uint8_t> frame);
    /* Queues every frame of a script (a frame cut short takes what is
     * left). */
    void queueScript(const uint8_t *bytes, size_t size);
    unsigned count(uint32_t plci, uint8_t command, uint8_t sub) const;
    std::vector<Sent> of(uint32_t plci, uint8_t command, uint8_t sub) const;
    bool queued() const { return !queue_.empty(); }
    /* Calls whose steps have all been delivered. */
    bool callsDone() const;

    /* The backend operations. */
    unsigned put(uint8_t *message);
    unsigned get(uint8_t **message);
    int fd();

private:
    struct Call {
        uint32_t plci;
        std::vector<Step> steps;
        size_t next = 0;
        bool cleared = false;
    };
    void advance();
    void enqueue(_cmsg &msg, const std::vector<uint8_t> *data = nullptr);
    void deliver(Call &call, const Step &step);

    std::deque<std::vector<uint8_t>> queue_;
    std::vector<uint8_t> current_;
    std::vector<Call> calls_;
    struct Outgoing {
        uint32_t plci;
        std::vector<Step> steps;
        uint16_t confInfo;
    };
    std::deque<Outgoing> outgoing_;
    std::vector<uint32_t> placed_; /* PLCIs of calls placed by this side */
    uint16_t number_ = 1;
    int fd_ = -1;
};

/* The steps of a call: voice (CIP 1 or 16) answered after the greeting
 * and beep (blocksBeforeData DATA_B3_REQ), the caller's blocks, then the
 * caller hangs up. */
std::vector<Step> voiceCall(uint16_t cip, const std::string &called, const std::string &calling,
                            unsigned blocksBeforeData, const std::vector<std::vector<uint8_t>> &blocks);
/* A fax (CIP 17 or 4): the SFF bytes in blocks, then the B3 clearing with
 * the page count and station id in the NCPI. */
std::vector<Step> faxCall(uint16_t cip, const std::string &called, const std::string &calling,
                          const std::vector<uint8_t> &sff, size_t block, uint16_t pages, const std::string &station);
/* A call this side placed that the far end answers: the D channel and,
 * once asked for, the B3 connection come up. */
std::vector<Step> answeredCall();
/* A call this side placed that the network clears at once with reason. */
std::vector<Step> clearedCall(uint16_t reason);
/* Rings and is cleared by the caller before any answer. */
std::vector<Step> hangUpWhileRinging(uint16_t cip, const std::string &called, const std::string &calling);

}  // namespace capi_fake

#endif
