/* A GSM phone for the modem simulator (zq_modem_sim.h): the AT dialogue of
 * an SMS-capable phone in PDU mode, and SMS-DELIVER PDUs as phones hand
 * them out.
 *
 *   ModemSim sim;
 *   GsmPhone phone(sim);                 // answers the set-up dialogue
 *   GsmPhone phone(sim, caps);           // ... with other capabilities
 *   phone.deliver(kDeliverHowAreYou);    // +CMT: ,<length> and the PDU
 *   phone.store("SM", 3, kDeliverHello); // AT+CPMS="SM";+CMGR=3, then AT+CMGD=3
 *   phone.indicate("SM", 3);             // +CMTI: "SM",3
 *   phone.receive(kDeliverHello);        // stored at the first free index, +CMTI
 *   phone.sendReplies({"\r\n+CMS ERROR: 38\r\n"});
 *
 * The phone keeps its stored messages as 3GPP TS 27.005 describes: AT+CPMS?
 * names the memories with their use ("SM" for reading, writing and
 * receiving), AT+CPMS="<mem>" selects the memory that AT+CMGR, AT+CMGL and
 * AT+CMGD work on and answers with the use of the three, AT+CMGL=4 lists
 * every message of it in PDU mode (received unread ones become read), and
 * AT+CMGD=<index> deletes one; an empty index answers +CMS ERROR: 321.
 * AT+CMGR, AT+CMGL=4 and AT+CMGD also come alone, on the memory selected
 * last. GsmPhoneCaps::storing() is a phone that offers no direct delivery
 * (AT+CNMI mt 1 only): every SMS it receives is stored and indicated. A
 * phone may have slipped back to text mode (textMode, until the set-up
 * command sets PDU mode again), refuse deletes (refusedDeletes) or refuse
 * AT+CPMS altogether (cpmsRefused), report every message read (allRead),
 * or pack its memory after a delete (packs), so that an index read after
 * it answers +CMS ERROR: 321 or names another message; a delete may be
 * carried out and its answer come late or never (afterDelete), and an
 * index may be listed that the phone can never read (unreadable). A
 * phone may lay its answers out otherwise: write something between the
 * +CMGR line of a read and its PDU line (inRead: an indication it wrote
 * meanwhile, an empty line), or an empty line before and behind every line
 * of its answers to the memory commands (spaced).
 *
 * The PDUs are not made by the system's own writer: two are published
 * examples, checked by hand octet by octet and with an independent decoder
 * (python3-gammu); the others were put together by hand from 3GPP TS
 * 23.040 and checked the same way. */
#ifndef ZQ_MODEM_SIM_GSM_H
#define ZQ_MODEM_SIM_GSM_H

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zq_modem_sim.h"

/* A delivered SMS and what it says. */
struct GsmDeliver {
    const char *pdu;     /* hexadecimal, service-centre field first */
    const char *from;    /* the originator as the system writes it */
    const char16_t *text;
    const char *smsc;
    int32_t time; /* the centre's time stamp in UTC, seconds since 1970 */
};

/* The SMS-DELIVER of the GSM 03.40 tutorials: centre +31624000000, from
 * +31641600986, "How are you?" in the 7-bit alphabet, 2002-08-26 19:37:41
 * (its zone octet 08 reads as -0 quarters: the tutorial wrote the zone's
 * digits unswapped). */
inline const GsmDeliver kDeliverHowAreYou = {
    "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07", "+31641600986",
    u"How are you?", "+31624000000", 1030390661};
/* The SMS-DELIVER example of the encyclopaedia article on GSM 03.40:
 * centre +27381000015, from 27838890001 (national), "hellohello",
 * 1999-03-29 15:16:59 at two hours ahead of UTC. */
inline const GsmDeliver kDeliverHelloHello = {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37",
                                              "27838890001", u"hellohello", "+27381000015",
                                              922713419};
/* UCS-2 text (coding 0x08) with characters outside the GSM alphabet,
 * built by hand: "Grüße €" from +31641600986. */
inline const GsmDeliver kDeliverUcs2 = {
    "07911326040000F0040B911346610089F60008208062917314080E0047007200FC00DF0065002020AC", "+31641600986",
    u"Gr\u00fc\u00dfe \u20ac", "+31624000000", 1030390661};
/* A published DELIVER from an alphanumeric sender ("diafaan", seven
 * characters in 13 semi-octets), as Gammu reads it too. */
