/* SMS coding: data coding scheme, GSM 7-bit packing, address fields and the
 * SMS-SUBMIT / SMS-DELIVER transfer units. */
#include "zq_sms.h"

#include <cstring>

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

/* Relative validity period (TP-VP) of s seconds. */
ZQ_RS ValidityOctet(uint32_t s, uint8_t *vp)
{
    if (s <= 300)
        *vp = 0;
    else if (s <= 43200)
        *vp = static_cast<uint8_t>(s / 300 - 1);
    else if (s <= 86400)
        *vp = static_cast<uint8_t>(143 + (s - 43200) / 1800);
    else if (s <= 2419200)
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
    uint8_t digits[40];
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
    bool international;
    switch (buff[1]) {
    case 0x91:
        international = true;
        break;
    case 0x81:
        /* Unknown type: long numbers are taken as international. */
        international = n >= 6;
        break;
    case 0xA1:
        international = false;
        break;
    default:
        return ZQ_RSUnsupportedAddress;
    }
    if (n + 2 > buffSize)
        return ZQ_RSInvalidParameter;
    if (n > 20)
        return ZQ_RSBufferOverflow;
    if (outSize < 2 * n + 3)
        return ZQ_RSBufferOverflow;
    static const char kHex[] = "0123456789ABCDEF";
    char *o = out;
    if (international)
        *o++ = '+';
    for (uint32_t k = 0; k < n; k++) {
        uint8_t v = buff[2 + k];
        *o++ = kHex[v & 0x0F];
        if ((v >> 4) != 0x0F)
            *o++ = kHex[v >> 4];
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
    buff[udlPos] = static_cast<uint8_t>(headerUnits + bodyUnits);
    *buffUsed = w.used;
    return ZQ_RSNoError;
}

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
    uint8_t dcs = buff[pos + 1];
    pos += 2;
    if (dcs != 0x00)
        return ZQ_RSUnsupportedPDU;
    sms->content.encoding = ZQ_SMS_ENCODING_GSM7;

    /* TP-SCTS, TP-UDL */
    if (pos + 8 > buffSize)
        return ZQ_RSInvalidPDU;
    pos += 7;
    uint32_t udl = buff[pos++];
    if (udl > ZQ_SMS_GSM7_MAX)
        return ZQ_RSInvalidPDU;
    /* The user data must be exactly as long as TP-UDL says. */
    uint32_t udOctets = (udl * 7 + 7) / 8;
    if (buffSize - pos != udOctets)
        return ZQ_RSInvalidPDU;

    char septets[ZQ_SMS_GSM7_MAX];
    uint32_t count = 0;
    rs = ZQ_SMS_GSMDecode(udOctets, buff + pos, udl, sizeof(septets), septets, &count);
    if (rs != ZQ_RSNoError)
        return rs;

    uint32_t skip = 0;
    if (hasHeader) {
        /* The header (length octet and elements) is kept apart from the
         * text, which starts at the septet boundary after the fill bits. */
        if (udOctets == 0)
            return ZQ_RSInvalidPDU;
        uint32_t udhl = buff[pos];
        skip = HeaderSeptets(udhl);
        if (udhl + 1 > udOctets || skip > count)
            return ZQ_RSInvalidPDU;
        memcpy(sms->content.userData, buff + pos + 1, udhl);
        sms->content.userDataOctets = udhl;
    }
    ZQ_SMS_GSM7Encoded &g = sms->content.encoded.gsm7;
    memcpy(g.data, septets + skip, count - skip);
    g.septets = count - skip;
    return ZQ_RSNoError;
}
