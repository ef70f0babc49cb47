/* The scripted controller. */
#include "capi_fake.h"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace capi_fake {

namespace {

// Plays the network side of CAPI calls in memory, so that an application can be tested without a
// card. The table's functions forward to one shared Fake: put() decodes and records a message,
// queues the confirmation, reacts to clearings and ends in advance(), which delivers the call
// steps that have come due. deliver() turns a step into an indication, enqueue() codes it and
// queueRaw() appends it to the queue that get() empties. Waits are judged against the record in
// sent, so a message must be recorded before advance() runs. Call reset() between tests, since the
// state is shared.
const unsigned kAppId = 1;

// Codes a number as a CAPI struct: a length byte, one leading octet for a called number or two for
// a calling one, then the digits. "123" as called becomes 04 80 '1' '2' '3'. No digits give an
// empty vector, which deliver() turns into a null pointer. put() skips the same number of octets
// when it reads numbers back.
std::vector<uint8_t> party(const std::string &digits, bool calling)
{
    if (digits.empty())
        return {};
    std::vector<uint8_t> s;
    s.push_back(static_cast<uint8_t>(digits.size() + (calling ? 2 : 1)));
    s.push_back(calling ? 0x00 : 0x80);
    if (calling)
        s.push_back(0x80);
    s.insert(s.end(), digits.begin(), digits.end());
    return s;
}

unsigned beInstalled()
{
    return Fake::instance().installed ? 0 : 0x1009;
}
/* The profile of controller c (from 1); false when there is none. */
bool profileOf(const Fake &f, unsigned c, Fake::Controller *out)
{
    // Controllers count from 1, so c - 1 is the index below. A non-empty profiles list also sets
    // the count, and controllers is then ignored.
    if (c == 0 || c > (f.profiles.empty() ? f.controllers : f.profiles.size()))
        return false;
    *out = f.profiles.empty() ? Fake::Controller{2, f.b1Support, f.b2Support, f.b3Support} : f.profiles[c - 1];
    return true;
}

// Controller 0 asks for the number of controllers and skips the profile lookup, so p stays zero
// for it.
unsigned beProfile(unsigned controller, uint8_t *buf)
{
    Fake &f = Fake::instance();
    Fake::Controller p{};
    if (!f.installed || (controller != 0 && !profileOf(f, controller, &p)))
        return 0x2002;
    memset(buf, 0, 64);
    if (controller == 0) {
        buf[0] = static_cast<uint8_t>(f.profiles.empty() ? f.controllers : f.profiles.size());
        return 0;
    }
    buf[2] = static_cast<uint8_t>(p.bChannels);
    // The masks go out as 32-bit little-endian words at offsets 8, 12 and 16: a B1 mask of 0x13 is
    // stored as 13 00 00 00 from buf[8] on.
    const uint32_t masks[] = {p.b1, p.b2, p.b3};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 4; k++)
            buf[8 + 4 * i + k] = static_cast<uint8_t>(masks[i] >> (8 * k));
    return 0;
}
// Each registration gets the same id, so repeated ones share a single queue and the other
// operations can ignore the id.
unsigned beRegister(unsigned, unsigned, unsigned, unsigned, unsigned *id)
{
    *id = kAppId;
    return 0;
}
// Queue and calls survive a release; reset() is what clears them.
unsigned beRelease(unsigned)
{
    return 0;
}
unsigned bePut(unsigned, uint8_t *m)
{
    return Fake::instance().put(m);
}
unsigned beGet(unsigned, uint8_t **m)
{
    return Fake::instance().get(m);
}
int beFileno(unsigned)
{
    return Fake::instance().fd();
}

// Filled by position, so the order must follow the members of ZQ_CAPI_Backend.
const ZQ_CAPI_Backend kBackend = {beInstalled, beProfile, beRegister, beRelease, bePut, beGet, beFileno};

}  // namespace

Fake &Fake::inProcess()
{
    Fake &f = instance();
    f.reset();
    ZQ_CAPI_BackendSet(f.backend());
    return f;
}

// The table's functions get no context argument, so they reach the controller's state through this
// one object.
Fake &Fake::instance()
{
    static Fake f;
    return f;
}

const ZQ_CAPI_Backend *Fake::backend()
{
    return &kBackend;
}

