/* Body decoding of the MIME parser: base64 and quoted-printable decoded as
 * streams (a group or an escape may be cut by a line end or a chunk end),
 * the decoded bytes collected and delivered in large pieces. */
#include <array>
#include <cstring>

#include "mime_internal.h"
#include "zq_status.h"

namespace {

/* Base64 alphabet values; padding and characters to skip marked apart. */
constexpr uint8_t kPad = 0x40;
constexpr uint8_t kSkip = 0x80;

constexpr std::array<uint8_t, 256> MakeBase64Table()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = kSkip;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = i;
    t['='] = kPad;
    return t;
}

constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Table();

constexpr std::array<int8_t, 256> MakeHexTable()
{
    std::array<int8_t, 256> t{};
    for (auto &v : t)
        v = -1;
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['A' + i] = static_cast<int8_t>(10 + i);
        t['a' + i] = static_cast<int8_t>(10 + i);
    }
    return t;
}

constexpr std::array<int8_t, 256> kHex = MakeHexTable();

/* Room for n more decoded bytes, delivering what is collected first. */
inline void Reserve(ZQ_Mime_Parser *p, uint32_t n)
{
    if (p->work->outLen + n > ZQ_MIME_OUT_SIZE)
        ZQ_Mime_BodyFlush(p);
}

inline void Put(ZQ_Mime_Parser *p, char c)
{
    Reserve(p, 1);
    ZQ_Mime_Work *w = p->work;
    w->out[w->outLen++] = c;
}

void PutRun(ZQ_Mime_Parser *p, const char *data, uint32_t len)
{
    ZQ_Mime_Work *w = p->work;
    while (len > 0) {
        if (w->outLen == ZQ_MIME_OUT_SIZE)
            ZQ_Mime_BodyFlush(p);
        uint32_t n = ZQ_MIME_OUT_SIZE - w->outLen;
        if (n > len)
            n = len;
        memcpy(w->out + w->outLen, data, n);
        w->outLen += n;
        data += n;
        len -= n;
    }
}

/* The bytes of an unfinished base64 group: two sextets hold one byte,
 * three hold two; a single one holds none. */
void PutBase64Tail(ZQ_Mime_Parser *p, uint32_t bits, uint32_t count)
{
    if (count == 2) {
        Put(p, static_cast<char>(bits >> 4));
    } else if (count == 3) {
        Put(p, static_cast<char>(bits >> 10));
        Put(p, static_cast<char>(bits >> 2));
    }
}

/* Base64 (RFC 2045): characters outside the alphabet are skipped; padding
 * ends a group early, and decoding starts afresh behind it (base64 data
 * concatenated behind a padded group stays right). Whole groups are
 * decoded four characters at a time. */
void DecodeBase64(ZQ_Mime_Parser *p, uint32_t len, const char *data)
{
    ZQ_Mime_Work *w = p->work;
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = in + len;
    uint32_t bits = w->b64Bits, count = w->b64Count;
    while (in < end) {
        if (count == 0) {
            Reserve(p, 3);
            uint32_t groups = (ZQ_MIME_OUT_SIZE - w->outLen) / 3;
            if ((uint32_t)(end - in) / 4 < groups)
                groups = (uint32_t)(end - in) / 4;
            auto *o = reinterpret_cast<unsigned char *>(w->out + w->outLen);
            const unsigned char *stop = in + (size_t)groups * 4;
            while (in < stop) {
                uint32_t a = kBase64[in[0]], b = kBase64[in[1]], c = kBase64[in[2]],
                         d = kBase64[in[3]];
                if ((a | b | c | d) & (kPad | kSkip))
                    break;
                uint32_t g = a << 18 | b << 12 | c << 6 | d;
                o[0] = static_cast<unsigned char>(g >> 16);
                o[1] = static_cast<unsigned char>(g >> 8);
                o[2] = static_cast<unsigned char>(g);
                o += 3;
                in += 4;
            }
            w->outLen = (uint32_t)(reinterpret_cast<char *>(o) - w->out);
            if (in == end)
                break;
            if (in == stop && end - in >= 4)
                continue; /* the output is full: deliver it first */
        }
        uint8_t v = kBase64[*in++];
        if (v < 64) {
            bits = bits << 6 | v;
            if (++count == 4) {
                Reserve(p, 3);
                char *o = w->out + w->outLen;
                o[0] = static_cast<char>(bits >> 16);
                o[1] = static_cast<char>(bits >> 8);
                o[2] = static_cast<char>(bits);
                w->outLen += 3;
                bits = 0;
                count = 0;
            }
        } else if (v == kPad) {
            PutBase64Tail(p, bits, count);
            bits = 0;
            count = 0;
        }
    }
    w->b64Bits = bits;
    w->b64Count = count;
}

/* What follows a quoted-printable "=": a soft line break (CR LF, LF or a
 * lone CR), two hexadecimal digits, or anything else (the "=" stands for
 * itself). `more` when the bytes given do not tell yet. */
