/* The SMS value record: set-up, capacity, text and data bodies, user-data
 * header elements and counters. */
#include "zq_sms.h"
#include "sms_internal.h"

#include "zq_address.h"
#include "zq_iconv.h"
#include "zq_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

/* UCS-2 bodies are filled and read as little-endian 16-bit units in place. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UCS-2 bodies assume a little-endian host");

namespace zq_sms {

// Checks the stored counters against their limits before they serve as lengths or offsets. The
// limits are checked one by one, not their sum, so the free-space functions must still cope with a
// total that is too large. An unknown encoding passes once the user-data size is in range.
bool RecordSane(const ZQ_SMS_Message *sms)
{
    const ZQ_SMS_Content &c = sms->content;
    if (c.userDataOctets > ZQ_SMS_USERDATA_SIZE)
        return false;
    switch (c.encoding) {
    case ZQ_SMS_ENCODING_GSM7:
        return c.encoded.gsm7.septets <= ZQ_SMS_GSM7_MAX;
    case ZQ_SMS_ENCODING_DATA:
        return c.encoded.data.bytes <= ZQ_SMS_DATA_MAX;
    case ZQ_SMS_ENCODING_UCS2:
        return c.encoded.ucs2.wchars <= ZQ_SMS_UCS2_MAX;
    default:
        return true;
    }
}

namespace {

/* A charset of 16-bit units, little-endian. */
bool IsWideName(const char *charset)
{
    return strcasecmp(charset, "UCS-2LE") == 0 || strcasecmp(charset, kWideCharset) == 0;
}

/* Finds the length of the source character at which a conversion stopped.
 * A charset of our own kind is measured by its rule; any other is decoded
 * alongside the conversion, so that one with shift states is read in the
 * state the conversion has reached. */
class SourceChars {
public:
    SourceChars(const char *charset, const char *in) : charset_(charset), pos_(in)
    {
        gsm_ = strcasecmp(charset, ZQ_CHARSET_GSM7) == 0;
        unit_ = IsWideName(charset) ? 2 : 1;
    }
    ~SourceChars() { zq_iconv_close(decoder_); }
    // A copy would close the same decoder a second time.
    SourceChars(const SourceChars &) = delete;
    SourceChars &operator=(const SourceChars &) = delete;

    /* Bytes of the character at `at` (at least 1, at most `left`). */
    size_t LengthAt(const char *at, size_t left)
    {
        // An escape octet 0x1B forms one GSM character with the octet after it. Wide text with
        // fewer than 4 bytes left cannot hold two units, so the unit size is enough there. The
        // final min covers a character cut off by the end: an escape in the last byte counts as 1.
        size_t n = unit_;
        if (gsm_)
            n = static_cast<unsigned char>(*at) == 0x1B ? 2 : 1;
        else if (unit_ == 1 || left >= 4)
            n = Decode(at, left);
        return std::min(n, left);
    }

private:
    /* Decodes one character at `at` after catching up with the bytes the
     * conversion used before it; `unit_` when it does not decode. */
    size_t Decode(const char *at, size_t left)
    {
        if (!decoder_)
            decoder_ = zq_iconv_open("UCS-4LE", charset_);
        if (!decoder_ || at < pos_)
            return unit_;
        char scratch[64];
        // Runs the decoder over the bytes already converted and throws the output away; only its
        // shift state matters. A full scratch buffer (E2BIG) is normal, and the loop goes on with
        // the next piece.
        while (pos_ < at) {
            const char *const before = pos_;
            size_t behind = static_cast<size_t>(at - pos_);
            char *o = scratch;
            size_t room = sizeof(scratch);
            if ((zq_iconv(decoder_, &pos_, &behind, &o, &room) == ZQ_ICONV_ERROR &&
                 errno != E2BIG) ||
                pos_ == before)
                Restart(at); /* out of step: measure from the initial state */
        }
        /* One character: room for one code point, more for a character
         * that decodes into several. */
        for (size_t room0 = 4; room0 <= sizeof(scratch); room0 += 4) {
            const char *p = at;
            size_t l = left;
            char *o = scratch;
            size_t room = room0;
            const size_t r = zq_iconv(decoder_, &p, &l, &o, &room);
            // Room for a single code point makes the decoder stop after one character, so the
            // bytes it consumed are that character's length. For a 4-byte UTF-8 emoji p moves by
            // 4, and the whole emoji becomes one '?' instead of four.
            if (p != at) {
                pos_ = p;
                return static_cast<size_t>(p - at);
            }
            if (r != ZQ_ICONV_ERROR || errno != E2BIG)
                break;
        }
        // The caller will skip unit_ bytes, so the decoder goes on from there in its initial
        // state.
        Restart(at + unit_);
        return unit_;
    }