inline const GsmDeliver kDeliverAlphanumeric = {
    "0791448720003023240DD0E474D81C0EBB010000111011315214000BE474D81C0EBB5DE3771B", "diafaan", u"diafaan.com",
    "+447802000332", 1294752341};
/* 8-bit data (coding 0x04), which the system's reader refuses: the
 * tutorials' DELIVER with the octets DE AD BE EF (Gammu reads "8bit" from
 * +31641600986). */
inline const GsmDeliver kDeliverEightBit = {"07911326040000F0040B911346610089F600042080629173140804DEADBEEF",
                                            "+31641600986", u"", "+31624000000", 1030390661};

/* SMS-DELIVER TPDUs written by Gammu (python3-gammu EncodePDU, through
 * Base/tests/data/gammu_pdu.py "deliver") from the tutorials' DELIVER above,
 * behind its centre's address field: for the road of several users on one
 * phone, alice's (+31641600986), bob's (+31612340002) and a stranger's
 * (+31699990000). */
inline const GsmDeliver kDeliverAliceSecond = {"07911326040000F0"
    "000B911346610089F600002080629173140011D3F2F8ED2683CCF2771B1466A7C765",
    "+31641600986", u"Second from alice", "+31624000000", 1030390661};
inline const GsmDeliver kDeliverAliceThird = {"07911326040000F0"
    "000B911346610089F60000208062917314001054745A4E0699E5EF3628CC4E8FCB",
    "+31641600986", u"Third from alice", "+31624000000", 1030390661};
inline const GsmDeliver kDeliverBobFirst = {"07911326040000F0"
    "000B911316320400F20000208062917314000EC8309BFD0699E5EF3648FC1603",
    "+31612340002", u"Hallo from bob", "+31624000000", 1030390661};
inline const GsmDeliver kDeliverBobSecond = {"07911326040000F0"
    "000B911316320400F20000208062917314000FD3F2F8ED2683CCF2771B247E8B01",
    "+31612340002", u"Second from bob", "+31624000000", 1030390661};
inline const GsmDeliver kDeliverStranger = {"07911326040000F0"
    "000B911396990900F000002080629173140007C27A1EE47EDF01",
    "+31699990000", u"Buy now", "+31624000000", 1030390661};
inline const GsmDeliver kDeliverStrangerRead = {"07911326040000F0"
    "000B911396990900F0000020806291731400084F3619E42EDFE7",
    "+31699990000", u"Old news", "+31624000000", 1030390661};
/* A message of two UCS-2 parts from alice (8-bit reference 42), "Party
 * tonight \U0001F389 bring friends" as Gammu wrote the two parts, the high
 * half of the emoji then moved by hand from the head of the second to the
 * end of the first (each user-data length corrected): Gammu reads the
 * first as "Party tonight " and a lone high half, the second as a lone
 * low half and " bring friends". */
inline const GsmDeliver kDeliverPartyFirst = {"07911326040000F0"
                                              "400B911346610089F6000820806291731400240500032A0201"
                                              "0050006100720074007900200074006F006E00690067006800740020D83C",
                                              "+31641600986", u"Party tonight \xD83C", "+31624000000", 1030390661};
inline const GsmDeliver kDeliverPartySecond = {"07911326040000F0"
                                               "400B911346610089F6000820806291731400240500032A0202"
                                               "DF890020006200720069006E006700200066007200690065006E00640073",
                                               "+31641600986", u"\xDF89 bring friends", "+31624000000", 1030390661};

/* What a phone offers in its set-up answers. */
struct GsmPhoneCaps {
    std::string name = "full";
    bool gsm = true;                      /* +CGSM in the capability list */
    std::string csms = "(0,1)";           /* AT+CSMS=? */
    std::string cmgf = "(0,1)";           /* AT+CMGF=? */
    std::string cnmi = "(0-2),(0-3),(0,2),(0-2),(0,1)"; /* AT+CNMI=? */
    std::string setup = "AT+CMGF=0;+CNMI=2,2,0,0,0";      /* the command the system should choose */
    std::string memory = "SM"; /* where received messages are stored */
    unsigned capacity = 30;    /* messages each memory holds */

    /* A phone without direct delivery: new messages are stored and
     * indicated with +CMTI. */
    static GsmPhoneCaps storing()
    {
        GsmPhoneCaps c;
        c.name = "storing";
        c.cnmi = "(0-2),(0,1),(0),(0),(0,1)";
        c.setup = "AT+CMGF=0;+CNMI=2,1,0,0,0";
        return c;
    }
};