void Fake::reset()
{
    installed = true;
    controllers = 1;
    profiles.clear();
    b1Support = 0x13; /* B1: 0, 1, 4 */
    b2Support = 0x13;
    b3Support = 0x11; /* B3: 0, 4 */
    dataConfInfo = 0;
    sent.clear();
    outgoing_.clear();
    placed_.clear();
    // Drops the callback of the previous test, which may refer to objects that are gone. Set
    // dataPeer after reset(), not before.
    dataPeer = nullptr;
    queue_.clear();
    calls_.clear();
    number_ = 1;
    uint64_t v;
    // The descriptor stays open, because the application may still be polling it; just its count
    // is drained. The first read takes the whole count and the next one fails at once, as the
    // eventfd is non-blocking, which ends the loop.
    if (fd_ >= 0)
        while (read(fd_, &v, sizeof v) == sizeof v) {
        }
}

// Created on first use and then kept. If eventfd() fails, fd_ stays -1 and the next call tries
// again.
int Fake::fd()
{
    if (fd_ < 0)
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_;
}

void Fake::queueRaw(std::vector<uint8_t> frame)
{
    // The frame goes in before the count is raised, so a reader woken by the descriptor finds it.
    queue_.push_back(std::move(frame));
    uint64_t one = 1;
    if (write(fd(), &one, sizeof one) != sizeof one) {
    }
}

void Fake::queueScript(const uint8_t *bytes, size_t size)
{
    size_t at = 0;
    // A single byte left at the end is no length and is ignored. The bytes 05 00 AA BB announce
    // five bytes but have two, so the frame queued is AA BB.
    while (at + 2 <= size) {
        size_t len = bytes[at] | (bytes[at + 1] << 8);
        at += 2;
        if (len > size - at)
            len = size - at;
        queueRaw(std::vector<uint8_t>(bytes + at, bytes + at + len));
        at += len;
    }
}

void Fake::enqueue(_cmsg &msg, const std::vector<uint8_t> *data)
{
    uint8_t buf[4096];
    // A message that can't be coded is dropped without a trace in the queue.
    if (capi_cmsg2message(&msg, buf) != 0)
        return;
    // The length word covers the message alone. Data appended behind it is not counted, and that
    // is how get() finds where the data starts.
    const unsigned len = buf[0] | (buf[1] << 8);
    std::vector<uint8_t> frame(buf, buf + len);
    if (data)
        frame.insert(frame.end(), data->begin(), data->end());
    queueRaw(std::move(frame));
}

// Hands out a pointer into current_, which holds until a later call takes the next frame.
unsigned Fake::get(uint8_t **message)
{
    if (queue_.empty()) {
        // The count can be above zero with an empty queue: script() raises it through queueRaw()
        // and then takes its frames away again. Without the drain the descriptor would stay
        // readable with nothing to fetch.
        uint64_t v;
        while (read(fd(), &v, sizeof v) == sizeof v) {
        }
        return ZQ_CAPI_QUEUE_EMPTY;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) {
        uint64_t v;
        while (read(fd(), &v, sizeof v) == sizeof v) {
        }
    }
    /* Room for a short frame's header, zero-filled. */
    const size_t frameSize = current_.size();
    if (current_.size() < 32)
        current_.resize(32, 0);
    unsigned len = current_[0] | (current_[1] << 8);
    // Raw frames can claim more than they hold; the length word is cut to the real size so that it
    // never points past the frame.
    if (len > frameSize) {
        len = static_cast<unsigned>(frameSize);
        current_[0] = len & 0xFF;
        current_[1] = len >> 8;
    }
    if (current_[4] == CAPI_DATA_B3 && current_[5] == CAPI_IND) {
        // The 64-bit data pointer fills bytes 22 to 29, so the message needs at least 30 bytes to
        // carry it.
        if (len >= 30) {
            // With a frame of 40 bytes and a message of 30, ten bytes are left, so a DataLength of
            // 160 becomes 10.
            const size_t avail = frameSize - len;
            unsigned dataLen = current_[16] | (current_[17] << 8);
            if (dataLen > avail)
                dataLen = static_cast<unsigned>(avail);
            current_[16] = dataLen & 0xFF;
            current_[17] = dataLen >> 8;
            // Must come after the resize above, which may move the buffer.
            const uint64_t p = reinterpret_cast<uintptr_t>(current_.data() + len);
            for (int i = 0; i < 8; i++)
                current_[22 + i] = static_cast<uint8_t>(p >> (8 * i));
        } else {
            // No room for the pointer, so the indication is handed out with a DataLength of zero.
            current_[16] = current_[17] = 0;
        }
    }
    *message = current_.data();
    return 0;
}