    void Restart(const char *at)
    {
        pos_ = at;
        zq_iconv(decoder_, nullptr, nullptr, nullptr, nullptr);
    }

    const char *charset_;
    const char *pos_;
    bool gsm_ = false;
    size_t unit_ = 1;
    // Opened at the first call of Decode, so a conversion without failures does not pay for it.
    zq_iconv_t decoder_ = nullptr;
};

} // namespace

// Converts as much as fits and reports the bytes read and written instead of an error. Only an
// unconvertible character (EILSEQ) is replaced; a full buffer or an incomplete character at the
// end stops the loop, and the rest stays out of inUsed. In UTF-8, an "a", a 4-byte emoji and a "b"
// going to GSM 7-bit use 6 bytes and write 3: a?b.
void Convert(zq_iconv_t cd, const char *fromCharset, const char *in, size_t inLen, char *out,
             size_t outLen, bool wideTarget, size_t *inUsed, size_t *outUsed)
{
    const char *ip = in;
    size_t il = inLen;
    char *op = out;
    size_t ol = outLen;
    SourceChars chars(fromCharset, in);
    const size_t mark = wideTarget ? 2 : 1;
    while (il > 0) {
        if (zq_iconv(cd, &ip, &il, &op, &ol) != ZQ_ICONV_ERROR || errno != EILSEQ)
            break;
        /* The character that failed becomes one '?'. */
        if (ol < mark)
            break;
        const size_t skip = chars.LengthAt(ip, il);
        ip += skip;
        il -= skip;
        op[0] = '?';
        if (wideTarget)
            op[1] = 0;
        op += mark;
        ol -= mark;
    }
    *inUsed = inLen - il;
    *outUsed = outLen - ol;
}

} // namespace zq_sms

using namespace zq_sms;

namespace {

uint32_t BodyOctets(const ZQ_SMS_Content &c)
{
    switch (c.encoding) {
    case ZQ_SMS_ENCODING_GSM7:
        // Rounds the septets up to whole octets: 10 septets are 70 bits, and 77 / 8 gives 9.
        return (c.encoded.gsm7.septets * 7 + 7) / 8;
    case ZQ_SMS_ENCODING_DATA:
        return c.encoded.data.bytes;
    case ZQ_SMS_ENCODING_UCS2:
        return 2 * c.encoded.ucs2.wchars;
    default:
        return 0;
    }
}

int32_t NotNegative(int64_t v)
{
    return v < 0 ? 0 : static_cast<int32_t>(v);
}

} // namespace

