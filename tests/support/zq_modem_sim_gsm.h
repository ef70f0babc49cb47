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
 *   phone.sendReplies({"\r\n+CMS ERROR: 38\r\n"});
 *
 * The PDUs are not made by the system's own writer: two are published
 * examples, checked by hand octet by octet and with an independent decoder
 * (python3-gammu); the others were put together by hand from 3GPP TS
 * 23.040 and checked the same way. */
#ifndef ZQ_MODEM_SIM_GSM_H
#define ZQ_MODEM_SIM_GSM_H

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

/* What a phone offers in its set-up answers. */
struct GsmPhoneCaps {
    std::string name = "full";
    bool gsm = true;                      /* +CGSM in the capability list */
    std::string csms = "(0,1)";           /* AT+CSMS=? */
    std::string cmgf = "(0,1)";           /* AT+CMGF=? */
    std::string cnmi = "(0-2),(0-3),(0,2),(0-2),(0,1)"; /* AT+CNMI=? */
    std::string setup = "AT+CMGF=0;+CNMI=2,2,0,0,0";      /* the command the system should choose */
};

class GsmPhone {
public:
    int acks = 0; /* AT+CNMA commands received */

    explicit GsmPhone(ModemSim &modem, GsmPhoneCaps c = GsmPhoneCaps()) : sim(modem), caps(std::move(c))
    {
        sim.on("AT&FE0V1&D2", {kOk});
        sim.on("AT+GMI;+GMM;+GCAP", {"\r\nACME\r\n\r\nG100\r\n\r\n+GCAP: " +
                                         std::string(caps.gsm ? "+CGSM,+DS,+FCLASS" : "+DS,+FCLASS") + "\r\n" + kOk});
        sim.on("AT+CSMS=?", {"\r\n+CSMS: " + caps.csms + "\r\n", kOk});
        sim.on("AT+CSMS=0", {"\r\n+CSMS: 1,1,1\r\n", kOk});
        if (caps.csms.find('1') != std::string::npos)
            sim.on("AT+CSMS=1", {"\r\n+CSMS: 1,1,1\r\n", kOk});
        sim.on("AT+CMGF=?;+CNMI=?;+CSCA?", {"\r\n+CMGF: " + caps.cmgf + "\r\n", "\r\n+CNMI: " + caps.cnmi + "\r\n",
                                            "\r\n+CSCA: \"+31624000000\",145\r\n", kOk});
        sim.on(caps.setup, {kOk});
        sim.on("AT+CNMA=0", {kOk});
        sendReplies({"\r\n+CMGS: 12\r\n", kOk});
    }

    /* The answer to the PDU of AT+CMGS (after "> " and Ctrl-Z). */
    ModemSimRule &sendReplies(std::vector<std::string> replies)
    {
        return sim.on("AT+CMGS=*", {"\r\n> "}).afterCtrlZ(std::move(replies));
    }
    /* A direct delivery: +CMT with the PDU on the next line. */
    void deliver(const GsmDeliver &d) { sim.unsolicited(cmtLine(d.pdu) + d.pdu + "\r\n"); }
    static std::string cmtLine(const std::string &pdu) { return "\r\n+CMT: ," + std::to_string(tpduLength(pdu)) + "\r\n"; }
    /* A message in the phone's memory at index: the fetch command reads it,
     * AT+CMGD deletes it. */
    void store(const std::string &memory, unsigned index, const GsmDeliver &d) { store(memory, index, d.pdu); }
    void store(const std::string &memory, unsigned index, const std::string &pdu)
    {
        sim.on(readCommand(memory, index),
               {"\r\n+CPMS: 1,30,1,30,1,30\r\n", "\r\n+CMGR: 0,," + std::to_string(tpduLength(pdu)) + "\r\n" + pdu +
                                                    "\r\n",
                kOk});
        sim.on("AT+CMGD=" + std::to_string(index), {kOk});
    }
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
    ModemSim &sim;
    GsmPhoneCaps caps;
};

#endif
