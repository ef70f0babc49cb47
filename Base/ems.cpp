/* EMS markup compiler (see zq_ems.h). */
#include "sms_reference.h"
#include "wap_entities.h"
#include "zq_address.h"
#include "zq_ems.h"

#include <expat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

/* Information element identifiers (3GPP TS 23.040, 9.2.3.24). */
enum : uint8_t {
    kIeConcat = 0x00,
    kIeTextFormat = 0x0A,
    kIePredefSound = 0x0B,
    kIeUserSound = 0x0C,
    kIePredefAnim = 0x0D,
    kIeLargePicture = 0x10,
    kIeSmallPicture = 0x11,
    kIeVarPicture = 0x12,
    // Unlike the pictures, sounds and text formats, this element carries no position octet, so
    // AddressingEnd adds it without going through Element.
    kIeReplyAddress = 0x22,
};

enum Elem {
    kUnknown, kEms, kControl, kAddressing, kFrom, kTo, kBody, kP, kPicture, kSmiley, kAnim,
    kSound, kMelody, kFrame, kBr, kColor, kBold, kItalic, kStrike, kUnder, kLarge, kSmall, kLeft,
    kCenter, kRight
};

// Maps tag names to elements. With empty set, anything but white space inside the element is an
// error; with hasText set, its character data goes into the message. When both are false, plain
// text is dropped unless Content has a handler for the element.
const struct {
    const char *name;
    Elem elem;
    bool empty;
    bool hasText;
} kElements[] = {
    {"ems", kEms, false, false},        {"control", kControl, true, false},
    {"addressing", kAddressing, false, false}, {"from", kFrom, true, false},
    {"to", kTo, true, false},           {"body", kBody, false, false},
    {"p", kP, false, true},             {"picture", kPicture, false, false},
    {"smiley", kSmiley, true, false},   {"anim", kAnim, false, false},
    {"sound", kSound, true, false},     {"melody", kMelody, false, false},
    {"frame", kFrame, false, false},    {"br", kBr, true, false},
    {"color", kColor, false, true},     {"bold", kBold, false, true},
    {"italic", kItalic, false, true},   {"strike", kStrike, false, true},
    {"under", kUnder, false, true},     {"large", kLarge, false, true},
    {"small", kSmall, false, true},     {"left", kLeft, false, true},
    {"center", kCenter, false, true},   {"right", kRight, false, true},
};

// The look of a run of text. Each Frame starts with a copy of its parent's options, so closing a
// tag restores the outer look simply by popping the frame.
struct TextOptions {
    int32_t fg = 0;  /* black */
    int32_t bg = 9;  /* white */
    int32_t align = 1;
    int32_t size = 0;
    uint8_t bold = 0, italic = 0, under = 0, strike = 0;
    // Decides whether TextContent has to send a new format element. A field added to the options
    // must be compared here too, or a change in it alone would not reach the message.
    bool operator==(const TextOptions &o) const
    {
        return fg == o.fg && bg == o.bg && align == o.align && size == o.size && bold == o.bold &&
               italic == o.italic && under == o.under && strike == o.strike;
    }
};

// Size of a frame's content buffer, which holds picture octets, melody text or the encoded reply
// address, depending on the element.
const size_t kContentMax = 132;
/* iMelody head and notes together. */
const size_t kMelodyMax = 114;

// One open element. Expat may hand over character data in several pieces, so everything needed to
// carry on between them, such as the pixel count and the melody length, is kept here.
struct Frame {
    Elem elem = kUnknown;
    TextOptions options;
    bool empty = false;
    bool hasText = false;
    // Whether the last character taken was white space, so that a run of it split over two calls
    // still becomes one space.
    bool hasWhite = false;
    char white = '.', black = 'O';
    int encoding = 0; /* melody: 0 full, 1 partial, 2 minimal */
    uint32_t width = 16, height = 16;
    uint32_t bits = 0; /* pixels so far */
    unsigned char content[kContentMax] = {0};
    size_t contentLen = 0;
};