unsigned Fake::put(uint8_t *m)
{
    _cmsg in;
    memset(&in, 0, sizeof in);
    if (capi_message2cmsg(&in, m) != 0)
        return 0x1102;
    Sent s;
    s.command = in.Command;
    s.sub = in.Subcommand;
    s.number = in.Messagenumber;
    s.address = in.adr.adrController;
    s.reject = in.Reject;
    s.b1 = in.B1protocol;
    s.b2 = in.B2protocol;
    s.b3 = in.B3protocol;
    s.handle = in.DataHandle;
    s.cipMask = in.CIPmask;
    // CAPI structs begin with their length, so the copy starts one byte in; an absent or empty
    // struct leaves the vector empty.
    if (in.B3configuration && in.B3configuration[0])
        s.b3Config.assign(in.B3configuration + 1, in.B3configuration + 1 + in.B3configuration[0]);
    if (in.Command == CAPI_DATA_B3 && in.Subcommand == CAPI_REQ && in.Data)
        s.data.assign(in.Data, in.Data + in.DataLength);
    if (in.B1configuration && in.B1configuration[0])
        s.b1Config.assign(in.B1configuration + 1, in.B1configuration + 1 + in.B1configuration[0]);
    if (in.Command == CAPI_CONNECT && in.Subcommand == CAPI_REQ) {
        s.cip = in.CIPValue;
        const uint8_t *p = in.CalledPartyNumber;
        // The length includes the octet before the digits: 04 80 '1' '2' '3' gives 4 - 1 = 3
        // digits from p + 2. The calling number is read with two such octets, hence the 2 and 3
        // below.
        if (p && p[0] > 1)
            s.called.assign(reinterpret_cast<const char *>(p) + 2, p[0] - 1);
        p = in.CallingPartyNumber;
        if (p && p[0] > 2)
            s.calling.assign(reinterpret_cast<const char *>(p) + 3, p[0] - 2);
    }
    // Recorded ahead of the replies, so that a step waiting for this very message comes due in the
    // advance() at the end.
    sent.push_back(s);

    _cmsg out;
    memset(&out, 0, sizeof out);
    if (in.Command == CAPI_CONNECT && in.Subcommand == CAPI_REQ) {
        /* A call placed by this side. */
        Outgoing o{0, {}, 0x2003};
        // o starts as a refusal and is replaced only when the checks pass and a call is expected,
        // so a failed check leaves the expected call for a later request. The test for 32 keeps
        // the shift within the mask's width. With a mask of 0x13, protocol 4 passes and protocol 2
        // is refused.
        Controller p{};
        if (!profileOf(*this, in.adr.adrController & 0x7F, &p))
            o.confInfo = 0x2002;
        else if (in.B1protocol >= 32 || !(p.b1 & (1u << in.B1protocol)))
            o.confInfo = 0x3001;
        else if (in.B2protocol >= 32 || !(p.b2 & (1u << in.B2protocol)))
            o.confInfo = 0x3002;
        else if (in.B3protocol >= 32 || !(p.b3 & (1u << in.B3protocol)))
            o.confInfo = 0x3003;
        else if (!outgoing_.empty()) {
            o = outgoing_.front();
            outgoing_.pop_front();
        }
        // An accepted call is confirmed under its new PLCI, a refused one under the controller
        // address it was asked for.
        capi_cmsg_header(&out, kAppId, CAPI_CONNECT, CAPI_CONF, in.Messagenumber,
                         o.confInfo == 0 ? o.plci : in.adr.adrController);
        out.Info = o.confInfo;
        enqueue(out);
        if (o.confInfo == 0) {
            placed_.push_back(o.plci);
            // Its steps start in the advance() below, so they queue up behind the confirmation.
            calls_.push_back(Call{o.plci, std::move(o.steps)});
        }
    } else if (in.Command == CAPI_CONNECT_B3 && in.Subcommand == CAPI_REQ) {
        // The confirmation brings the NCCI: PLCI 0x101 gets 0x10101.
        capi_cmsg_header(&out, kAppId, CAPI_CONNECT_B3, CAPI_CONF, in.Messagenumber, in.adr.adrController | 0x10000);
        enqueue(out);
    } else if (in.Subcommand == CAPI_REQ) {
        capi_cmsg_header(&out, kAppId, in.Command, CAPI_CONF, in.Messagenumber, in.adr.adrController);
        // Returned so that the application can match the confirmation to its data block.
        out.DataHandle = in.DataHandle;
        if (in.Command == CAPI_DATA_B3)
            out.Info = dataConfInfo;
        enqueue(out);
    }
    // The low 16 bits are the PLCI in PLCI and NCCI addresses alike, so 0x10101 finds the call
    // 0x101.
    const uint32_t plci = in.adr.adrController & 0xFFFF;
    for (Call &c : calls_) {
        if (c.plci != plci || c.cleared)
            continue;
        /* The network's side of a clearing. */
        if (in.Command == CAPI_DISCONNECT_B3 && in.Subcommand == CAPI_REQ) {
            // out still holds the confirmation queued above and must be blanked before it is used
            // again.
            memset(&out, 0, sizeof out);
            capi_cmsg_header(&out, kAppId, CAPI_DISCONNECT_B3, CAPI_IND, number_++, plci | 0x10000);
            enqueue(out);
        } else if ((in.Command == CAPI_DISCONNECT && in.Subcommand == CAPI_REQ) ||
                   (in.Command == CAPI_CONNECT && in.Subcommand == CAPI_RESP && in.Reject != 0)) {
            memset(&out, 0, sizeof out);
            capi_cmsg_header(&out, kAppId, CAPI_DISCONNECT, CAPI_IND, number_++, plci);
            out.Reason = 0x3490;
            enqueue(out);
            // Ends the script: advance() skips the steps left, and later requests get no second
            // clearing.
            c.cleared = true;
        }
    }
    // Runs after the confirmation is queued, so whatever the peer answers through deliverData()
    // follows it.
    if (in.Command == CAPI_DATA_B3 && in.Subcommand == CAPI_REQ && dataPeer) {
        for (uint32_t p : placed_)
            if (p == plci)
                dataPeer(plci, s.data);
    }
    advance();
    return 0;
}

