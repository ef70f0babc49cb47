/* EMI/UCP operation 51 frames and result frames. */
#include "zq_ucp.h"
#include "sms_internal.h"
#include "zq_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

using zq_sms::Convert;
using zq_sms::RecordSane;

namespace {

ZQ_SMS_UCPClock gClock = ZQ_Time_Now;

const char kHexUpper[] = "0123456789ABCDEF";

/* Room for the data fields. The checksum's two characters come on top, so
 * the frame stays within ZQ_SMS_UCP_FRAME_MAX. */
constexpr uint32_t kParamsMax = 1010;
constexpr uint32_t kHeaderLen = 14; /* "TR/LLLLL/O/51/" */

/* The writer's working record: the frame being built, the write position
 * and the characters left for the data fields. */
struct ZQ_SMS_UCPMessage {
    char tid[2];
    char sep1;
    char len[5];
    char sep2;
    char opType;
    char sep3;
    char op[2];
    char sep4;
    char params[kParamsMax];
};
static_assert(sizeof(ZQ_SMS_UCPMessage) == ZQ_SMS_UCP_FRAME_MAX, "frame layout");

struct ZQ_SMS_UCP {
    union {
        char pdu[ZQ_SMS_UCP_FRAME_MAX];
        ZQ_SMS_UCPMessage msg;
    };
    uint32_t next;
    uint32_t free;
};

/* value in decimal with at least digits digits (leading zeros); the first
 * digits characters are written to out. */
void ZQ_SMS_UCPNum(uint32_t value, int digits, char *out)
{
    char text[16];
    snprintf(text, sizeof(text), "%0*u", digits, value);
    memcpy(out, text, static_cast<size_t>(digits));
}

/* Makes room for n characters of data fields. */
bool Reserve(ZQ_SMS_UCP *ucp, uint32_t n)
{
    if (n > ucp->free)
        return false;
    ucp->free -= n;
    return true;
}

/* The Add routines below write into room already reserved. */
void ZQ_SMS_UCPAddChar(ZQ_SMS_UCP *ucp, char c)
{
    ucp->pdu[ucp->next++] = c;
}

void ZQ_SMS_UCPAddOctet(ZQ_SMS_UCP *ucp, uint8_t v)
{
    ZQ_SMS_UCPAddChar(ucp, kHexUpper[v >> 4]);
    ZQ_SMS_UCPAddChar(ucp, kHexUpper[v & 0x0F]);
}

ZQ_RS ZQ_SMS_UCPAddEmptyParam(ZQ_SMS_UCP *ucp, int count = 1)
{
    for (int k = 0; k < count; k++) {
        if (!Reserve(ucp, 1))
            return ZQ_RSBufferOverflow;
        ZQ_SMS_UCPAddChar(ucp, '/');
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_UCPAddStringParam(ZQ_SMS_UCP *ucp, const char *text)
{
    size_t len = strlen(text);
    if (len >= ucp->free || !Reserve(ucp, static_cast<uint32_t>(len) + 1))
        return ZQ_RSBufferOverflow;
    for (size_t k = 0; k < len; k++)
        ZQ_SMS_UCPAddChar(ucp, text[k]);
    ZQ_SMS_UCPAddChar(ucp, '/');
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_UCPAddNumParam(ZQ_SMS_UCP *ucp, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%u", value);
    return ZQ_SMS_UCPAddStringParam(ucp, text);
}

/* Octets as hexadecimal text followed by '/'. */
ZQ_RS AddHexParam(ZQ_SMS_UCP *ucp, const unsigned char *data, uint32_t size)
{
    if (!Reserve(ucp, 2 * size + 1))
        return ZQ_RSBufferOverflow;
    for (uint32_t k = 0; k < size; k++)
        ZQ_SMS_UCPAddOctet(ucp, data[k]);
    ZQ_SMS_UCPAddChar(ucp, '/');
    return ZQ_RSNoError;
}

/* Alphanumeric originator: GSM 7-bit (at most 128 septets), packed, as the
 * number of useful semi-octets (those the septets' bits reach into) and the
 * octets in hexadecimal. */
ZQ_RS ZQ_SMS_UCPAddGSMEncodedParam(ZQ_SMS_UCP *ucp, const ZQ_WCHAR *from)
{
    size_t len = ZQ_WChar_Length(from);
    zq_iconv_t cd = zq_iconv_open(ZQ_CHARSET_GSM7, zq_sms::kWideCharset);
    if (!cd)
        return ZQ_RSInvalidCharset;
    char septets[128];
    size_t inUsed = 0, count = 0;
    Convert(cd, zq_sms::kWideCharset, reinterpret_cast<const char *>(from), len * 2, septets,
            sizeof(septets), false, &inUsed, &count);
    zq_iconv_close(cd);

    unsigned char packed[112];
    uint32_t octets = 0;
    ZQ_RS rs = ZQ_SMS_GSMEncode(static_cast<uint32_t>(count), septets, 0, sizeof(packed), packed,
                                &octets);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!Reserve(ucp, 2))
        return ZQ_RSBufferOverflow;
    ZQ_SMS_UCPAddOctet(ucp, static_cast<uint8_t>((count * 7 + 3) / 4));
    return AddHexParam(ucp, packed, octets);
}

/* Extra services: the user-data header (01) and the data coding scheme (02)
 * when either is not the default; else an empty field. */
ZQ_RS ZQ_SMS_UCPAddXSerParam(ZQ_SMS_UCP *ucp, const ZQ_SMS_Message *sms, uint8_t dcs)
{
    const ZQ_SMS_Content &c = sms->content;
    if (c.userDataOctets == 0 && dcs == 0)
        return ZQ_SMS_UCPAddEmptyParam(ucp);
    if (!Reserve(ucp, 2 * (c.userDataOctets + 6) + 1))
        return ZQ_RSBufferOverflow;
    ZQ_SMS_UCPAddOctet(ucp, 0x01);
    ZQ_SMS_UCPAddOctet(ucp, static_cast<uint8_t>(c.userDataOctets + 1));
    ZQ_SMS_UCPAddOctet(ucp, static_cast<uint8_t>(c.userDataOctets));
    for (uint32_t k = 0; k < c.userDataOctets; k++)
        ZQ_SMS_UCPAddOctet(ucp, c.userData[k]);
    ZQ_SMS_UCPAddOctet(ucp, 0x02);
    ZQ_SMS_UCPAddOctet(ucp, 0x01);
    ZQ_SMS_UCPAddOctet(ucp, dcs);
    ZQ_SMS_UCPAddChar(ucp, '/');
    return ZQ_RSNoError;
}

/* LEN over its five zeros and the checksum of everything written. */
ZQ_RS ZQ_SMS_UCPFinish(ZQ_SMS_UCP *ucp)
{
    if (!Reserve(ucp, 2))
        return ZQ_RSBufferOverflow;
    ZQ_SMS_UCPNum(ucp->next + 2, 5, ucp->msg.len);
    unsigned sum = 0;
    for (uint32_t k = 0; k < ucp->next; k++)
        sum += static_cast<unsigned char>(ucp->pdu[k]);
    ZQ_SMS_UCPAddOctet(ucp, static_cast<uint8_t>(sum));
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_UCPWrite(const ZQ_SMS_UCP *ucp, int stx, uint32_t buffSize, char *buff,
                      uint32_t *buffUsed)
{
    uint32_t need = ucp->next + (stx ? 2 : 0);
    if (buffSize < need)
        return ZQ_RSBufferOverflow;
    char *o = buff;
    if (stx)
        *o++ = 0x02;
    memcpy(o, ucp->pdu, ucp->next);
    o += ucp->next;
    if (stx)
        *o++ = 0x03;
    *buffUsed = need;
    return ZQ_RSNoError;
}

/* A numeric originator goes into the frame as it is: it must not carry a
 * separator or a control character. */
bool FieldTextOk(const char *text)
{
    for (; *text; text++) {
        unsigned char ch = static_cast<unsigned char>(*text);
        if (ch < 0x20 || ch > 0x7E || ch == '/')
            return false;
    }
    return true;
}

ZQ_RS BuildSubmit(ZQ_SMS_UCP *ucp, const ZQ_SMS_Message *sms, uint32_t tid, const char *nr,
                  const ZQ_WCHAR *from)
{
    const ZQ_SMS_Content &c = sms->content;

    /* Header: TRN, LEN (filled in by Finish), "O", "51". */
    ZQ_SMS_UCPNum(tid % 100, 2, ucp->msg.tid);
    memcpy(ucp->msg.len, "00000", 5);
    ucp->msg.opType = 'O';
    memcpy(ucp->msg.op, "51", 2);
    ucp->msg.sep1 = ucp->msg.sep2 = ucp->msg.sep3 = ucp->msg.sep4 = '/';
    ucp->next = kHeaderLen;
    ucp->free = kParamsMax;

    /* AdC */
    char adc[2 * ZQ_SMS_ADDRESS_SIZE + 1];
    size_t n = 0;
    for (size_t k = 0; k < sizeof(sms->address) && sms->address[k]; k++) {
        char ch = sms->address[k];
        if (ch == '+') {
            adc[n++] = '0';
            adc[n++] = '0';
        } else if (ch >= '0' && ch <= '9') {
            adc[n++] = ch;
        }
    }
    adc[n] = '\0';
    ZQ_RS rs = ZQ_SMS_UCPAddStringParam(ucp, adc);

    /* OAdC */
    if (rs == ZQ_RSNoError)
        rs = from ? ZQ_SMS_UCPAddGSMEncodedParam(ucp, from) : ZQ_SMS_UCPAddStringParam(ucp, nr);
    /* AC, NRq, NAdC, NT, NPID, LRq, LRAd, LPID, DD, DDT */
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPAddEmptyParam(ucp, 10);

    /* VP: the moment the message expires, DDMMYYhhmm in UTC. */
    if (rs == ZQ_RSNoError) {
        if (sms->validity == 0) {
            rs = ZQ_SMS_UCPAddEmptyParam(ucp);
        } else {
            ZQ_Time now{};
            gClock(&now);
            time_t expiry = static_cast<time_t>(int64_t(now.secs) + sms->validity);
            struct tm tm {};
            char vp[16];
            gmtime_r(&expiry, &tm);
            snprintf(vp, sizeof(vp), "%02d%02d%02d%02d%02d", tm.tm_mday % 100, (tm.tm_mon + 1) % 100,
                     tm.tm_year % 100, tm.tm_hour % 100, tm.tm_min % 100);
            rs = ZQ_SMS_UCPAddStringParam(ucp, vp);
        }
    }
    /* RPID, SCTS, Dst, Rsn, DSCTS */
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPAddEmptyParam(ucp, 5);

    uint8_t dcs = 0;
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_DCSGet(sms, &dcs);

    /* MT, NB and the message */
    if (rs == ZQ_RSNoError) {
        switch (c.encoding) {
        case ZQ_SMS_ENCODING_GSM7: {
            rs = ZQ_SMS_UCPAddStringParam(ucp, "3");
            if (rs == ZQ_RSNoError)
                rs = ZQ_SMS_UCPAddEmptyParam(ucp);
            unsigned char codes[ZQ_SMS_GSM7_MAX];
            for (uint32_t k = 0; k < c.encoded.gsm7.septets; k++)
                codes[k] = static_cast<unsigned char>(c.encoded.gsm7.data[k] & 0x7F);
            if (rs == ZQ_RSNoError)
                rs = AddHexParam(ucp, codes, c.encoded.gsm7.septets);
            break;
        }
        case ZQ_SMS_ENCODING_DATA:
            rs = ZQ_SMS_UCPAddStringParam(ucp, "4");
            if (rs == ZQ_RSNoError)
                rs = ZQ_SMS_UCPAddNumParam(ucp, 8 * c.encoded.data.bytes);
            if (rs == ZQ_RSNoError)
                rs = AddHexParam(ucp, c.encoded.data.data, c.encoded.data.bytes);
            break;
        default: {
            rs = ZQ_SMS_UCPAddStringParam(ucp, "4");
            if (rs == ZQ_RSNoError)
                rs = ZQ_SMS_UCPAddNumParam(ucp, 16 * c.encoded.ucs2.wchars);
            unsigned char octets[2 * ZQ_SMS_UCS2_MAX];
            for (uint32_t k = 0; k < c.encoded.ucs2.wchars; k++) {
                octets[2 * k] = static_cast<unsigned char>(c.encoded.ucs2.data[k] >> 8);
                octets[2 * k + 1] = static_cast<unsigned char>(c.encoded.ucs2.data[k]);
            }
            if (rs == ZQ_RSNoError)
                rs = AddHexParam(ucp, octets, 2 * c.encoded.ucs2.wchars);
            break;
        }
        }
    }
    /* MMS, PR, DCs, MCLs, RPI, CPg, RPLy */
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPAddEmptyParam(ucp, 7);
    /* OTOA */
    if (rs == ZQ_RSNoError)
        rs = from ? ZQ_SMS_UCPAddStringParam(ucp, "5039") : ZQ_SMS_UCPAddEmptyParam(ucp);
    /* HPLMN */
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPAddEmptyParam(ucp);
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPAddXSerParam(ucp, sms, dcs);
    /* RES4, RES5 */
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPAddEmptyParam(ucp, 2);
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPFinish(ucp);
    return rs;
}

/* ---- Result frames ---- */

/* Reads the fields of [pos, end) one by one. */
struct FieldReader {
    const char *pos;
    const char *end;

    /* The next field up to its '/'; false when there is no '/'. */
    bool Next(const char **start, size_t *len)
    {
        const void *slash = memchr(pos, '/', static_cast<size_t>(end - pos));
        if (!slash)
            return false;
        *start = pos;
        *len = static_cast<size_t>(static_cast<const char *>(slash) - pos);
        pos = static_cast<const char *>(slash) + 1;
        return true;
    }

    /* The next field as a decimal number (1-9 digits). */
    bool Number(uint32_t *value)
    {
        const char *s;
        size_t len;
        if (!Next(&s, &len) || len == 0 || len > 9)
            return false;
        uint32_t v = 0;
        for (size_t k = 0; k < len; k++) {
            if (s[k] < '0' || s[k] > '9')
                return false;
            v = v * 10 + static_cast<uint32_t>(s[k] - '0');
        }
        *value = v;
        return true;
    }
};

int HexDigitUpper(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

} // namespace

ZQ_SMS_UCPClock ZQ_SMS_UCPClockSet(ZQ_SMS_UCPClock clock)
{
    ZQ_SMS_UCPClock previous = gClock;
    gClock = clock ? clock : ZQ_Time_Now;
    return previous;
}

ZQ_RS ZQ_SMS_UCPSubmitFormat(const ZQ_SMS_Message *sms, int stx, uint32_t tid, const char *nr,
                             const ZQ_WCHAR *from, uint32_t buffSize, char *buff,
                             uint32_t *buffUsed)
{
    if (!sms || (!nr && !from) || (!from && !FieldTextOk(nr)))
        return ZQ_RSInvalidParameter;
    if (!RecordSane(sms) || sms->content.encoding < ZQ_SMS_ENCODING_GSM7 ||
        sms->content.encoding > ZQ_SMS_ENCODING_UCS2)
        return ZQ_RSInvalidParameter;
    ZQ_SMS_UCP ucp;
    ZQ_RS rs = BuildSubmit(&ucp, sms, tid, nr, from);
    if (rs != ZQ_RSNoError)
        return rs;
    return ZQ_SMS_UCPWrite(&ucp, stx, buffSize, buff, buffUsed);
}

ZQ_RS ZQ_SMS_UCPResponseParse(uint32_t pduSize, const char *pdu, int stx, uint32_t *tid,
                              int *success, uint32_t errSize, char *err)
{
    if (!pdu)
        return ZQ_RSInvalidPDU;
    const char *begin = pdu;
    const char *end = pdu + pduSize;
    if (stx) {
        const void *s = memchr(pdu, 0x02, pduSize);
        if (!s)
            return ZQ_RSInvalidPDU;
        begin = static_cast<const char *>(s) + 1;
        const void *e = memchr(begin, 0x03, static_cast<size_t>(end - begin));
        if (!e)
            return ZQ_RSIncomplete;
        end = static_cast<const char *>(e);
    }
    size_t frameLen = static_cast<size_t>(end - begin);
    if (frameLen < 2)
        return ZQ_RSInvalidPDU;

    /* Checksum: upper-case hexadecimal, the low byte of the sum before it. */
    int hi = HexDigitUpper(end[-2]);
    int lo = HexDigitUpper(end[-1]);
    if (hi < 0 || lo < 0)
        return ZQ_RSInvalidPDU;
    unsigned sum = 0;
    for (const char *p = begin; p < end - 2; p++)
        sum += static_cast<unsigned char>(*p);
    if ((sum & 0xFF) != static_cast<unsigned>(hi << 4 | lo))
        return ZQ_RSInvalidPDU;

    FieldReader r{begin, end - 2};
    uint32_t trn = 0, len = 0, ot = 0;
    if (!r.Number(&trn))
        return ZQ_RSInvalidPDU;
    if (tid)
        *tid = trn;
    if (!r.Number(&len) || len != frameLen)
        return ZQ_RSInvalidPDU;

    const char *f;
    size_t flen;
    if (!r.Next(&f, &flen))
        return ZQ_RSInvalidPDU;
    if (flen != 1 || f[0] != 'R')
        return ZQ_RSUnexpectedResponse;
    if (!r.Number(&ot))
        return ZQ_RSInvalidPDU;

    if (!r.Next(&f, &flen) || flen != 1 || (f[0] != 'A' && f[0] != 'N'))
        return ZQ_RSInvalidPDU;
    bool ack = f[0] == 'A';
    if (success)
        *success = ack ? 1 : 0;

    /* MVP of an ACK, error code of a NACK */
    if (!r.Next(&f, &flen))
        return ZQ_RSInvalidPDU;
    if (ack)
        return ZQ_RSNoError;

    if (!r.Next(&f, &flen))
        return ZQ_RSInvalidPDU;
    if (err && errSize > 0) {
        size_t n = flen < errSize - 1 ? flen : errSize - 1;
        memcpy(err, f, n);
        err[n] = '\0';
    }
    return ZQ_RSNoError;
}