// State of one compile, passed to every expat handler as user data. The first error is stored in
// rs; after that the handlers only keep the element stack in step.
struct Context {
    XML_Parser parser = nullptr;
    ZQ_ParseErrorFunc error = nullptr;
    void *errorTag = nullptr;
    char address[128] = {0};
    ZQ_SMS_Message *out = nullptr;
    // Index of the message being filled, or -1 until something needs a message. Messages are
    // created on demand, so a document that only sets options yields none.
    int32_t current = -1;
    uint32_t max = 0;
    // The look last announced in a format element, as opposed to the look wanted by the frame on
    // top of the stack.
    TextOptions options;
    std::vector<Frame> stack;
    uint16_t flags = 0;
    int32_t msgClass = 0;
    int32_t encoding = ZQ_SMS_ENCODING_GSM7;
    uint8_t sarSeqNr = 0;
    ZQ_RS rs = ZQ_RSNoError;
    const char *source = nullptr;
    size_t sourceLen = 0;
    std::set<std::string> entities; /* declared general entities */
};

// One buffer shared by all compiles. The text given to the error callback points here and holds
// only until the next Report.
char errorText[256];

// Formats a syntax error and passes it to the callback with the parser's current position, so it
// may be called only while the parser exists. It returns ZQ_RSSyntaxError in every case, which
// lets callers report and return in one statement.
__attribute__((format(printf, 2, 3))) ZQ_RS Report(Context &c, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(errorText, sizeof(errorText), format, args);
    va_end(args);
    // Only the first error reaches the callback, so errors that follow from it are not reported as
    // well.
    if (c.rs == ZQ_RSNoError) {
        if (c.error)
            c.error(c.errorTag, (int)XML_GetCurrentLineNumber(c.parser),
                    (int)XML_GetCurrentColumnNumber(c.parser), errorText);
        c.rs = ZQ_RSSyntaxError;
    }
    return ZQ_RSSyntaxError;
}

// Records a status that has no message text. After a Report the status is already set and this
// changes nothing.
void Fail(Context &c, ZQ_RS rs)
{
    if (c.rs == ZQ_RSNoError)
        c.rs = rs;
}

/* ---- Messages ---- */

ZQ_RS MessageInit(Context &c)
{
    // Starts the message after the current one, with the flags, class, encoding and address in
    // force now. Later changes to them do not touch messages that already exist.
    int32_t k = c.current + 1;
    if ((uint32_t)k >= c.max)
        return ZQ_RSTooMany;
    ZQ_SMS_Message *sms = &c.out[k];
    ZQ_RS rs = ZQ_SMS_Create(sms, 0, c.flags, c.msgClass, c.encoding);
    if (rs == ZQ_RSNoError && c.address[0])
        rs = ZQ_SMS_AddressSet(sms, c.address);
    // With room for more than one message, each gets a concatenation element {reference, total,
    // number}, even if it stays the only one. It has to be added at the start, because the space
    // it takes must be gone before text is filled in.
    if (rs == ZQ_RSNoError && c.max > 1) {
        unsigned char concat[3] = {c.sarSeqNr, (unsigned char)(k + 1), (unsigned char)(k + 1)};
        rs = ZQ_SMS_UserDataElemAdd(sms, kIeConcat, 3, concat);
        // The total grows with each new message, so the earlier ones are rewritten. When the third
        // is created, its own element says 3 of 3 and the first two become 1 of 3 and 2 of 3.
        for (int32_t j = 0; rs == ZQ_RSNoError && j < k; j++) {
            unsigned char earlier[3] = {c.sarSeqNr, (unsigned char)(k + 1),
                                        (unsigned char)(j + 1)};
            rs = ZQ_SMS_UserDataElemSet(&c.out[j], kIeConcat, 3, earlier);
        }
    }
    // Moves on only when the message is complete; after a failure current still names the last
    // good one.
    if (rs == ZQ_RSNoError)
        c.current = k;
    return rs;
}

/* The message that takes n more header octets (chars: characters). */
ZQ_RS MessageFor(Context &c, uint32_t n, bool chars)
{
    if (c.current < 0)
        return MessageInit(c);
    const ZQ_SMS_Message *sms = &c.out[c.current];
    int32_t free = chars ? ZQ_SMS_CharsFree(sms) : ZQ_SMS_OctetsFree(sms);
    return (int32_t)n > free ? MessageInit(c) : ZQ_RSNoError;
}

/* One information element {id, position, data}; never split. */
ZQ_RS Element(Context &c, uint8_t id, size_t size, const unsigned char *data)
{
    // The three octets on top of the data are the identifier, the length and the position. An
    // element that does not fit in the rest of the current message moves to the next one as a
    // whole.
    ZQ_RS rs = MessageFor(c, (uint32_t)(size + 3), false);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_SMS_Message *sms = &c.out[c.current];
    unsigned char body[ZQ_SMS_USERDATA_SIZE];
    if (size + 1 > sizeof(body))
        return ZQ_RSBufferOverflow;
    // Read after MessageFor, since that call may have switched to a new message with another
    // position.
    body[0] = ZQ_SMS_CurrentPos(sms);
    memcpy(body + 1, data, size);
    return ZQ_SMS_UserDataElemAdd(sms, id, (uint8_t)(size + 1), body);
}