// Expected calls are used up in order, one for each request that passes the checks. With a
// confInfo other than 0 the entry is used up too, but its steps are dropped.
void Fake::expectCall(uint32_t plci, std::vector<Step> steps, uint16_t confInfo)
{
    outgoing_.push_back(Outgoing{plci, std::move(steps), confInfo});
}

void Fake::deliverData(uint32_t plci, const std::vector<uint8_t> &data)
{
    // A throwaway call, as deliver() needs just the PLCI for data. The block is queued at once,
    // whatever the scripted steps of that PLCI are waiting for.
    Call call{plci, {}};
    Step d{Step::Data};
    d.bytes = data;
    deliver(call, d);
}

// Queues both indications without waiting for a response in between. The second marks the call
// cleared, so its remaining steps are dropped and a repeated hangUp() does nothing.
void Fake::hangUp(uint32_t plci, uint16_t reason)
{
    for (Call &c : calls_) {
        if (c.plci != plci || c.cleared)
            continue;
        Step b3{Step::DisconnectB3};
        deliver(c, b3);
        Step down{Step::Disconnect};
        down.reason = reason;
        deliver(c, down);
    }
}

void Fake::play(uint32_t plci, std::vector<Step> steps)
{
    calls_.push_back(Call{plci, std::move(steps)});
    // Steps without a wait at the start of the list are queued before play() returns.
    advance();
}

std::vector<uint8_t> Fake::script(uint32_t plci, const std::vector<Step> &steps)
{
    std::deque<std::vector<uint8_t>> saved;
    // The live queue is set aside so that deliver() fills an empty one, and it is put back
    // afterwards. Message numbers still advance.
    saved.swap(queue_);
    Call call{plci, steps};
    for (const Step &st : steps)
        deliver(call, st);
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &f : queue_) {
        // A frame of 300 bytes gets the prefix 2C 01.
        out.push_back(static_cast<uint8_t>(f.size() & 0xFF));
        out.push_back(static_cast<uint8_t>(f.size() >> 8));
        out.insert(out.end(), f.begin(), f.end());
    }
    queue_.swap(saved);
    return out;
}

unsigned Fake::count(uint32_t plci, uint8_t command, uint8_t sub) const
{
    return static_cast<unsigned>(of(plci, command, sub).size());
}

