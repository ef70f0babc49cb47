/* SMS coding: data coding scheme, GSM 7-bit packing, address fields and the
 * SMS-SUBMIT / SMS-DELIVER transfer units. */
#include "zq_sms.h"
#include "sms_internal.h"

#include <cstring>
#include <ctime>

using zq_sms::RecordSane;

namespace {

/* Bounded writer over the caller's buffer. */
struct Out {
    unsigned char *buff;
    uint32_t size;
    uint32_t used;

    bool Put(uint8_t v)
    {
        if (used >= size)
            return false;
        buff[used++] = v;
        return true;
    }
    uint32_t Left() const { return size - used; }
};

/* Relative validity period (TP-VP) of s seconds: the longest period the
 * octet can give that is not longer than s (at least 5 minutes). The octet
 * counts 5 minutes up to 12 hours, half hours up to 24 hours, days from 2
 * up to 30 days and weeks from 5 weeks on. */
ZQ_RS ValidityOctet(uint32_t s, uint8_t *vp)
{
    if (s <= 300)
        *vp = 0;
    else if (s <= 43200)
        *vp = static_cast<uint8_t>(s / 300 - 1);
    else if (s <= 86400)
        *vp = static_cast<uint8_t>(143 + (s - 43200) / 1800);
    else if (s <= 30 * 86400)
        *vp = static_cast<uint8_t>(166 + s / 86400);
    else if (s <= 35078400)
        *vp = static_cast<uint8_t>(192 + s / 604800);
    else
        return ZQ_RSInvalidParameter;
    return ZQ_RSNoError;
}

/* Septets taken by a user-data header of udhl octets plus its length octet
 * and the fill bits up to the next septet boundary. */
uint32_t HeaderSeptets(uint32_t udhl)
{
    return ((udhl + 1) * 8 + 6) / 7;
}

/* Octets of user data whose TP-UDL is udl (septets for GSM 7-bit). */
uint32_t UserDataOctets(int32_t encoding, uint32_t udl)
{
    return encoding == ZQ_SMS_ENCODING_GSM7 ? (udl * 7 + 7) / 8 : udl;
}

/* An address field holds at most 20 semi-octets. */
constexpr uint32_t kAddressDigitsMax = 20;

/* The characters of the semi-octet values 0-14 of an address field; 15 is
 * the end mark (filler). */
const char kSemiOctets[] = "0123456789*#abc";
constexpr uint8_t kEndMark = 0x0F;

/* Type-of-number values of the type-of-address octet (bits 6-4). */
constexpr uint8_t kTonInternational = 1;
constexpr uint8_t kTonAlphanumeric = 5;

/* An alphanumeric address value (TS 23.040 9.1.2.5): `septets` characters
 * of the GSM 7-bit default alphabet packed into `octets` octets, written
 * to out as UTF-8 (outSize bytes with the terminator; characters that do
 * not fit are left off whole). */
ZQ_RS ReadAlphanumeric(const unsigned char *in, uint32_t octets, uint32_t septets,
                       uint32_t outSize, char *out)
{
    if (outSize == 0)
        return ZQ_RSBufferOverflow;
    char text[kAddressDigitsMax];
    uint32_t count = 0;
    ZQ_RS rs = ZQ_SMS_GSMDecode(octets, in, septets, sizeof text, text, &count);
    if (rs != ZQ_RSNoError)
        return rs;
    /* Packing leaves spare bits that a writer may fill with a CR. */
    if (count > 0 && text[count - 1] == '\r' && septets * 7 + 7 > octets * 8)
        --count;
    zq_iconv_t cd = zq_iconv_open("UTF-8", ZQ_CHARSET_GSM7);
    if (!cd)
        return ZQ_RSInvalidCharset;
    size_t inUsed = 0, outUsed = 0;
    zq_sms::Convert(cd, ZQ_CHARSET_GSM7, text, count, out, outSize - 1, false, &inUsed, &outUsed);
    zq_iconv_close(cd);
    /* The converter stops before a character that does not fit whole. */
    out[outUsed] = '\0';
    return ZQ_RSNoError;
}

/* What the data coding scheme of a received message tells the record. */
struct Coding {
    int32_t encoding = ZQ_SMS_ENCODING_GSM7;
    int32_t msgClass = 0;
    uint16_t flags = 0;
};

/* Reads a TP-DCS octet (3GPP TS 23.038 coding groups). Text in the GSM
 * 7-bit default alphabet or UCS-2 of any class or indication is read; 8-bit
 * data and compressed text are not (ZQ_RSUnsupportedPDU). Reserved codings
 * count as the default alphabet. */
ZQ_RS ReadCoding(uint8_t dcs, Coding *c)
{
    switch (dcs >> 4) {
    case 0x0: case 0x1: case 0x2: case 0x3: /* general data coding */
    case 0x4: case 0x5: case 0x6: case 0x7: /* the same, marked for automatic deletion */
        if (dcs & 0x20)
            return ZQ_RSUnsupportedPDU; /* compressed */
        if (dcs & 0x40)
            c->flags |= ZQ_SMS_FLAG_DISCARD;
        if (dcs & 0x10)
            c->msgClass = 5 + (dcs & 0x03);
        switch ((dcs >> 2) & 0x03) {
        case 1:
            return ZQ_RSUnsupportedPDU; /* 8-bit data */
        case 2:
            c->encoding = ZQ_SMS_ENCODING_UCS2;
            break;
        default:
            break;
        }
        return ZQ_RSNoError;
    case 0xC: /* message waiting, discard message */
    case 0xD: /* message waiting, store message */
    case 0xE: /* message waiting, store message, UCS-2 */
        if ((dcs >> 4) == 0xC)
            c->flags |= ZQ_SMS_FLAG_DISCARD;
        if ((dcs >> 4) == 0xE)
            c->encoding = ZQ_SMS_ENCODING_UCS2;
        if (dcs & 0x08)
            c->flags |= ZQ_SMS_FLAG_INDICATION;
        c->msgClass = 1 + (dcs & 0x03);
        return ZQ_RSNoError;
    case 0xF: /* data coding and message class */
        if (dcs & 0x04)
            return ZQ_RSUnsupportedPDU; /* 8-bit data */
        c->msgClass = 5 + (dcs & 0x03);
        return ZQ_RSNoError;
    default: /* reserved coding groups */
        return ZQ_RSNoError;
    }
}

} // namespace