// Puts text into the current message and carries the rest over into new ones until all of it is
// placed. MessageFor asks for room for just one character, so a nearly full message is still used
// up first.
ZQ_RS AddText(Context &c, const std::string &text)
{
    ZQ_RS rs = MessageFor(c, 1, true);
    uint32_t done = 0;
    bool fresh = false;
    while (rs == ZQ_RSNoError) {
        uint32_t before = done;
        rs = ZQ_SMS_TextAdd(&c.out[c.current], "UTF-8", (uint32_t)(text.size() - done),
                            text.data() + done, &done);
        if (rs != ZQ_RSNoError || done >= text.size())
            break;
        // A new message that takes nothing would take nothing the next time either, so the loop
        // stops here instead of using up all messages.
        if (fresh && done == before)
            return ZQ_RSBufferOverflow;
        rs = MessageInit(c);
        fresh = true;
    }
    return rs;
}

/* ---- Text ---- */

uint8_t FormatMode(const TextOptions &o)
{
    // Packs the look into one octet: alignment in the low two bits, then size, then one bit for
    // each style. Centred bold text gives 0x01 | 0x10 = 0x11.
    uint8_t mode = o.align >= 1 && o.align <= 3 ? (uint8_t)(o.align - 1) : 3;
    if (o.size == 2)
        mode |= 0x04;
    else if (o.size == 1)
        mode |= 0x08;
    if (o.bold)
        mode |= 0x10;
    if (o.italic)
        mode |= 0x20;
    if (o.under)
        mode |= 0x40;
    if (o.strike)
        mode |= 0x80;
    return mode;
}