class GsmPhone {
public:
    int acks = 0; /* AT+CNMA commands received */
    /* The phone has slipped back to text mode: it answers AT+CMGR and
     * AT+CMGL in text form until it is set to PDU mode again (AT+CMGF=0). */
    bool textMode = false;
    /* The next deletes answered +CMS ERROR with deleteError (314 SIM busy). */
    int refusedDeletes = 0;
    int deleteError = 314;
    /* The phone refuses AT+CPMS (the question and the selection) with
     * ERROR: AT+CMGR, AT+CMGL and AT+CMGD work on the memory it has. */
    bool cpmsRefused = false;
    /* The phone reports every stored SMS as read (REC READ), new ones too. */
    bool allRead = false;
    /* The phone packs its memory after a delete: the messages behind the
     * deleted one move down an index each, to 1, 2, ... */
    bool packs = false;
    /* Indices the phone lists but can never read (+CMS ERROR: 321). */
    std::vector<unsigned> unreadable;
    /* Asked with every AT+CMGD before the phone deletes: false leaves the
     * command unanswered and the message where it is (the host went). */
    std::function<bool(const std::string &)> beforeDelete;
    /* Asked with every AT+CMGD the phone carried out: false leaves it
     * unanswered (the answer is lost, or comes later() from the test). */
    std::function<bool(const std::string &)> afterDelete;
    /* Asked at every read (AT+CMGR in PDU mode) with its index: what the
     * phone writes between the answer's +CMGR line and its PDU line ("":
     * nothing). */
    std::function<std::string(unsigned)> inRead;
    /* Every line of the answers to AT+CPMS, AT+CMGR, AT+CMGL and AT+CMGD
     * with an empty line before and behind it. */
    bool spaced = false;

    explicit GsmPhone(ModemSim &modem, GsmPhoneCaps c = GsmPhoneCaps()) : sim(modem), caps(std::move(c))
    {
        sim.on("AT&FE0V1&D2", {kOk});
        sim.on("AT+GMI", {"\r\nACME\r\n", kOk});
        sim.on("AT+GMM", {"\r\nG100\r\n", kOk});
        sim.on("AT+GCAP", {"\r\n+GCAP: " + std::string(caps.gsm ? "+CGSM,+DS,+FCLASS" : "+DS,+FCLASS") + "\r\n", kOk});
        sim.on("AT+CSMS=?", {"\r\n+CSMS: " + caps.csms + "\r\n", kOk});
        sim.on("AT+CSMS=0", {"\r\n+CSMS: 1,1,1\r\n", kOk});
        if (caps.csms.find('1') != std::string::npos)
            sim.on("AT+CSMS=1", {"\r\n+CSMS: 1,1,1\r\n", kOk});
        sim.on("AT+CMGF=?;+CNMI=?;+CSCA?", {"\r\n+CMGF: " + caps.cmgf + "\r\n", "\r\n+CNMI: " + caps.cnmi + "\r\n",
                                            "\r\n+CSCA: \"+31624000000\",145\r\n", kOk});
        sim.on(caps.setup, {}).answers([this](const std::string &) {
            textMode = false;
            return std::vector<std::string>{kOk};
        });
        sim.on("AT+CNMA=0", {kOk});
        sim.on("AT+CNMA=2", {kOk});
        sendReplies({"\r\n+CMGS: 12\r\n", kOk});
        selected = caps.memory;
        sim.on("AT+CPMS?", {}).answers([this](const std::string &) {
            if (cpmsRefused)
                return laidOut({"\r\nERROR\r\n"});
            const std::string m = "\"" + caps.memory + "\"," + use(caps.memory);
            return laidOut({"\r\n+CPMS: " + m + "," + m + "," + m + "\r\n", kOk});
        });
        sim.on("AT+CPMS=*", {}).answers(
            [this](const std::string &command) { return laidOut(storageCommand(command)); });
        sim.on("AT+CMGR=*", {}).answers([this](const std::string &command) { return laidOut(memoryCommand(command)); });
        sim.on("AT+CMGL=4", {}).answers([this](const std::string &command) { return laidOut(memoryCommand(command)); });
        sim.on("AT+CMGD=*", {}).answers([this](const std::string &command) { return laidOut(deleteCommand(command)); });
    }