ZQ_RS ZQ_SMS_DCSGet(const ZQ_SMS_Message *sms, uint8_t *dcs)
{
    int32_t cls = sms->msgClass;
    int32_t enc = sms->content.encoding;
    uint16_t flags = sms->flags;
    if (cls >= 1 && cls <= 4) {
        /* Message waiting indication groups: GSM 7-bit only. */
        if (enc != ZQ_SMS_ENCODING_GSM7)
            return ZQ_RSInvalidParameter;
        uint8_t v = (flags & ZQ_SMS_FLAG_DISCARD) ? 0xC0 : 0xD0;
        if (flags & ZQ_SMS_FLAG_INDICATION)
            v |= 0x08;
        *dcs = static_cast<uint8_t>(v + (cls - 1));
        return ZQ_RSNoError;
    }
    if (cls < 0 || cls > 8 || enc < ZQ_SMS_ENCODING_GSM7 || enc > ZQ_SMS_ENCODING_UCS2)
        return ZQ_RSInvalidParameter;
    uint8_t v = (flags & ZQ_SMS_FLAG_DISCARD) ? 0x40 : 0x00;
    if (cls >= 5)
        v |= static_cast<uint8_t>(0x10 + (cls - 5));
    static const uint8_t kAlphabet[] = {0x00, 0x04, 0x08};
    *dcs = v | kAlphabet[enc];
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_GSMEncode(uint32_t inSize, const char *in, uint32_t paddingBits, uint32_t outSize,
                       unsigned char *out, uint32_t *outUsed)
{
    *outUsed = 0;
    if (inSize == 0)
        return ZQ_RSNoError;
    auto septet = [in](uint32_t i) { return static_cast<uint8_t>(in[i] & 0x7F); };
    uint32_t counter = 0;
    if (paddingBits >= 1 && paddingBits <= 6) {
        /* The first septet starts after the fill bits of the first octet. */
        if (outSize == 0)
            return ZQ_RSBufferOverflow;
        out[(*outUsed)++] = static_cast<uint8_t>(septet(0) << paddingBits);
        counter = 8 - paddingBits;
    }
    for (uint32_t i = 0; i < inSize; i++) {
        /* counter: bits of septet i already placed. */
        if (counter == 7) {
            counter = 0;
            continue;
        }
        if (*outUsed >= outSize)
            return ZQ_RSBufferOverflow;
        uint8_t v = static_cast<uint8_t>(septet(i) >> counter);
        if (i + 1 < inSize)
            v |= static_cast<uint8_t>(septet(i + 1) << (7 - counter));
        out[(*outUsed)++] = v;
        counter++;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_GSMDecode(uint32_t inSize, const unsigned char *in, uint32_t septets,
                       uint32_t outSize, char *out, uint32_t *outUsed)
{
    uint32_t produced = 0;
    uint32_t b = 0; /* bits of in[i - 1] that the next septet still takes (0-7) */
    uint32_t i = 0;
    while (i < inSize && produced < septets) {
        uint8_t v;
        if (b == 7) {
            /* The previous octet's top seven bits form a whole septet. */
            v = static_cast<uint8_t>(in[i - 1] >> 1);
            b = 0;
        } else {
            v = static_cast<uint8_t>(in[i] << b);
            if (b > 0)
                v |= static_cast<uint8_t>(in[i - 1] >> (8 - b));
            i++;
            b++;
        }
        if (*outUsed >= outSize)
            return ZQ_RSBufferOverflow;
        out[(*outUsed)++] = static_cast<char>(v & 0x7F);
        produced++;
    }
    if (b == 7 && produced < septets && inSize > 0) {
        if (*outUsed >= outSize)
            return ZQ_RSBufferOverflow;
        out[(*outUsed)++] = static_cast<char>(in[inSize - 1] >> 1);
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_PDUAddressFormat(const char *in, int octets, uint32_t buffSize, uint32_t *buffUsed,
                              unsigned char *buff)
{
    if (!in)
        return ZQ_RSInvalidAddress;
    size_t len = strlen(in);
    bool international = in[0] == '+' || (len >= 2 && in[0] == '0' && in[1] == '0');
    /* "00" is the international prefix: the type of address says it, so the
     * two zeros are not digits of the number. */
    const char *p = (international && in[0] == '0') ? in + 2 : in;
    uint8_t digits[kAddressDigitsMax];
    uint32_t count = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            continue;
        if (count == sizeof(digits))
            return ZQ_RSBufferOverflow;
        digits[count++] = static_cast<uint8_t>(*p - '0');
    }
    if (count == 0)
        return ZQ_RSInvalidAddress;
    uint32_t n = (count + 1) / 2;
    if (n + 2 >= buffSize)
        return ZQ_RSBufferOverflow;
    buff[0] = static_cast<uint8_t>(octets ? n + 1 : count);
    buff[1] = international ? 0x91 : 0xA1;
    for (uint32_t k = 0; k < n; k++) {
        uint8_t lo = digits[2 * k];
        uint8_t hi = 2 * k + 1 < count ? digits[2 * k + 1] : 0x0F;
        buff[2 + k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *buffUsed = n + 2;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_PDUAddressParse(uint32_t outSize, char *out, int octets, uint32_t buffSize,
                             uint32_t *buffUsed, const unsigned char *buff)
{
    if (buffSize <= 2)
        return ZQ_RSInvalidParameter;
    uint32_t len = buff[0];
    if (octets && len == 0)
        return ZQ_RSInvalidParameter;
    uint32_t n = octets ? len - 1 : (len + 1) / 2;
    uint32_t semiOctets = octets ? 2 * n : len;
    /* Any numbering plan and type of number is read: the alphanumeric one
     * as GSM 7-bit text, the others as semi-octets, where only the
     * international type gets the '+'. */
    uint8_t ton = (buff[1] >> 4) & 0x07;
    if (n + 2 > buffSize)
        return ZQ_RSInvalidParameter;
    if (ton == kTonAlphanumeric) {
        if (semiOctets > kAddressDigitsMax)
            return ZQ_RSBufferOverflow;
        ZQ_RS rs = ReadAlphanumeric(buff + 2, n, semiOctets * 4 / 7, outSize, out);
        if (rs == ZQ_RSNoError)
            *buffUsed = n + 2;
        return rs;
    }
    if (semiOctets > kAddressDigitsMax)
        return ZQ_RSBufferOverflow;
    if (outSize < 2 * n + 3)
        return ZQ_RSBufferOverflow;
    char *o = out;
    if (ton == kTonInternational)
        *o++ = '+';
    for (uint32_t k = 0; k < semiOctets; k++) {
        uint8_t v = buff[2 + k / 2];
        v = (k % 2) ? v >> 4 : v & 0x0F;
        if (v != kEndMark)
            *o++ = kSemiOctets[v];
    }
    *o = '\0';
    *buffUsed = n + 2;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_PDUSubmitFormat(const ZQ_SMS_Message *sms, uint32_t buffSize, uint32_t *buffUsed,
                             unsigned char *buff)
{
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    const ZQ_SMS_Content &c = sms->content;

    /* The user data must fit one SMS: 160 septets or 140 octets. */
    uint32_t headerUnits = 0, fill = 0, bodyUnits = 0, maxUnits = 140;
    switch (c.encoding) {
    case ZQ_SMS_ENCODING_GSM7:
        if (c.userDataOctets) {
            uint32_t rem = (c.userDataOctets + 1) * 8 % 7;
            fill = rem ? 7 - rem : 0;
            headerUnits = ((c.userDataOctets + 1) * 8 + fill) / 7;
        }
        bodyUnits = c.encoded.gsm7.septets;
        maxUnits = 160;
        break;
    case ZQ_SMS_ENCODING_DATA:
        headerUnits = c.userDataOctets ? c.userDataOctets + 1 : 0;
        bodyUnits = c.encoded.data.bytes;
        break;
    case ZQ_SMS_ENCODING_UCS2:
        headerUnits = c.userDataOctets ? c.userDataOctets + 1 : 0;
        bodyUnits = 2 * c.encoded.ucs2.wchars;
        break;
    default:
        return ZQ_RSInvalidParameter;
    }
    if (headerUnits + bodyUnits > maxUnits)
        return ZQ_RSBufferOverflow;

    Out w{buff, buffSize, 0};
    uint8_t first = 0x01;
    if (sms->flags & ZQ_SMS_FLAG_REJECT_DUPLICATES)
        first |= 0x04;
    if (sms->validity)
        first |= 0x10;
    if (sms->flags & ZQ_SMS_FLAG_REPLY_PATH)
        first |= 0x80;
    if (c.userDataOctets)
        first |= 0x40;
    if (sms->flags & ZQ_SMS_FLAG_STATUS_REPORT)
        first |= 0x20;
    if (!w.Put(first) || !w.Put(0x00))
        return ZQ_RSBufferOverflow;

    uint32_t used = 0;
    ZQ_RS rs = ZQ_SMS_PDUAddressFormat(sms->address, 0, w.Left(), &used, buff + w.used);
    if (rs != ZQ_RSNoError)
        return rs;
    w.used += used;
    if (!w.Put(0x00))
        return ZQ_RSBufferOverflow;

    uint8_t dcs = 0;
    rs = ZQ_SMS_DCSGet(sms, &dcs);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!w.Put(dcs))
        return ZQ_RSBufferOverflow;
    if (sms->validity) {
        uint8_t vp = 0;
        rs = ValidityOctet(sms->validity, &vp);
        if (rs != ZQ_RSNoError)
            return rs;
        if (!w.Put(vp))
            return ZQ_RSBufferOverflow;
    }
    uint32_t udlPos = w.used;
    if (!w.Put(0))
        return ZQ_RSBufferOverflow;

    if (c.userDataOctets) {
        if (!w.Put(static_cast<uint8_t>(c.userDataOctets)))
            return ZQ_RSBufferOverflow;
        for (uint32_t k = 0; k < c.userDataOctets; k++)
            if (!w.Put(c.userData[k]))
                return ZQ_RSBufferOverflow;
    }
    switch (c.encoding) {
    case ZQ_SMS_ENCODING_GSM7: {
        uint32_t n = 0;
        rs = ZQ_SMS_GSMEncode(c.encoded.gsm7.septets, c.encoded.gsm7.data, fill, w.Left(),
                              buff + w.used, &n);
        if (rs != ZQ_RSNoError)
            return rs;
        w.used += n;
        break;
    }
    case ZQ_SMS_ENCODING_DATA:
        for (uint32_t k = 0; k < c.encoded.data.bytes; k++)
            if (!w.Put(c.encoded.data.data[k]))
                return ZQ_RSBufferOverflow;
        break;
    default:
        for (uint32_t k = 0; k < c.encoded.ucs2.wchars; k++) {
            uint16_t ch = c.encoded.ucs2.data[k];
            if (!w.Put(static_cast<uint8_t>(ch >> 8)) || !w.Put(static_cast<uint8_t>(ch)))
                return ZQ_RSBufferOverflow;
        }
        break;
    }
    /* The user data is as long as TP-UDL says: the fill bits after a
     * header take an octet of their own when no text follows. */
    const uint32_t udl = headerUnits + bodyUnits;
    while (w.used - udlPos - 1 < UserDataOctets(c.encoding, udl))
        if (!w.Put(0))
            return ZQ_RSBufferOverflow;
    buff[udlPos] = static_cast<uint8_t>(udl);
    *buffUsed = w.used;
    return ZQ_RSNoError;
}

namespace {

/* TP-SCTS: year, month, day, hour, minute and second in swapped
 * semi-octets, then the zone in quarters of an hour (bit 3 of the last
 * octet: behind Greenwich). Years 00-69 are 2000-2069. A stamp that names
 * no valid time (a day the month does not have among them) leaves *out as
 * it is. */
void ReadTimeStamp(const unsigned char *p, ZQ_Time *out)
{
    int v[6];
    for (int i = 0; i < 6; i++) {
        int lo = p[i] & 0x0F, hi = p[i] >> 4;
        if (lo > 9 || hi > 9)
            return;
        v[i] = lo * 10 + hi;
    }
    if ((p[6] >> 4) > 9 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[3] > 23 || v[4] > 59 || v[5] > 59)
        return;
    static const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = 2000 + v[0] - (v[0] < 70 ? 0 : 100);
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (v[2] > kMonthDays[v[1] - 1] || (v[1] == 2 && v[2] == 29 && !leap))
        return; /* 30 February, 31 April: no date */
    int quarters = (p[6] & 0x07) * 10 + (p[6] >> 4);
    if (p[6] & 0x08)
        quarters = -quarters;
    struct tm t = {};
    t.tm_year = v[0] + (v[0] < 70 ? 100 : 0);
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    const int64_t utc = static_cast<int64_t>(timegm(&t)) - quarters * 900;
    if (utc < 0 || utc > INT32_MAX)
        return;
    out->secs = static_cast<int32_t>(utc);
    out->msecs = 0;
}

}  // namespace

ZQ_RS ZQ_SMS_PDUDeliverParse(ZQ_SMS_Message *sms, uint32_t buffSize, const unsigned char *buff)
{
    memset(sms, 0, sizeof(*sms));
    if (buffSize <= 13)
        return ZQ_RSInvalidPDU;

    uint8_t first = buff[0];
    if ((first & 0x03) != 0x00)
        return ZQ_RSInvalidPDU;
    if (first & 0x80)
        sms->flags |= ZQ_SMS_FLAG_REPLY_PATH;
    if (first & 0x20)
        sms->flags |= ZQ_SMS_FLAG_STATUS_REPORT;
    bool hasHeader = (first & 0x40) != 0;

    uint32_t used = 0;
    ZQ_RS rs = ZQ_SMS_PDUAddressParse(sizeof(sms->address), sms->address, 0, buffSize - 1, &used,
                                      buff + 1);
    if (rs != ZQ_RSNoError)
        return rs;
    uint32_t pos = 1 + used;

    /* TP-PID, TP-DCS */
    if (pos + 2 > buffSize)
        return ZQ_RSInvalidPDU;
    Coding coding;
    rs = ReadCoding(buff[pos + 1], &coding);
    if (rs != ZQ_RSNoError)
        return rs;
    pos += 2;
    sms->msgClass = coding.msgClass;
    sms->flags |= coding.flags;
    sms->content.encoding = coding.encoding;
    const bool gsm = coding.encoding == ZQ_SMS_ENCODING_GSM7;

    /* TP-SCTS, TP-UDL */
    if (pos + 8 > buffSize)
        return ZQ_RSInvalidPDU;
    ReadTimeStamp(buff + pos, &sms->timestamp);
    pos += 7;
    uint32_t udl = buff[pos++];
    if (udl > (gsm ? ZQ_SMS_GSM7_MAX : ZQ_SMS_DATA_MAX))
        return ZQ_RSInvalidPDU;
    /* The user data must be exactly as long as TP-UDL says. */
    uint32_t udOctets = UserDataOctets(coding.encoding, udl);
    if (buffSize - pos != udOctets)
        return ZQ_RSInvalidPDU;

    /* The header (length octet and elements) is kept apart from the text. */
    uint32_t udhl = 0;
    if (hasHeader) {
        if (udOctets == 0)
            return ZQ_RSInvalidPDU;
        udhl = buff[pos];
        if (udhl + 1 > udOctets)
            return ZQ_RSInvalidPDU;
        memcpy(sms->content.userData, buff + pos + 1, udhl);
        sms->content.userDataOctets = udhl;
    }

    if (!gsm) {
        /* UCS-2: 16-bit characters, high octet first. */
        uint32_t start = hasHeader ? udhl + 1 : 0;
        uint32_t octetCount = udOctets - start;
        if (octetCount % 2)
            return ZQ_RSInvalidPDU;
        ZQ_SMS_UCS2Encoded &u = sms->content.encoded.ucs2;
        for (uint32_t k = 0; k < octetCount / 2; k++)
            u.data[k] = static_cast<uint16_t>(buff[pos + start + 2 * k] << 8 |
                                              buff[pos + start + 2 * k + 1]);
        u.wchars = octetCount / 2;
        return ZQ_RSNoError;
    }

    char septets[ZQ_SMS_GSM7_MAX];
    uint32_t count = 0;
    rs = ZQ_SMS_GSMDecode(udOctets, buff + pos, udl, sizeof(septets), septets, &count);
    if (rs != ZQ_RSNoError)
        return rs;
    /* The text starts at the septet boundary after the header's fill bits. */
    uint32_t skip = hasHeader ? HeaderSeptets(udhl) : 0;
    if (skip > count)
        return ZQ_RSInvalidPDU;
    ZQ_SMS_GSM7Encoded &g = sms->content.encoded.gsm7;
    memcpy(g.data, septets + skip, count - skip);
    g.septets = count - skip;
    return ZQ_RSNoError;
}