bool IsWhite(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// Folds white space, announces a changed look if needed and then adds the text. The order matters,
// because the format element records the position at which the text that follows will start.
ZQ_RS TextContent(Context &c, Frame &f, const char *text, int len)
{
    if (f.empty) {
        for (int i = 0; i < len; i++) {
            if (!IsWhite(text[i]))
                return Report(c, "element must be empty");
        }
        return ZQ_RSNoError;
    }
    // Text directly inside a container such as body is dropped without an error, which lets a
    // document be indented freely between paragraphs.
    if (!f.hasText)
        return ZQ_RSNoError;
    std::string folded;
    for (int i = 0; i < len; i++) {
        if (IsWhite(text[i])) {
            // Skips white space after white space, so "a", two spaces, a line break and "b" come
            // out as "a b".
            if (f.hasWhite)
                continue;
            folded += ' ';
            f.hasWhite = true;
        } else {
            folded += text[i];
            f.hasWhite = false;
        }
    }
    if (folded.empty())
        return ZQ_RSNoError;
    // A format element is sent only when text really follows in a new look; tags that contain no
    // text cost no space.
    if (!(f.options == c.options)) {
        TextOptions defaults;
        bool colours = f.options.fg != defaults.fg || f.options.bg != defaults.bg;
        // The colour octet holds the foreground in the low half and the background in the high
        // half: brightred (10) on white (9) gives 10 + 16 * 9 = 154. It is left out when both
        // colours are the defaults.
        unsigned char format[4] = {0, FormatMode(f.options),
                                   (unsigned char)(f.options.fg + 16 * f.options.bg), 0};
        // Counts the identifier, the length, the position, a zero octet and the mode, plus one for
        // colours when they are sent.
        ZQ_RS rs = MessageFor(c, colours ? 6 : 5, false);
        if (rs == ZQ_RSNoError) {
            ZQ_SMS_Message *sms = &c.out[c.current];
            unsigned char body[4] = {ZQ_SMS_CurrentPos(sms), format[0], format[1], format[2]};
            rs = ZQ_SMS_UserDataElemAdd(sms, kIeTextFormat, colours ? 4 : 3, body);
        }
        if (rs != ZQ_RSNoError)
            return rs;
        // Updated only after the element was added, so the record matches what the message
        // contains.
        c.options = f.options;
    }
    return AddText(c, folded);
}

/* ---- Attributes ---- */

template <size_t N>
bool Choice(const char *value, const char *const (&names)[N], int *index)
{
    // The position in the list is the result, and callers use it directly as a value, so the order
    // of their name lists must not change. Without a match the index is left untouched.
    for (size_t i = 0; i < N; i++) {
        if (strcmp(value, names[i]) == 0) {
            *index = (int)i;
            return true;
        }
    }
    return false;
}

// Accepts a decimal number only if the whole value is used up and lies within the limits, both
// included. A number too large for long is clamped by strtol and then fails the range test.
bool Number(const char *value, long low, long high, long *out)
{
    char *end = nullptr;
    if (!*value)
        return false;
    long n = strtol(value, &end, 10);
    if (*end || n < low || n > high)
        return false;
    *out = n;
    return true;
}

bool Bool(const char *value, bool *out)
{
    if (strcmp(value, "true") == 0)
        *out = true;
    else if (strcmp(value, "false") == 0)
        *out = false;
    else
        return false;
    return true;
}

// Sets the class, encoding and flags for messages created from here on. It therefore has to come
// before the first text or element to affect all of them.
ZQ_RS ProcessControl(Context &c, const char **atts)
{
    static const char *const kClasses[] = {"none", "voice", "fax", "email", "other", "flash"};
    static const struct {
        const char *name;
        uint16_t flag;
    } kFlags[] = {{"discard", ZQ_SMS_FLAG_DISCARD},
                  {"replypath", ZQ_SMS_FLAG_REPLY_PATH},
                  {"rejectdup", ZQ_SMS_FLAG_REJECT_DUPLICATES},
                  {"statusreport", ZQ_SMS_FLAG_STATUS_REPORT},
                  {"messagewaiting", ZQ_SMS_FLAG_INDICATION}};
    for (int i = 0; atts[i]; i += 2) {
        const char *name = atts[i], *value = atts[i + 1];
        int index;
        if (strcmp(name, "class") == 0) {
            if (!Choice(value, kClasses, &index))
                return Report(c, "expected 'none', 'voice', 'fax', 'email' or 'other'");
            c.msgClass = index;
            continue;
        }
        if (strcmp(name, "encoding") == 0) {
            if (strcmp(value, "gsm7") == 0)
                c.encoding = ZQ_SMS_ENCODING_GSM7;
            else if (strcmp(value, "ucs2") == 0)
                c.encoding = ZQ_SMS_ENCODING_UCS2;
            else
                return Report(c, "expected 'gsm7' or 'ucs2'");
            continue;
        }
        bool known = false;
        for (const auto &f : kFlags) {
            if (strcmp(name, f.name) != 0)
                continue;
            bool on;
            if (!Bool(value, &on))
                return Report(c, "expected 'true' or 'false'");
            // An explicit "false" clears the flag, so a later control element can undo an earlier
            // one.
            c.flags = on ? (uint16_t)(c.flags | f.flag) : (uint16_t)(c.flags & ~f.flag);
            known = true;
        }
        if (!known)
            return Report(c, "unknown attribute '%s'", name);
    }
    return ZQ_RSNoError;
}

/* The number attribute of <to> and <from>, normalised. */
ZQ_RS PhoneNumber(Context &c, const char **atts, char (&number)[128])
{
    number[0] = 0;
    for (int i = 0; atts[i]; i += 2) {
        if (strcmp(atts[i], "number") != 0)
            return Report(c, "unknown attribute '%s'", atts[i]);
        int32_t type = 0;
        if (ZQ_Address_Normalize(ZQ_ADDRESS_PHONE, atts[i + 1], &type, sizeof(number), number) !=
            ZQ_RSNoError)
            return Report(c, "invalid phone number");
    }
    // Catches both a missing attribute and a value made only of separators, which the phone
    // normaliser reduces to empty text without an error.
    if (!number[0])
        return Report(c, "invalid phone number");
    return ZQ_RSNoError;
}

// Replaces the address passed to ZQ_SMS_EMSCreate. MessageInit reads it, so messages that already
// exist keep their old one.
ZQ_RS ProcessTo(Context &c, const char **atts)
{
    char number[128];
    ZQ_RS rs = PhoneNumber(c, atts, number);
    if (rs == ZQ_RSNoError)
        memcpy(c.address, number, sizeof(c.address));
    return rs;
}

// Encodes the sender and parks it in the frame of the enclosing addressing element. It is sent
// only at the closing tag, so a to element that follows inside the same block is seen before a
// message is created.
ZQ_RS ProcessFrom(Context &c, const char **atts)
{
    // StartElem has already pushed the frame of this element, so the parent is the one below the
    // top.
    if (c.stack.size() < 2 || c.stack[c.stack.size() - 2].elem != kAddressing)
        return Report(c, "element out of place");
    char number[128];
    ZQ_RS rs = PhoneNumber(c, atts, number);
    if (rs != ZQ_RSNoError)
        return rs;
    Frame &addressing = c.stack[c.stack.size() - 2];
    uint32_t used = 0;
    if (ZQ_SMS_PDUAddressFormat(number, 0, kContentMax, &used, addressing.content) !=
        ZQ_RSNoError)
        return Report(c, "invalid phone number");
    addressing.contentLen = used;
    return ZQ_RSNoError;
}

// Changes only the colours that are named; the other keeps the value inherited from the parent.
// The place in the list is the number that goes into the colour octet.
ZQ_RS ProcessColor(Context &c, Frame &f, const char **atts)
{
    static const char *const kColors[] = {
        "black", "darkgrey", "darkred", "darkyellow", "darkgreen", "darkcyan",
        "darkblue", "darkmagenta", "grey", "white", "brightred", "brightyellow",
        "brightgreen", "brightcyan", "brightblue", "brightmagenta"};
    for (int i = 0; atts[i]; i += 2) {
        int32_t *target = strcmp(atts[i], "foreground") == 0   ? &f.options.fg
                          : strcmp(atts[i], "background") == 0 ? &f.options.bg
                                                               : nullptr;
        if (!target)
            return Report(c, "unknown attribute '%s'", atts[i]);
        int index;
        if (!Choice(atts[i + 1], kColors, &index))
            return Report(c, "not a valid color value '%s'", atts[i + 1]);
        *target = index;
    }
    return ZQ_RSNoError;
}

/* <smiley> and <sound>: a predefined number by its name. */
template <size_t N>
ZQ_RS ProcessPredefined(Context &c, const char **atts, const char *const (&names)[N], uint8_t id)
{
    // Used when no type is given: entry 1 for animations, which is "glad", and entry 0 for sounds,
    // which is "chimeshigh".
    int number = id == kIePredefAnim ? 1 : 0;
    for (int i = 0; atts[i]; i += 2) {
        if (strcmp(atts[i], "type") != 0)
            return Report(c, "unknown attribute '%s'", atts[i]);
        if (!Choice(atts[i + 1], names, &number))
            return Report(c, "not a valid sound type '%s'", atts[i + 1]);
    }
    unsigned char data = (unsigned char)number;
    return Element(c, id, 1, &data);
}

ZQ_RS ProcessPicture(Context &c, Frame &f, const char **atts)
{
    for (int i = 0; atts[i]; i += 2) {
        const char *name = atts[i], *value = atts[i + 1];
        if (strcmp(name, "white") == 0 || strcmp(name, "black") == 0) {
            if (strlen(value) != 1 || IsWhite(value[0]))
                return Report(c, "expected a non-white character");
            (name[0] == 'w' ? f.white : f.black) = value[0];
        } else if (strcmp(name, "width") == 0 || strcmp(name, "height") == 0) {
            long n;
            // Widths are whole octets, so the rows of a picture follow one another without
            // padding.
            if (!Number(value, 8, 64, &n) || n % 8)
                return Report(c, "value must be a multiple of 8 between 8 and 64");
            (name[0] == 'w' ? f.width : f.height) = (uint32_t)n;
        } else {
            return Report(c, "unexpected attribute '%s'", name);
        }
    }
    // Checked after all attributes, as either character can be changed alone: setting white to 'O'
    // clashes with the default for black.
    if (f.white == f.black)
        return Report(c, "expected a non-white character");
    return ZQ_RSNoError;
}

// Turns drawing characters into pixels and skips white space, so line breaks in the drawing have
// no meaning. The pixel count in the frame lets a drawing continue over several calls.
ZQ_RS PictureContent(Context &c, Frame &f, const char *text, int len)
{
    for (int i = 0; i < len; i++) {
        if (IsWhite(text[i]))
            continue;
        if (text[i] != f.white && text[i] != f.black)
            return Report(c, "unexpected character");
        // There are two limits, the stated size and the buffer. A 64 by 16 picture needs 128
        // octets and fits; 64 by 24 would need 192 and is refused while it is being read.
        if (f.bits >= f.width * f.height || f.bits / 8 >= kContentMax)
            return Report(c, "picture content too big");
        // The leftmost pixel is the highest bit, and black sets it: the row ".O.O...." gives 0x40
        // | 0x10 = 0x50.
        if (text[i] == f.black)
            f.content[f.bits / 8] |= (unsigned char)(0x80 >> (f.bits % 8));
        ++f.bits;
    }
    return ZQ_RSNoError;
}

// Sends the finished picture. A drawing with too few pixels is an error, and PictureContent has
// already refused any that are too many.
ZQ_RS PictureEnd(Context &c, Frame &f)
{
    if (f.bits < f.width * f.height)
        return Report(c, "picture data does not match picture size");
    size_t octets = f.width / 8 * f.height;
    // The two square sizes have identifiers of their own, which imply the size, so only the pixels
    // are sent.
    if (f.width == 16 && f.height == 16)
        return Element(c, kIeSmallPicture, octets, f.content);
    if (f.width == 32 && f.height == 32)
        return Element(c, kIeLargePicture, octets, f.content);
    unsigned char data[2 + kContentMax];
    // Other sizes start with the width in octets and the height in pixels: 24 by 16 gives 3 and
    // 16, followed by 48 octets of pixels.
    data[0] = (unsigned char)(f.width / 8);
    data[1] = (unsigned char)f.height;
    memcpy(data + 2, f.content, octets);
    return Element(c, kIeVarPicture, octets + 2, data);
}

// Adds all of the text or none of it; false means the buffer has no room left.
bool MelodyAppend(Frame &f, const char *text, size_t len)
{
    if (f.contentLen + len > kContentMax)
        return false;
    memcpy(f.content + f.contentLen, text, len);
    f.contentLen += len;
    return true;
}

// Reads the attributes and writes the iMelody head into the frame, where MelodyContent adds the
// notes. Values equal to the defaults, natural style, beat 120 and volume 7, are left out to save
// space for notes.
ZQ_RS ProcessMelody(Context &c, Frame &f, const char **atts)
{
    static const char *const kStyles[] = {"natural", "continuous", "staccato"};
    static const char *const kEncodings[] = {"full", "partial", "minimal"};
    int style = 0;
    long beat = 120, volume = 7;
    for (int i = 0; atts[i]; i += 2) {
        const char *name = atts[i], *value = atts[i + 1];
        if (strcmp(name, "style") == 0) {
            if (!Choice(value, kStyles, &style))
                return Report(c, "expected 'natural', 'continuous' or 'staccato'");
        } else if (strcmp(name, "beat") == 0) {
            if (!Number(value, 25, 900, &beat))
                return Report(c, "value must be between 25 and 900");
        } else if (strcmp(name, "volume") == 0) {
            if (!Number(value, 0, 15, &volume))
                return Report(c, "value must be between 0 and 15");
        } else if (strcmp(name, "encoding") == 0) {
            if (!Choice(value, kEncodings, &f.encoding))
                return Report(c, "expected 'full', 'partial' or 'minimal'");
        } else {
            return Report(c, "unknown attribute '%s'", name);
        }
    }
    std::string head;
    if (f.encoding != 2)
        head += "BEGIN:IMELODY\r\n";
    if (f.encoding == 0)
        head += "VERSION:1.2\r\nFORMAT:CLASS1.0\r\n";
    char line[32];
    if (style) {
        snprintf(line, sizeof(line), "STYLE:S%d\r\n", style);
        head += line;
    }
    if (beat != 120) {
        snprintf(line, sizeof(line), "BEAT:%ld\r\n", beat);
        head += line;
    }
    if (volume != 7) {
        snprintf(line, sizeof(line), "VOLUME:V%ld\r\n", volume);
        head += line;
    }
    head += "MELODY:";
    // The result needs no check: the longest head, with full encoding and every optional line, has
    // 84 characters.
    MelodyAppend(f, head.data(), head.size());
    return ZQ_RSNoError;
}

// Adds the notes without white space, so a melody may be broken over lines in the document.
ZQ_RS MelodyContent(Context &c, Frame &f, const char *text, int len)
{
    for (int i = 0; i < len; i++) {
        if (IsWhite(text[i]))
            continue;
        // The limit covers the head too. A full head without optional lines takes 52 characters
        // and leaves 62 for notes, while a minimal one takes 7 and leaves 107.
        if (f.contentLen >= kMelodyMax)
            return Report(c, "melody too long");
        MelodyAppend(f, text + i, 1);
    }
    return ZQ_RSNoError;
}

// Closes the melody and sends it. The 15 characters of the end line always fit, as head and notes
// stop at 114 and the buffer holds 132. Minimal encoding has no begin line and so gets no end
// line.
ZQ_RS MelodyEnd(Context &c, Frame &f)
{
    static const char kEnd[] = "\r\nEND:IMELODY\r\n";
    if (f.encoding != 2)
        MelodyAppend(f, kEnd, sizeof(kEnd) - 1);
    return Element(c, kIeUserSound, f.contentLen, f.content);
}

// Sends the reply address left by ProcessFrom; a block without a from element adds nothing. The
// two extra octets are the identifier and the length.
ZQ_RS AddressingEnd(Context &c, Frame &f)
{
    if (!f.contentLen)
        return ZQ_RSNoError;
    ZQ_RS rs = MessageFor(c, (uint32_t)(f.contentLen + 2), false);
    if (rs != ZQ_RSNoError)
        return rs;
    return ZQ_SMS_UserDataElemAdd(&c.out[c.current], kIeReplyAddress, (uint8_t)f.contentLen,
                                  f.content);
}

/* ---- Handlers ---- */

void XMLCALL StartElem(void *tag, const XML_Char *name, const XML_Char **atts)
{
    Context &c = *static_cast<Context *>(tag);
    Frame frame;
    if (!c.stack.empty()) {
        frame.options = c.stack.back().options;
        // White space after a child element counts again: in "a <bold>b</bold> c" the space before
        // "c" is kept, although the parent's last character was a space too.
        c.stack.back().hasWhite = false;
    }
    // The parser is not stopped after an error, so a frame is still pushed for each start tag.
    // EndElem pops one for each end tag and the two must stay in step.
    if (c.rs != ZQ_RSNoError) {
        c.stack.push_back(frame);
        return;
    }
    // Checked before the attributes are used, so an undeclared entity in a tag is reported as such
    // and not as a bad attribute value.
    std::string unknown = zq_wap::UnknownEntityInTag(c.parser, c.source, c.sourceLen, c.entities);
    if (!unknown.empty()) {
        Report(c, "unknown entity '&%s;'", unknown.c_str());
        c.stack.push_back(frame);
        return;
    }
    for (const auto &e : kElements) {
        if (strcmp(e.name, name) == 0) {
            frame.elem = e.elem;
            frame.empty = e.empty;
            frame.hasText = e.hasText;
        }
    }
    switch (frame.elem) {
    case kBold: frame.options.bold = 1; break;
    case kItalic: frame.options.italic = 1; break;
    case kUnder: frame.options.under = 1; break;
    case kStrike: frame.options.strike = 1; break;
    case kLarge: frame.options.size = 2; break;
    case kSmall: frame.options.size = 1; break;
    case kLeft: frame.options.align = 1; break;
    case kCenter: frame.options.align = 2; break;
    case kRight: frame.options.align = 3; break;
    default: break;
    }
    // The frame goes onto the stack before the element is processed, because ProcessFrom looks for
    // its parent by position. The reference is taken afterwards, since a push can move the frames.
    c.stack.push_back(frame);
    Frame &f = c.stack.back();
    static const char *const kAnimations[] = {
        "ironic", "glad", "sceptic", "sad", "wow", "crying", "winking", "laughing",
        "indifferent", "love", "confused", "tongue", "angry", "glasses", "devil"};
    static const char *const kSounds[] = {"chimeshigh", "chimeslow", "ding", "tada", "notify",
                                          "drum", "claps", "fanfar", "chordhigh", "chordlow"};
    ZQ_RS rs = ZQ_RSNoError;
    switch (f.elem) {
    case kUnknown: rs = Report(c, "unknown element '%s'", name); break;
    case kControl: rs = ProcessControl(c, atts); break;
    case kTo: rs = ProcessTo(c, atts); break;
    case kFrom: rs = ProcessFrom(c, atts); break;
    case kColor: rs = ProcessColor(c, f, atts); break;
    case kPicture: rs = ProcessPicture(c, f, atts); break;
    case kSmiley: rs = ProcessPredefined(c, atts, kAnimations, kIePredefAnim); break;
    case kSound: rs = ProcessPredefined(c, atts, kSounds, kIePredefSound); break;
    case kMelody: rs = ProcessMelody(c, f, atts); break;
    case kBr: rs = AddText(c, "\r\n"); break;
    default: break;
    }
    // Needed for errors that come without a Report, such as running out of messages.
    if (rs != ZQ_RSNoError)
        Fail(c, rs);
}

void XMLCALL EndElem(void *tag, const XML_Char *)
{
    Context &c = *static_cast<Context *>(tag);
    if (c.stack.empty())
        return;
    // Pictures, melodies and reply addresses are sent at their closing tag, when their content is
    // complete. After an error this is skipped, but the frame is still popped.
    if (c.rs == ZQ_RSNoError) {
        Frame &f = c.stack.back();
        ZQ_RS rs = ZQ_RSNoError;
        switch (f.elem) {
        case kPicture: rs = PictureEnd(c, f); break;
        case kMelody: rs = MelodyEnd(c, f); break;
        case kAddressing: rs = AddressingEnd(c, f); break;
        default: break;
        }
        if (rs != ZQ_RSNoError)
            Fail(c, rs);
    }
    c.stack.pop_back();
}

void XMLCALL Content(void *tag, const XML_Char *text, int len)
{
    Context &c = *static_cast<Context *>(tag);
    if (c.rs != ZQ_RSNoError)
        return;
    if (c.stack.empty()) {
        Report(c, "content outside of ems element");
        return;
    }
    Frame &f = c.stack.back();
    ZQ_RS rs;
    // Chooses by the innermost open element. Text directly inside frame and anim is ignored, while
    // the default branch also rejects text in elements that must be empty.
    switch (f.elem) {
    case kPicture: rs = PictureContent(c, f, text, len); break;
    case kMelody: rs = MelodyContent(c, f, text, len); break;
    case kFrame:
    case kAnim: rs = ZQ_RSNoError; break;
    default: rs = TextContent(c, f, text, len); break;
    }
    if (rs != ZQ_RSNoError)
        Fail(c, rs);
}

void XMLCALL EntityDecl(void *tag, const XML_Char *name, int isParameter, const XML_Char *, int,
                        const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *)
{
    // Collects the names that the document declares, so that UnknownEntityInTag can tell them from
    // undeclared ones.
    zq_wap::EntityDeclared(static_cast<Context *>(tag)->entities, name, isParameter);
}

/* A reference in text to an entity nobody declared. */
void XMLCALL SkippedEntity(void *tag, const XML_Char *name, int isParameter)
{
    Context &c = *static_cast<Context *>(tag);
    if (!isParameter)
        Report(c, "unknown entity '&%s;'", name);
}

} // namespace