ZQ_RS ZQ_SMS_Create(ZQ_SMS_Message *sms, uint32_t validity, uint16_t flags, int32_t msgClass,
                    int32_t encoding)
{
    // Zeroed counters make the body and the user data empty, and the add functions append from
    // there. The encoding is stored unchecked.
    memset(sms, 0, sizeof(*sms));
    sms->validity = validity;
    sms->flags = flags;
    sms->msgClass = msgClass;
    sms->content.encoding = encoding;
    sms->content.encodedChars = 0;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_AddressSet(ZQ_SMS_Message *sms, const char *address)
{
    int32_t type = 0;
    return ZQ_Address_Normalize(ZQ_ADDRESS_PHONE, address, &type, sizeof(sms->address),
                                sms->address);
}

ZQ_RS ZQ_SMS_AddressGet(const ZQ_SMS_Message *sms, uint32_t buffSize, char *buff)
{
    // The stored address may fill its field without a terminator, so the length is bounded by the
    // field. A buffer of exactly len bytes is refused, as the terminator needs one more.
    size_t len = strnlen(sms->address, sizeof(sms->address));
    if (buffSize < len + 1)
        return ZQ_RSBufferOverflow;
    memcpy(buff, sms->address, len);
    buff[len] = '\0';
    return ZQ_RSNoError;
}

int32_t ZQ_SMS_OctetsFree(const ZQ_SMS_Message *sms)
{
    if (!RecordSane(sms))
        return 0;
    const ZQ_SMS_Content &c = sms->content;
    // User data and body share one budget, so adding to either shrinks the room for the other.
    // With 5 octets of user data and 10 septets (9 octets) 125 are left.
    return NotNegative(int64_t(139) - c.userDataOctets - BodyOctets(c));
}

int32_t ZQ_SMS_SeptetsFree(const ZQ_SMS_Message *sms)
{
    const ZQ_SMS_Content &c = sms->content;
    if (c.encoding != ZQ_SMS_ENCODING_GSM7 || !RecordSane(sms))
        return 0;
    // The user data plus one octet, rounded up to whole septets. No user data gives 14 / 7 = 2 and
    // leaves 158 for an empty body; 5 octets give 54 / 7 = 7 and leave 153.
    int64_t headerSeptets = ((int64_t(c.userDataOctets) + 1) * 8 + 6) / 7;
    return NotNegative(int64_t(160) - c.encoded.gsm7.septets - headerSeptets);
}

int32_t ZQ_SMS_CharsFree(const ZQ_SMS_Message *sms)
{
    const ZQ_SMS_Content &c = sms->content;
    switch (c.encoding) {
    case ZQ_SMS_ENCODING_GSM7:
        return ZQ_SMS_SeptetsFree(sms);
    case ZQ_SMS_ENCODING_UCS2:
        if (!RecordSane(sms))
            return 0;
        // An empty body without user data has room for 139 / 2 = 69 units; the odd octet is lost.
        return NotNegative((int64_t(139) - c.userDataOctets - 2 * int64_t(c.encoded.ucs2.wchars)) / 2);
    default:
        return 0;
    }
}

uint8_t ZQ_SMS_CurrentPos(const ZQ_SMS_Message *sms)
{
    const ZQ_SMS_Content &c = sms->content;
    switch (c.encoding) {
    case ZQ_SMS_ENCODING_GSM7: {
        // Bounded here because RecordSane is not called, and the count below must stay within the
        // limit.
        uint32_t n = std::min<uint32_t>(c.encoded.gsm7.septets, ZQ_SMS_GSM7_MAX);
        // An escape and the octet after it are one character: three septets with one escape count
        // as 2.
        uint32_t escapes = static_cast<uint32_t>(std::count(c.encoded.gsm7.data, c.encoded.gsm7.data + n, '\x1B'));
        return static_cast<uint8_t>(n - escapes);
    }
    case ZQ_SMS_ENCODING_DATA:
        return static_cast<uint8_t>(c.encoded.data.bytes);
    case ZQ_SMS_ENCODING_UCS2:
        return static_cast<uint8_t>(c.encoded.ucs2.wchars);
    default:
        return 0;
    }
}

/* ---- Text ---- */

namespace {

/* Appends inLen bytes in fromCharset to a GSM 7-bit or UCS-2 body. */
ZQ_RS TextAppend(ZQ_SMS_Message *sms, const char *fromCharset, const char *in, size_t inLen,
                 size_t *inUsed)
{
    *inUsed = 0;
    ZQ_SMS_Content &c = sms->content;
    if (c.encoding != ZQ_SMS_ENCODING_GSM7 && c.encoding != ZQ_SMS_ENCODING_UCS2)
        return ZQ_RSWrongState;
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    bool gsm = c.encoding == ZQ_SMS_ENCODING_GSM7;
    zq_iconv_t cd = zq_iconv_open(gsm ? ZQ_CHARSET_GSM7 : kWideCharset, fromCharset);
    if (!cd)
        return ZQ_RSInvalidCharset;
    size_t written = 0;
    if (gsm) {
        ZQ_SMS_GSM7Encoded &g = c.encoded.gsm7;
        // The body holds one septet per byte; BodyOctets works out the packed size. The free count
        // is the output limit and is never negative, so the cast cannot wrap. Text that does not
        // fit is left unread, and the result is still ZQ_RSNoError.
        Convert(cd, fromCharset, in, inLen, g.data + g.septets,
                static_cast<size_t>(ZQ_SMS_SeptetsFree(sms)), false, inUsed, &written);
        g.septets += static_cast<uint32_t>(written);
    } else {
        ZQ_SMS_UCS2Encoded &u = c.encoded.ucs2;
        // The limit is in bytes and may be odd, such as 139; whole units are written, so 138 are
        // used and written / 2 is exact.
        Convert(cd, fromCharset, in, inLen, reinterpret_cast<char *>(u.data + u.wchars),
                static_cast<size_t>(ZQ_SMS_OctetsFree(sms)), true, inUsed, &written);
        u.wchars += static_cast<uint32_t>(written / 2);
    }
    zq_iconv_close(cd);
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_SMS_TextAdd(ZQ_SMS_Message *sms, const char *charset, uint32_t len, const char *content,
                     uint32_t *added)
{
    size_t used = 0;
    ZQ_RS rs = TextAppend(sms, charset ? charset : "ISO-8859-1", content, len, &used);
    // Added to, not set: a caller can sum several calls, but has to start from zero. The count is
    // in source bytes, not characters.
    if (rs == ZQ_RSNoError && added)
        *added += static_cast<uint32_t>(used);
    return rs;
}

ZQ_RS ZQ_SMS_WTextAdd(ZQ_SMS_Message *sms, uint32_t len, const ZQ_WCHAR *content, uint32_t *added)
{
    ZQ_SMS_Content &c = sms->content;
    if (c.encoding == ZQ_SMS_ENCODING_UCS2) {
        if (!RecordSane(sms))
            return ZQ_RSInvalidParameter;
        uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(ZQ_SMS_CharsFree(sms)));
        memcpy(c.encoded.ucs2.data + c.encoded.ucs2.wchars, content, n * sizeof(uint16_t));
        c.encoded.ucs2.wchars += n;
        if (added)
            *added += n;
        return ZQ_RSNoError;
    }
    if (c.encoding != ZQ_SMS_ENCODING_GSM7)
        return ZQ_RSWrongState;
    size_t used = 0;
    ZQ_RS rs = TextAppend(sms, kWideCharset, reinterpret_cast<const char *>(content),
                          size_t(len) * 2, &used);
    // Turns source bytes back into units. An escaped character adds one unit here but two septets
    // to the body.
    if (rs == ZQ_RSNoError && added)
        *added += static_cast<uint32_t>(used / 2);
    return rs;
}

ZQ_RS ZQ_SMS_TextGet(const ZQ_SMS_Message *sms, const char *charset, uint32_t buffSize, char *buff,
                     uint32_t *buffUsed)
{
    const ZQ_SMS_Content &c = sms->content;
    if (c.encoding != ZQ_SMS_ENCODING_GSM7 && c.encoding != ZQ_SMS_ENCODING_UCS2)
        return ZQ_RSWrongState;
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    // The default differs from the ISO-8859-1 of ZQ_SMS_TextAdd, so characters outside ASCII come
    // back as '?' unless the caller names a charset that has them.
    if (!charset)
        charset = "US-ASCII";
    bool gsm = c.encoding == ZQ_SMS_ENCODING_GSM7;
    const char *from = gsm ? ZQ_CHARSET_GSM7 : kWideCharset;
    zq_iconv_t cd = zq_iconv_open(charset, from);
    if (!cd)
        return ZQ_WChar_ErrToRS(errno);
    // The text gets no terminator, and one longer than the buffer is cut without an error;
    // buffUsed tells the bytes written.
    size_t inUsed = 0, written = 0;
    if (gsm)
        Convert(cd, from, c.encoded.gsm7.data, c.encoded.gsm7.septets, buff, buffSize,
                IsWideName(charset), &inUsed, &written);
    else
        Convert(cd, from, reinterpret_cast<const char *>(c.encoded.ucs2.data),
                size_t(c.encoded.ucs2.wchars) * 2, buff, buffSize, IsWideName(charset), &inUsed,
                &written);
    zq_iconv_close(cd);
    *buffUsed = static_cast<uint32_t>(written);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_WTextGet(const ZQ_SMS_Message *sms, uint32_t buffSize, ZQ_WCHAR *content,
                      uint32_t *buffUsed)
{
    uint32_t bytes = 0;
    // Turns units into bytes without a 32-bit overflow: a count above 0x7FFFFFFF is held at
    // 4294967294, the largest even value.
    uint32_t size = buffSize > UINT32_MAX / 2 ? UINT32_MAX - 1 : buffSize * 2;
    ZQ_RS rs = ZQ_SMS_TextGet(sms, kWideCharset, size, reinterpret_cast<char *>(content), &bytes);
    if (rs == ZQ_RSNoError)
        *buffUsed = bytes / 2;
    return rs;
}

/* ---- 8-bit data ---- */

ZQ_RS ZQ_SMS_DataAdd(ZQ_SMS_Message *sms, uint32_t buffSize, const unsigned char *buff,
                     uint32_t *added)
{
    ZQ_SMS_DataEncoded &d = sms->content.encoded.data;
    if (sms->content.encoding != ZQ_SMS_ENCODING_DATA)
        return ZQ_RSWrongState;
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    // Takes what fits and reports success, so the caller must compare added with buffSize; the
    // user-data functions refuse the whole piece instead.
    uint32_t n = std::min<uint32_t>(buffSize, static_cast<uint32_t>(ZQ_SMS_OctetsFree(sms)));
    if (n)
        memcpy(d.data + d.bytes, buff, n);
    d.bytes += n;
    if (added)
        *added += n;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_DataGet(const ZQ_SMS_Message *sms, uint32_t buffSize, unsigned char *buff,
                     uint32_t *buffUsed)
{
    const ZQ_SMS_DataEncoded &d = sms->content.encoded.data;
    if (sms->content.encoding != ZQ_SMS_ENCODING_DATA)
        return ZQ_RSWrongState;
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    if (buffSize < d.bytes)
        return ZQ_RSBufferOverflow;
    if (d.bytes)
        memcpy(buff, d.data, d.bytes);
    *buffUsed = d.bytes;
    return ZQ_RSNoError;
}

/* ---- User-data header ---- */

ZQ_RS ZQ_SMS_UserDataAdd(ZQ_SMS_Message *sms, uint32_t size, const unsigned char *buff)
{
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    // The octets are appended as they come. They need to form whole elements of id, length and
    // data, since ZQ_SMS_UserDataElemSet walks them that way.
    if (size > static_cast<uint32_t>(ZQ_SMS_OctetsFree(sms)))
        return ZQ_RSBufferOverflow;
    ZQ_SMS_Content &c = sms->content;
    if (size)
        memcpy(c.userData + c.userDataOctets, buff, size);
    c.userDataOctets += size;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_UserDataElemAdd(ZQ_SMS_Message *sms, uint8_t id, uint8_t size,
                             const unsigned char *data)
{
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    // The two extra octets are the id and the length. Nothing here looks for an element with the
    // same id, so a second call adds a second element; ZQ_SMS_UserDataElemSet is the one that
    // replaces.
    if (uint32_t(size) + 2 > static_cast<uint32_t>(ZQ_SMS_OctetsFree(sms)))
        return ZQ_RSBufferOverflow;
    ZQ_SMS_Content &c = sms->content;
    c.userData[c.userDataOctets] = id;
    c.userData[c.userDataOctets + 1] = size;
    if (size)
        memcpy(c.userData + c.userDataOctets + 2, data, size);
    c.userDataOctets += uint32_t(size) + 2;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_UserDataElemSet(ZQ_SMS_Message *sms, uint8_t id, uint8_t size,
                             const unsigned char *data)
{
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    ZQ_SMS_Content &c = sms->content;
    uint32_t pos = 0;
    // Steps from element to element by the stored length: when the first one has 3 data octets,
    // the next id is at 2 + 3 = 5. The first element with the id is used.
    while (pos < c.userDataOctets) {
        if (c.userData[pos] == id) {
            if (pos + 2 > c.userDataOctets || pos + 2 + c.userData[pos + 1] > c.userDataOctets)
                return ZQ_RSMemoryCorrupt;
            // An element is replaced in place, so its size cannot change; the ones behind it would
            // have to move.
            if (c.userData[pos + 1] != size)
                return ZQ_RSWrongState;
            if (size)
                memcpy(c.userData + pos + 2, data, size);
            return ZQ_RSNoError;
        }
        if (pos + 1 >= c.userDataOctets)
            break;
        pos += 2 + c.userData[pos + 1];
    }
    return ZQ_SMS_UserDataElemAdd(sms, id, size, data);
}

ZQ_RS ZQ_SMS_UserDataGet(const ZQ_SMS_Message *sms, uint32_t buffSize, uint32_t *buffUsed,
                         unsigned char *buff)
{
    const ZQ_SMS_Content &c = sms->content;
    if (!RecordSane(sms))
        return ZQ_RSInvalidParameter;
    if (buffSize < c.userDataOctets)
        return ZQ_RSBufferOverflow;
    if (c.userDataOctets)
        memcpy(buff, c.userData, c.userDataOctets);
    *buffUsed = c.userDataOctets;
    return ZQ_RSNoError;
}

/* ---- Trace text ---- */

const char *ZQ_SMS_ToString(const ZQ_SMS_Message *sms)
{
    static char text[512];
    size_t addrLen = strnlen(sms->address, sizeof(sms->address));
    int n = snprintf(text, sizeof(text), "from %.*s: ", static_cast<int>(addrLen), sms->address);
    // Stands when the address prefix leaves no room. Otherwise ZQ_SMS_TextGet sets it, to
    // ZQ_RSWrongState for a data message, which ends in the failure text below.
    ZQ_RS rs = ZQ_RSBufferOverflow;
    if (n > 0 && static_cast<size_t>(n) < sizeof(text) - 1) {
        uint32_t used = 0;
        // One byte is kept for the terminator, which ZQ_SMS_TextGet does not write: after a
        // 20-byte prefix it may fill 491 bytes, and n + used is at most 511.
        rs = ZQ_SMS_TextGet(sms, "US-ASCII", static_cast<uint32_t>(sizeof(text) - n - 1), text + n,
                            &used);
        if (rs == ZQ_RSNoError) {
            text[n + used] = '\0';
            return text;
        }
    }
    snprintf(text, sizeof(text), "<failed to show sms (%s)>", ZQ_RS_ToString(rs));
    return text;
}