std::vector<Sent> Fake::of(uint32_t plci, uint8_t command, uint8_t sub) const
{
    std::vector<Sent> out;
    // Messages on the PLCI and on its NCCI both match. A CONNECT_REQ is recorded under the
    // controller's address, not under the PLCI it is then given.
    for (const Sent &s : sent)
        if ((s.address & 0xFFFF) == plci && s.command == command && s.sub == sub)
            out.push_back(s);
    return out;
}

// A cleared call counts as done even with steps left, and calls still waiting in outgoing_ are not
// looked at.
bool Fake::callsDone() const
{
    for (const Call &c : calls_)
        if (!c.cleared && c.next < c.steps.size())
            return false;
    return true;
}

void Fake::advance()
{
    // Each pass delivers at most one step per call, so calls with due steps interleave; it ends
    // when a pass moves nothing.
    bool moved = true;
    while (moved) {
        moved = false;
        for (Call &c : calls_) {
            if (c.cleared || c.next >= c.steps.size())
                continue;
            const Step &st = c.steps[c.next];
            // The count runs since reset() and is not used up by a step, so one response can
            // release several steps that wait for it.
            if (st.waitCount && count(c.plci, st.waitCommand, st.waitSub) < st.waitCount)
                continue;
            c.next++;
            deliver(c, st);
            moved = true;
        }
    }
}

void Fake::deliver(Call &call, const Step &st)
{
    _cmsg m;
    memset(&m, 0, sizeof m);
    const uint32_t ncci = call.plci | 0x10000;
    // The message holds pointers into these two, so they must live until enqueue() has coded it.
    std::vector<uint8_t> called = party(st.called, false), calling = party(st.calling, true);
    switch (st.kind) {
    case Step::Connect:
        capi_cmsg_header(&m, kAppId, CAPI_CONNECT, CAPI_IND, number_++, call.plci);
        m.CIPValue = st.cip;
        m.CalledPartyNumber = called.empty() ? nullptr : called.data();
        m.CallingPartyNumber = calling.empty() ? nullptr : calling.data();
        enqueue(m);
        return;
    case Step::ConnectActive:
        capi_cmsg_header(&m, kAppId, CAPI_CONNECT_ACTIVE, CAPI_IND, number_++, call.plci);
        enqueue(m);
        return;
    case Step::ConnectB3:
        capi_cmsg_header(&m, kAppId, CAPI_CONNECT_B3, CAPI_IND, number_++, ncci);
        enqueue(m);
        return;
    case Step::ConnectB3Active:
        capi_cmsg_header(&m, kAppId, CAPI_CONNECT_B3_ACTIVE, CAPI_IND, number_++, ncci);
        enqueue(m);
        return;
    case Step::Data:
        capi_cmsg_header(&m, kAppId, CAPI_DATA_B3, CAPI_IND, number_++, ncci);
        m.DataLength = static_cast<_cword>(st.bytes.size());
        // number_ has already moved on, so the handle is one above the message's own number:
        // message 7 carries handle 8.
        m.DataHandle = number_;
        enqueue(m, &st.bytes);
        return;
    case Step::DisconnectB3: {
        std::vector<uint8_t> ncpi;
        // The NCPI needs its length in front; without bytes the pointer is null.
        if (!st.bytes.empty()) {
            ncpi.push_back(static_cast<uint8_t>(st.bytes.size()));
            ncpi.insert(ncpi.end(), st.bytes.begin(), st.bytes.end());
        }
        capi_cmsg_header(&m, kAppId, CAPI_DISCONNECT_B3, CAPI_IND, number_++, ncci);
        m.NCPI = ncpi.empty() ? nullptr : ncpi.data();
        m.Reason_B3 = st.reason;
        enqueue(m);
        return;
    }
    case Step::Disconnect:
        capi_cmsg_header(&m, kAppId, CAPI_DISCONNECT, CAPI_IND, number_++, call.plci);
        m.Reason = st.reason;
        enqueue(m);
        call.cleared = true;
        return;
    }
}