// Compiles a whole document in one call. It prepares the Context, lets expat drive the handlers
// above and returns the first error they recorded. The caller provides out with room for outMax
// messages, and outUsed tells how many were filled.
extern "C" ZQ_RS ZQ_SMS_EMSCreate(uint32_t inSize, const char *in, const char *address,
                                  uint32_t outMax, ZQ_SMS_Message *out, uint32_t *outUsed,
                                  ZQ_ParseErrorFunc error, void *errorTag)
{
    // Expat takes the length as an int, so larger inputs are refused before the cast below.
    if ((!in && inSize) || !out || !outUsed || inSize > 0x7FFFFFFF)
        return ZQ_RSInvalidParameter;
    *outUsed = 0;
    Context c;
    c.error = error;
    c.errorTag = errorTag;
    c.out = out;
    c.max = outMax;
    c.sarSeqNr = zq_sms::NextReference();
    // Done before the parser is created, so a bad address can return at once with nothing to free.
    if (address && *address) {
        int32_t type = 0;
        ZQ_RS rs = ZQ_Address_Normalize(ZQ_ADDRESS_PHONE, address, &type, sizeof(c.address),
                                        c.address);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    c.parser = XML_ParserCreate("UTF-8");
    if (!c.parser)
        return ZQ_RSOutOfMemory;
    XML_SetUserData(c.parser, &c);
    XML_SetElementHandler(c.parser, StartElem, EndElem);
    XML_SetCharacterDataHandler(c.parser, Content);
    XML_SetEntityDeclHandler(c.parser, EntityDecl);
    XML_SetSkippedEntityHandler(c.parser, SkippedEntity);
    zq_wap::EntitiesUse(c.parser);
    // The source text is kept because UnknownEntityInTag works on the original input, so it must
    // stay unchanged until parsing ends.
    c.source = in;
    c.sourceLen = inSize;
    // Expat's own error is reported only if no handler has failed before. Report asks the parser
    // for the position, so this must happen before the parser is freed.
    if (XML_Parse(c.parser, in, (int)inSize, XML_TRUE) == XML_STATUS_ERROR && c.rs == ZQ_RSNoError)
        Report(c, "%s", XML_ErrorString(XML_GetErrorCode(c.parser)));
    XML_ParserFree(c.parser);
    /* A failed compile leaves no messages to send. */
    *outUsed = c.rs == ZQ_RSNoError ? (uint32_t)(c.current + 1) : 0;
    return c.rs;
}