    /* The answer to the PDU of AT+CMGS (after "> " and Ctrl-Z). */
    ModemSimRule &sendReplies(std::vector<std::string> replies)
    {
        return sim.on("AT+CMGS=*", {"\r\n> "}).afterCtrlZ(std::move(replies));
    }
    /* A direct delivery: +CMT with the PDU on the next line. */
    void deliver(const GsmDeliver &d) { sim.unsolicited(cmtLine(d.pdu) + d.pdu + "\r\n"); }
    static std::string cmtLine(const std::string &pdu) { return "\r\n+CMT: ," + std::to_string(tpduLength(pdu)) + "\r\n"; }
    /* A message in the phone's memory at index, received and unread: the
     * fetch command reads it, AT+CMGD deletes it. */
    void store(const std::string &memory, unsigned index, const GsmDeliver &d) { store(memory, index, d.pdu); }
    void store(const std::string &memory, unsigned index, const std::string &pdu) { memories[memory][index] = {pdu, 0}; }
    /* A received message that was read on the phone before. */
    void storeRead(const std::string &memory, unsigned index, const std::string &pdu)
    {
        memories[memory][index] = {pdu, 1};
    }
    /* An outgoing message the phone keeps (an SMS-SUBMIT, stored sent). */
    void storeOutgoing(const std::string &memory, unsigned index, const std::string &pdu)
    {
        memories[memory][index] = {pdu, 3};
    }
    /* A message from the network: stored at the first free index of the
     * receiving memory and indicated. A full memory takes nothing (the
     * network holds the message back): false. */
    bool receive(const GsmDeliver &d)
    {
        const unsigned index = arrive(d);
        if (index == 0)
            return false;
        indicate(caps.memory, index);
        return true;
    }
    /* A message from the network stored at the first free index of the
     * receiving memory, not indicated (yet): its index, or 0 when the
     * memory is full (heldBack). */
    unsigned arrive(const GsmDeliver &d)
    {
        auto &mem = memories[caps.memory];
        if (mem.size() >= caps.capacity) {
            heldBack++;
            return 0;
        }
        unsigned index = 1;
        while (mem.count(index) != 0)
            index++;
        mem[index] = {d.pdu, 0};
        return index;
    }
    /* The PDUs the memory holds, by index. */
    std::map<unsigned, std::string> stored(const std::string &memory) const
    {
        std::map<unsigned, std::string> out;
        auto m = memories.find(memory);
        if (m != memories.end())
            for (const auto &e : m->second)
                out[e.first] = e.second.pdu;
        return out;
    }
    int heldBack = 0; /* messages the full memory did not take */
    static std::string readCommand(const std::string &memory, unsigned index)
    {
        return "AT+CPMS=\"" + memory + "\";+CMGR=" + std::to_string(index);
    }
    /* A new-message indication for memory and index. */
    void indicate(const std::string &memory, unsigned index)
    {
        sim.unsolicited("\r\n+CMTI: \"" + memory + "\"," + std::to_string(index) + "\r\n");
    }
    /* Octets of the TPDU (the PDU without its service-centre field). */
    static unsigned tpduLength(const std::string &pdu)
    {
        unsigned sca = static_cast<unsigned>(std::stoul(pdu.substr(0, 2), nullptr, 16));
        return static_cast<unsigned>(pdu.size() / 2) - 1 - sca;
    }
    const GsmPhoneCaps &capabilities() const { return caps; }

    static constexpr const char *kOk = "\r\nOK\r\n";

private:
    struct Stored {
        std::string pdu;
        int stat; /* 0 received unread, 1 received read, 3 stored sent */
    };
    ModemSim &sim;
    GsmPhoneCaps caps;
    std::map<std::string, std::map<unsigned, Stored>> memories;
    std::string selected; /* the memory AT+CMGR, AT+CMGL and AT+CMGD work on */