namespace {

Step connectStep(uint16_t cip, const std::string &called, const std::string &calling)
{
    Step s{Step::Connect};
    s.cip = cip;
    s.called = called;
    s.calling = calling;
    return s;
}

Step after(Step::Kind kind, uint8_t command, uint8_t sub, unsigned n)
{
    Step s{kind};
    s.waitCommand = command;
    s.waitSub = sub;
    s.waitCount = n;
    return s;
}

// Each step waits for the response to the one before. If the application rejects the call, put()
// clears it before advance() runs, so none of these are delivered.
void answered(std::vector<Step> &steps)
{
    steps.push_back(after(Step::ConnectActive, CAPI_CONNECT, CAPI_RESP, 1));
    steps.push_back(after(Step::ConnectB3, CAPI_CONNECT_ACTIVE, CAPI_RESP, 1));
    steps.push_back(after(Step::ConnectB3Active, CAPI_CONNECT_B3, CAPI_RESP, 1));
}

}  // namespace

std::vector<Step> voiceCall(uint16_t cip, const std::string &called, const std::string &calling,
                            unsigned blocksBeforeData, const std::vector<std::vector<uint8_t>> &blocks)
{
    std::vector<Step> steps{connectStep(cip, called, calling)};
    answered(steps);
    for (size_t i = 0; i < blocks.size(); i++) {
        Step d = after(Step::Data, CAPI_DATA_B3, CAPI_REQ, blocksBeforeData);
        // A wait count of 0 would mean no wait at all and send the data right behind
        // CONNECT_B3_ACTIVE_IND, so the block waits for the response to that instead.
        if (blocksBeforeData == 0)
            d.waitCount = 0, d.waitCommand = CAPI_CONNECT_B3_ACTIVE, d.waitSub = CAPI_RESP, d.waitCount = 1;
        d.bytes = blocks[i];
        steps.push_back(d);
    }
    Step b3 = after(Step::DisconnectB3, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, 1);
    steps.push_back(b3);
    Step down = after(Step::Disconnect, CAPI_DISCONNECT_B3, CAPI_RESP, 1);
    down.reason = 0x3490;
    steps.push_back(down);
    return steps;
}

std::vector<Step> faxCall(uint16_t cip, const std::string &called, const std::string &calling,
                          const std::vector<uint8_t> &sff, size_t block, uint16_t pages, const std::string &station)
{
    std::vector<Step> steps{connectStep(cip, called, calling)};
    answered(steps);
    // Ten bytes in blocks of 4 give steps of 4, 4 and 2 bytes. block must be above zero, or the
    // loop would not advance.
    for (size_t at = 0; at < sff.size(); at += block) {
        Step d = after(Step::Data, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, 1);
        d.bytes.assign(sff.begin() + at, sff.begin() + std::min(sff.size(), at + block));
        steps.push_back(d);
    }
    // Page count and station length follow as little-endian and single byte: 3 pages and station
    // "AB" give 11 bytes ending in 03 00 02 'A' 'B', which deliver() puts behind a length byte of
    // 11.
    Step b3 = after(Step::DisconnectB3, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, 1);
    /* rate, resolution, format, pages, station id */
    b3.bytes = {0x80, 0x25, 0, 0, 0, 0, static_cast<uint8_t>(pages & 0xFF), static_cast<uint8_t>(pages >> 8),
                static_cast<uint8_t>(station.size())};
    b3.bytes.insert(b3.bytes.end(), station.begin(), station.end());
    steps.push_back(b3);
    Step down = after(Step::Disconnect, CAPI_DISCONNECT_B3, CAPI_RESP, 1);
    down.reason = 0x3490;
    steps.push_back(down);
    return steps;
}

// The first step has no wait and follows CONNECT_CONF directly; the second follows the
// confirmation of CONNECT_B3_REQ.
std::vector<Step> answeredCall()
{
    return {Step{Step::ConnectActive}, after(Step::ConnectB3Active, CAPI_CONNECT_B3, CAPI_REQ, 1)};
}

std::vector<Step> clearedCall(uint16_t reason)
{
    Step down{Step::Disconnect};
    down.reason = reason;
    return {down};
}

std::vector<Step> hangUpWhileRinging(uint16_t cip, const std::string &called, const std::string &calling)
{
    std::vector<Step> steps{connectStep(cip, called, calling)};
    // Waits for the alert, so the clearing is queued behind the confirmation of ALERT_REQ; an
    // application that never alerts doesn't get it.
    Step down = after(Step::Disconnect, CAPI_ALERT, CAPI_REQ, 1);
    down.reason = 0x3490;
    steps.push_back(down);
    return steps;
}

}  // namespace capi_fake