struct Escape {
    bool more;
    uint32_t used; /* bytes after the "=" that belong to it */
    int byte;      /* the decoded byte, -1 for none */
};

Escape ReadEscape(const char *s, uint32_t n)
{
    if (n == 0)
        return {true, 0, -1};
    if (s[0] == '\n')
        return {false, 1, -1};
    if (s[0] == '\r') {
        if (n < 2)
            return {true, 0, -1};
        return {false, s[1] == '\n' ? 2u : 1u, -1};
    }
    int hi = ZQ_Mime_HexValue(s[0]);
    if (hi < 0)
        return {false, 0, '='};
    if (n < 2)
        return {true, 0, -1};
    int lo = ZQ_Mime_HexValue(s[1]);
    if (lo < 0)
        return {false, 0, '='};
    return {false, 2, hi << 4 | lo};
}

/* Quoted-printable (RFC 2045). An escape cut by the end of the data is
 * kept in w->qp for the next call. */
void DecodeQuotedPrintable(ZQ_Mime_Parser *p, uint32_t len, const char *data)
{
    ZQ_Mime_Work *w = p->work;
    uint32_t i = 0;
    if (w->qpLen > 0) {
        char s[3];
        uint32_t kept = w->qpLen - 1; /* bytes held behind the "=" */
        memcpy(s, w->qp + 1, kept);
        uint32_t take = len < 2 ? len : 2;
        memcpy(s + kept, data, take);
        Escape e = ReadEscape(s, kept + take);
        if (e.more) {
            memcpy(w->qp + w->qpLen, data, take); /* only when kept + take < 2 */
            w->qpLen += take;
            return;
        }
        w->qpLen = 0;
        if (e.byte >= 0)
            Put(p, static_cast<char>(e.byte));
        if (e.used < kept) /* a held byte that is no part of the escape */
            PutRun(p, s + e.used, kept - e.used);
        else
            i = e.used - kept;
    }
    /* Decoded bytes never outnumber the input bytes they come from: a
     * block of input no longer than the room left fits whole. */
    while (i < len) {
        Reserve(p, 1);
        uint32_t room = ZQ_MIME_OUT_SIZE - w->outLen;
        uint32_t stop = len - i < room ? len : i + room;
        char *o = w->out + w->outLen;
        while (i < stop) {
            char c = data[i];
            if (c != '=') {
                *o++ = c;
                ++i;
                continue;
            }
            int hi, lo;
            if (i + 2 < len && (hi = kHex[static_cast<unsigned char>(data[i + 1])]) >= 0 &&
                (lo = kHex[static_cast<unsigned char>(data[i + 2])]) >= 0) {
                *o++ = static_cast<char>(hi << 4 | lo);
                i += 3;
                continue;
            }
            Escape e = ReadEscape(data + i + 1, len - i - 1);
            if (e.more) {
                w->qpLen = len - i;
                memcpy(w->qp, data + i, w->qpLen);
                i = len;
                break;
            }
            if (e.byte >= 0)
                *o++ = static_cast<char>(e.byte);
            i += 1 + e.used;
        }
        w->outLen = (uint32_t)(o - w->out);
    }
}

} // namespace

int ZQ_Mime_HexValue(char c)
{
    return kHex[static_cast<unsigned char>(c)];
}

void ZQ_Mime_BodyFlush(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Work *w = p->work;
    uint32_t n = w->outLen;
    w->outLen = 0;
    if (n > 0 && p->bodyFunc)
        p->bodyFunc(p->userTag, n, w->out);
}

void ZQ_Mime_BodyReset(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Work *w = p->work;
    w->b64Bits = 0;
    w->b64Count = 0;
    w->qpLen = 0;
}

ZQ_RS ZQ_Mime_BodyParse(ZQ_Mime_Parser *p, uint32_t len, const char *data)
{
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!p->bodyFunc || !part || len == 0)
        return ZQ_RSNoError;
    switch (part->encType) {
    case ZQ_MIME_ENC_BASE64:
        DecodeBase64(p, len, data);
        break;
    case ZQ_MIME_ENC_QP:
        DecodeQuotedPrintable(p, len, data);
        break;
    default:
        ZQ_Mime_BodyFlush(p);
        if (p->bodyFunc)
            p->bodyFunc(p->userTag, len, data);
        break;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Mime_BodyEnd(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Work *w = p->work;
    if (p->bodyFunc) {
        PutBase64Tail(p, w->b64Bits, w->b64Count);
        /* A "=" with a hexadecimal digit behind it stands for itself; a
         * "=" (or "=" CR) at the very end is a soft line break. */
        if (w->qpLen == 2 && w->qp[1] != '\r')
            PutRun(p, w->qp, 2);
    }
    ZQ_Mime_BodyReset(p);
    ZQ_Mime_BodyFlush(p);
    return ZQ_RSNoError;
}