    /* AT+CMGD=<index> on the selected memory. */
    std::vector<std::string> deleteCommand(const std::string &command)
    {
        if (beforeDelete && !beforeDelete(command))
            return {};
        auto &mem = memories[selected];
        auto at = mem.find(static_cast<unsigned>(std::stoul(command.substr(8))));
        if (at == mem.end())
            return {"\r\n+CMS ERROR: 321\r\n"};
        if (refusedDeletes > 0) {
            refusedDeletes--;
            return {"\r\n+CMS ERROR: " + std::to_string(deleteError) + "\r\n"};
        }
        mem.erase(at);
        if (packs) {
            std::map<unsigned, Stored> packed;
            for (auto &e : mem)
                packed[static_cast<unsigned>(packed.size() + 1)] = e.second;
            mem = packed;
        }
        if (afterDelete && !afterDelete(command))
            return {};
        return {kOk};
    }
    /* An answer as the phone lays it out: spaced, an empty line before and
     * behind every line. */
    std::vector<std::string> laidOut(std::vector<std::string> answer) const
    {
        if (!spaced)
            return answer;
        for (std::string &part : answer) {
            std::string out;
            for (char c : part) {
                out += c;
                if (c == '\n')
                    out += "\r\n";
            }
            part = out;
        }
        return answer;
    }
    /* "<used>,<total>" of a memory. */
    std::string use(const std::string &memory)
    {
        return std::to_string(memories[memory].size()) + "," + std::to_string(caps.capacity);
    }
    /* AT+CPMS="<mem>", alone or followed by ;+CMGR=<index> or ;+CMGL=<stat>. */
    std::vector<std::string> storageCommand(const std::string &command)
    {
        if (cpmsRefused)
            return {"\r\nERROR\r\n"};
        const size_t open = command.find('"'), close = command.find('"', open + 1);
        if (open != 8 || close == std::string::npos)
            return {"\r\n+CMS ERROR: 302\r\n"};
        selected = command.substr(open + 1, close - open - 1);
        const std::string use3 = use(caps.memory);
        std::vector<std::string> out{"\r\n+CPMS: " + use(selected) + "," + use3 + "," + use3 + "\r\n"};
        const std::string rest = command.substr(close + 1);
        if (rest.empty()) {
            out.push_back(kOk);
            return out;
        }
        if (rest.compare(0, 2, ";+") != 0)
            return {"\r\nERROR\r\n"};
        std::vector<std::string> more = memoryCommand("AT" + rest.substr(1));
        if (more.size() == 1 && more[0].find("ERROR") != std::string::npos)
            return more;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }
    /* AT+CMGR=<index> or AT+CMGL=4 on the selected memory. */
    std::vector<std::string> memoryCommand(const std::string &command)
    {
        auto &mem = memories[selected];
        std::vector<std::string> out;
        if (command.compare(0, 8, "AT+CMGR=") == 0) {
            auto at = mem.find(static_cast<unsigned>(std::stoul(command.substr(8))));
            if (at == mem.end() || std::find(unreadable.begin(), unreadable.end(), at->first) != unreadable.end())
                return {"\r\n+CMS ERROR: 321\r\n"};
            Stored s = at->second;
            at->second.stat = s.stat == 0 ? 1 : s.stat;
            s.stat = allRead && s.stat == 0 ? 1 : s.stat;
            if (textMode)
                out.push_back("\r\n+CMGR: \"" + std::string(s.stat == 0 ? "REC UNREAD" : "REC READ") +
                              "\",\"+4915112345678\",,\"26/12/15,10:00:00+00\"\r\nHow are you?\r\n");
            else
                out.push_back("\r\n+CMGR: " + std::to_string(s.stat) + ",," + std::to_string(tpduLength(s.pdu)) +
                              "\r\n" + (inRead ? inRead(at->first) : std::string()) + s.pdu + "\r\n");
        } else if (command == "AT+CMGL=4") {
            std::string list;
            for (auto &e : mem) {
                if (allRead && e.second.stat == 0)
                    e.second.stat = 1;
                if (textMode)
                    list += "\r\n+CMGL: " + std::to_string(e.first) + ",\"REC " +
                            (e.second.stat == 0 ? "UNREAD" : "READ") +
                            "\",\"+4915112345678\",,\"26/12/15,10:00:00+00\"\r\nHow are you?";
                else
                    list += "\r\n+CMGL: " + std::to_string(e.first) + "," + std::to_string(e.second.stat) + ",," +
                            std::to_string(tpduLength(e.second.pdu)) + "\r\n" + e.second.pdu;
                e.second.stat = e.second.stat == 0 ? 1 : e.second.stat;
            }
            if (!list.empty())
                out.push_back(list + "\r\n");
        } else {
            return {"\r\nERROR\r\n"};
        }
        out.push_back(kOk);
        return out;
    }
};

#endif
