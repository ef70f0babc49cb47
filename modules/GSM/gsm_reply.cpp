/* Reading what a GSM phone answers: set-up reply lines and value lists,
 * new-message indications, delivered PDUs and the final reply to a send. */
#include "gsm_reply.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "zq_status.h"
#include "zq_text.h"

namespace {

// Compares ranges directly, so a plain char of negative value is fine here and the locale plays no
// part; isdigit would need a cast to unsigned char first.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* A decimal number at *p (before end); non-digits read as 0. Digits beyond
 * what 32 bits hold are passed over. */
uint32_t readNumber(const char *&p, const char *end)
{
    uint64_t n = 0;
    while (p < end && isDigit(*p)) {
        // Adding stops once n has passed 32 bits, so the 64-bit product cannot wrap, while p still
        // moves on behind the whole number. "99999999999" stops adding at 9999999999 and its last
        // digit is only skipped.
        if (n <= UINT32_MAX)
            n = n * 10 + static_cast<uint64_t>(*p - '0');
        p++;
    }
    // A number too large is clamped, so a caller cannot tell it from a genuine 4294967295;
    // numberOf relies on that and uses the value as its "no number" mark.
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Signs, inner spaces and the empty field all fail, which is how an omitted parameter is told from
// a 0.
bool isNumber(std::string_view f)
{
    if (f.empty())
        return false;
    for (char c : f)
        if (!isDigit(c))
            return false;
    return true;
}

// Looks at the opening quote only. fieldsOf has already removed the spaces before it, so position
// 0 is the place to look.
bool isQuoted(std::string_view f)
{
    return !f.empty() && f[0] == '"';
}

/* The parameters of a result line "<prefix><params>" (the prefix ends with
 * its colon): split at the commas outside quotes, each without the spaces
 * around it; at most kFields (the rest is not read). False when the line
 * does not begin with the prefix. */
constexpr size_t kFields = 8;
// The views point into the line given to fieldsOf and own nothing: they are good only as long as
// that buffer is kept unchanged. Entries from n on are not set by the parse.
struct Fields {
    std::string_view f[kFields];
    size_t n = 0;
};

// "+CMGR: 1,,24" gives "1", "" and "24" with n = 3: an omitted parameter keeps its place, so
// callers can go by position. The quotes stay in the field, which lets isQuoted recognise a text
// value.
bool fieldsOf(const char *line, size_t size, const char *prefix, Fields *out)
{
    const size_t p = strlen(prefix);
    // The size is compared before the bytes, so memcmp does not read behind a line shorter than
    // the prefix.
    if (line == nullptr || size < p || memcmp(line, prefix, p) != 0)
        return false;
    std::string_view rest(line + p, size - p);
    out->n = 0;
    size_t start = 0;
    bool quoted = false;
    // The pass with i equal to the size closes the last field, which has no comma behind it. It
    // also means that a line with nothing behind its prefix yields one empty field, not none.
    for (size_t i = 0; i <= rest.size() && out->n < kFields; i++) {
        if (i < rest.size() && rest[i] == '"')
            quoted = !quoted;
        // A comma inside quotes, as in a time stamp, does not split. The end of the line closes
        // the field even when a quote was left open.
        if (i < rest.size() && (quoted || rest[i] != ','))
            continue;
        std::string_view f = rest.substr(start, i - start);
        while (!f.empty() && f.front() == ' ')
            f.remove_prefix(1);
        while (!f.empty() && f.back() == ' ')
            f.remove_suffix(1);
        out->f[out->n++] = f;
        start = i + 1;
    }
    return true;
}

/* A number of a field, UINT32_MAX when it is none or too large. */
uint32_t numberOf(std::string_view f)
{
    if (!isNumber(f))
        return UINT32_MAX;
    const char *p = f.data();
    return readNumber(p, f.data() + f.size());
}

/* The line at text up to its CR or LF. */
std::string_view lineAt(const char *text)
{
    // strcspn also stops at the NUL, so a last line without a line end is taken as it stands.
    return std::string_view(text, strcspn(text, "\r\n"));
}

struct ErrorRow {
    int32_t code;
    const char *text;
};

/* The +CMS ERROR codes: the network and transfer-layer causes (1-213) and
 * the phone's own errors (300-340, 500). */
const ErrorRow kErrors[] = {
    {1, "Unassigned number"},
    {8, "Operator determined barring"},
    {10, "Call barred"},
    {17, "Network Failure"},
    {21, "Short message rejected"},
    {22, "Network Congestion"},
    {27, "Destination out of service"},
    {28, "Unidentified subscriber"},
    {29, "Facility rejected"},
    {30, "Unknown subscriber"},
    {38, "Network out of order"},
    {41, "Temporary failure"},
    {42, "Congestion"},
    {47, "Resources unavailable, unspecified"},
    {50, "Requested facility not subscribed"},
    {69, "Requested facility not implemented"},
    {81, "Invalid short message tranfer reference value"},
    {95, "Invalid message, unspecified"},
    {96, "Invalid mandatory information"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message not compatible with protocol state"},
    {99, "Information element non-existent or not implemented"},
    {111, "Protocol error, unspecified"},
    {127, "Interworking, unspecified"},
    {128, "Telematic interworking not supported"},
    {129, "Short message type 0 not supported"},
    {130, "Cannot replace short message"},
    {143, "Unspecified TP-PID error"},
    {144, "Data coding scheme (alphabet) not supported"},
    {145, "Message class not supported"},
    {159, "Unspecified TP-DCS error"},
    {160, "Command cannot be actioned"},
    {161, "Command unsupported"},
    {175, "Unspecified TP-Command error"},
    {176, "TPDU not supported"},
    {192, "Short message center busy"},
    {193, "No short message center subscription"},
    {194, "Short message center failure"},
    {195, "Invalid short message entity address"},
    {196, "Destination short message entity barred"},
    {197, "Short message rejected (duplicate)"},
    {198, "Full validity format not supported"},
    {199, "Validity format not supported"},
    {208, "SMS storage full"},
    {209, "No SMS storage capability"},
    {210, "Error in mobile station"},
    {211, "Memory capacity exceeded"},
    {212, "SIM appliction toolkit busy"},
    {213, "SIM download error"},
    {300, "Mobile entity failure"},
    {301, "Short message service of mobile entity reserved"},
    {302, "Operation not allowed"},
    {303, "Operation not supported"},
    {304, "Invalid PDU mode parameter"},
    {305, "Invalid text mode parameter"},
    {310, "SIM not inserted"},
    {311, "SIM PIN required"},
    {312, "PH-SIM PIN required"},
    {313, "SIM failure"},
    {314, "SIM busy"},
    {315, "SIM wrong"},
    {316, "SIM PUK required"},
    {317, "SIM PIN2 required"},
    {318, "SIM PUK2 required"},
    {320, "Memory failure"},
    {321, "Invalid memory index"},
    {322, "Memory full"},
    {330, "SMSC address unknown"},
    {331, "No network service"},
    {332, "Network timeout"},
    {340, "No +CNMA acknowledgement expected"},
    {500, "Unknown or unspecified error"},
};

}  // namespace

ZQ_RS ZQ_GSM_ReplyLine(const char *reply, size_t *cursor, const char *prefix, char *line, size_t lineSize)
{
    // Demanding the full ZQ_GSM_LINE_MAX here is what lets the length check below stand for the
    // size of line, terminator included.
    if (reply == nullptr || cursor == nullptr || line == nullptr || lineSize < ZQ_GSM_LINE_MAX)
        return ZQ_RSInvalidParameter;
    const char *p = reply + *cursor;
    while (*p == '\r' || *p == '\n')
        p++;
    if (*p == '\0')
        return ZQ_RSDeviceError;
    size_t n = strcspn(p, "\r\n");
    // The cursor has not moved yet, so after this status, or when nothing is left, a further call
    // meets the same text again.
    if (n >= ZQ_GSM_LINE_MAX)
        return ZQ_RSBufferOverflow;
    memcpy(line, p, n);
    line[n] = '\0';
    *cursor = static_cast<size_t>(p + n - reply);
    // By now the line is copied and the cursor is behind it: on a wrong prefix the caller can
    // still look at the line, and the next call goes on with the one after.
    if (prefix != nullptr && strncmp(line, prefix, strlen(prefix)) != 0)
        return ZQ_RSDeviceError;
    return ZQ_RSNoError;
}

// The order of prefs decides, not the order of the list. For "(0-2,4)" and the preferences 3, 2
// the ranges are 0-2 and 4-4; 3 lies in neither, 2 lies in the first, so *value becomes 2. The
// cursor moves on even when nothing matches, so the next list can still be read.
ZQ_RS ZQ_GSM_ResponseCheck(const char **cursor, uint32_t *value, const uint32_t *prefs, size_t count)
{
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return ZQ_RSInvalidPDU;
    const char *open = strchr(*cursor, '(');
    const char *close = open != nullptr ? strchr(open, ')') : nullptr;
    if (close == nullptr)
        return ZQ_RSInvalidPDU;
    *cursor = close[1] != '\0' ? close + 1 : nullptr;

    uint32_t lower[ZQ_GSM_LIST_ENTRIES], upper[ZQ_GSM_LIST_ENTRIES];
    size_t entries = 0;
    const char *p = open + 1;
    while (p < close && entries < ZQ_GSM_LIST_ENTRIES) {
        lower[entries] = readNumber(p, close);
        // A single value is kept as a range of one, so that the search below needs only one test.
        upper[entries] = lower[entries];
        if (p < close && *p == '-') {
            p++;
            upper[entries] = readNumber(p, close);
        }
        entries++;
        // Stepping on unconditionally also guarantees that the loop ends when a character is not a
        // digit. Behind the last entry it takes p one past the bracket, which the loop condition
        // allows for.
        p++; /* the separator */
    }
    for (size_t i = 0; i < count; i++)
        for (size_t e = 0; e < entries; e++)
            if (prefs[i] >= lower[e] && prefs[i] <= upper[e]) {
                *value = prefs[i];
                return ZQ_RSNoError;
            }
    return ZQ_RSNotFound;
}

// Works on a view of size bytes, so the line needs no terminator. The outputs are written only
// after every check has passed; a result of 0 leaves them as they were, and the direct kinds leave
// storage and index alone.
int ZQ_GSM_IndicationParse(const char *line, size_t size, int *type, char *storage, uint32_t *index)
{
    /* The stored kinds first: "+CMT" begins "+CMTI" too. */
    static const struct {
        const char *prefix;
        int kind;
    } kPrefixes[] = {{"+CMTI:", ZQ_GSM_MSG_CMTI}, {"+CBMI:", ZQ_GSM_MSG_CBMI}, {"+CDSI:", ZQ_GSM_MSG_CDSI},
                     {"+CMT:", ZQ_GSM_MSG_CMT},   {"+CBM:", ZQ_GSM_MSG_CBM},   {"+CDS:", ZQ_GSM_MSG_CDS}};
    if (line == nullptr)
        return 0;
    std::string_view text(line, size);
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    int kind = -1;
    for (const auto &p : kPrefixes)
        if (text.compare(0, strlen(p.prefix), p.prefix) == 0) {
            kind = p.kind;
            text.remove_prefix(strlen(p.prefix));
            break;
        }
    if (kind < 0)
        return 0;
    const size_t content = text.find_first_not_of(" ");
    if (content == std::string_view::npos || text[content] == '\r' || text[content] == '\n')
        return 0;
    // The stored kinds are the odd values of the ZQ_GSM_MSG_ enum (1, 3, 5), so this test depends
    // on that numbering.
    if (kind % 2 == 1) {
        size_t quote = text.find('"');
        // Besides a missing quote this refuses a line too short for the two characters copied from
        // behind it.
        if (quote == std::string_view::npos || quote + 2 >= text.size())
            return 0;
        size_t comma = text.find(',', quote + 1);
        // Without a comma the npos is passed on, so the one test below covers a missing comma, a
        // missing index and one that is not a number.
        size_t at = comma == std::string_view::npos ? comma : text.find_first_not_of(" ", comma + 1);
        if (at == std::string_view::npos || !isDigit(text[at]))
            return 0;
        uint64_t n = 0;
        for (; at < text.size() && isDigit(text[at]); at++) {
            n = n * 10 + static_cast<uint64_t>(text[at] - '0');
            // Checked at each digit, so n cannot wrap. An index too large is refused here, not
            // clamped as in readNumber, because a clamped one would name a different message.
            if (n > UINT32_MAX)
                return 0;
        }
        storage[0] = text[quote + 1];
        storage[1] = text[quote + 2];
        storage[2] = '\0';
        *index = static_cast<uint32_t>(n);
    }
    *type = kind;
    return 1;
}

ZQ_RS ZQ_GSM_DeliverDecode(const char *hex, ZQ_SMS_Message *sms)
{
    uint8_t pdu[ZQ_GSM_PDU_MAX + 1];
    uint32_t used = 0;
    ZQ_RS rs = ZQ_Hex_Buffer(hex, sizeof pdu, &used, pdu);
    if (rs != ZQ_RSNoError)
        return rs;
    char smsc[ZQ_SMS_ADDRESS_SIZE];
    uint32_t head = 0;
    // The address is parsed only for head, the offset at which the TPDU starts; its text is not
    // used further.
    rs = ZQ_SMS_PDUAddressParse(sizeof smsc, smsc, 1, used, &head, pdu);
    if (rs != ZQ_RSNoError)
        return rs;
    // Must come before the subtraction below: both are unsigned, and a head beyond used would wrap
    // to a huge length.
    if (head > used)
        return ZQ_RSInvalidPDU;
    return ZQ_SMS_PDUDeliverParse(sms, used - head, pdu + head);
}

const char *ZQ_GSM_RetrievePdu(const char *reply)
{
    const char *at = strstr(reply, "+CMGR:");
    if (at == nullptr)
        return nullptr;
    bool unit = false; /* the line is the unit of the indication before */
    for (const char *line = at + strcspn(at, "\r\n");;) {
        // Line ends are skipped in any number, so an empty line never counts as the unit of an
        // indication; a length of 0 after this can only be the end of the reply.
        line += strspn(line, "\r\n");
        const size_t n = strcspn(line, "\r\n");
        if (n == 0)
            return nullptr;
        std::string_view text(line, n);
        const bool hex = std::all_of(text.begin(), text.end(),
                                     [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
        // The line need not have its line end yet, so a PDU still arriving can be returned;
        // ZQ_GSM_RetrieveWhole compares its length.
        if (!unit && hex && n % 2 == 0)
            return line;
        /* A delivery, report or broadcast the phone wrote meanwhile has its
         * unit on the next line; any other line is none of the answer's. */
        unit = !unit && (text.compare(0, 5, "+CMT:") == 0 || text.compare(0, 5, "+CDS:") == 0 ||
                         text.compare(0, 5, "+CBM:") == 0);
        line += n;
    }
}

bool ZQ_GSM_RetrieveWhole(const char *reply)
{
    const char *pdu = ZQ_GSM_RetrievePdu(reply);
    const char *at = pdu != nullptr ? strstr(reply, "+CMGR:") : nullptr;
    Fields f;
    // Exactly three fields are needed, since the length is taken from the third; a text-form
    // answer with more fields ends here.
    if (at == nullptr || !fieldsOf(at, lineAt(at).size(), "+CMGR:", &f) || f.n != 3)
        return false;
    const uint32_t length = numberOf(f.f[2]);
    const size_t digits = lineAt(pdu).size();
    if (length == UINT32_MAX || digits < 2)
        return false;
    // Valid for hexadecimal digits only, which ZQ_GSM_RetrievePdu has already ensured for the
    // whole line.
    auto nibble = [](char c) -> size_t {
        return static_cast<size_t>(isDigit(c) ? c - '0' : (toupper(static_cast<unsigned char>(c)) - 'A' + 10));
    };
    const size_t sca = nibble(pdu[0]) * 16 + nibble(pdu[1]);
    // The first octet counts those behind it, hence the 1, and <length> leaves the service-centre
    // field out. With "07" in front and a length of 24 the line must have 2 * (1 + 7 + 24) = 64
    // digits.
    return digits == 2 * (1 + sca + length);
}

ZQ_RS ZQ_GSM_RetrieveDecode(const char *reply, ZQ_SMS_Message *sms)
{
    const char *pdu = ZQ_GSM_RetrievePdu(reply);
    if (pdu == nullptr)
        return ZQ_RSInvalidPDU;
    return ZQ_GSM_DeliverDecode(pdu, sms);
}

// An empty or otherwise unreadable first field also gives 0. *stat is written only when the result
// is 1.
int ZQ_GSM_RetrieveStat(const char *reply, uint32_t *stat)
{
    const char *at = reply != nullptr ? strstr(reply, "+CMGR:") : nullptr;
    Fields f;
    if (at == nullptr || !fieldsOf(at, lineAt(at).size(), "+CMGR:", &f) || f.n == 0)
        return 0;
    if (isQuoted(f.f[0]))
        return -1;
    if (!isNumber(f.f[0]))
        return 0;
    *stat = numberOf(f.f[0]);
    return 1;
}

size_t ZQ_GSM_PduHex(const char *text, char *out, size_t size)
{
    size_t n = 0;
    if (size == 0)
        return 0;
    // One place is kept for the terminator. A null text gives an empty string, and the NUL of a
    // text ends the copy because it is no hexadecimal digit.
    while (text != nullptr && n + 1 < size && isxdigit(static_cast<unsigned char>(text[n]))) {
        out[n] = text[n];
        n++;
    }
    out[n] = '\0';
    return n;
}

// The number of fields tells the forms apart: "+CMT: ,24" gives "" and "24", hence 1, while a
// sender, a name and a time stamp give three, hence -1. A line with nothing behind the colon
// counts as no delivery.
int ZQ_GSM_DirectHeader(const char *line, size_t size)
{
    Fields f;
    if (!fieldsOf(line, size, "+CMT:", &f) || f.n == 0 || (f.n == 1 && f.f[0].empty()))
        return 0;
    /* PDU mode: [<alpha>],<length>; text mode: <oa>,[<alpha>],<scts>... */
    return f.n == 2 && isNumber(f.f[1]) ? 1 : -1;
}

const char *ZQ_GSM_DirectPdu(const char *text, const char **next, int *form)
{
    for (const char *line = text; line != nullptr && *line != '\0';) {
        const char *end = line + strcspn(line, "\r\n");
        const int header = ZQ_GSM_DirectHeader(line, static_cast<size_t>(end - line));
        if (header != 0) {
            const char *pdu = end + strspn(end, "\r\n");
            const char *pduEnd = pdu + strcspn(pdu, "\r\n");
            // A line without its line end may still grow, so it is not handed out; *next and *form
            // stay untouched then.
            if (*pdu == '\0' || *pduEnd == '\0')
                return nullptr;
            *next = pduEnd;
            *form = header;
            return pdu;
        }
        line = end + strspn(end, "\r\n");
    }
    return nullptr;
}

// Walks the text by the same rule as ZQ_GSM_DirectPdu: a delivery is whole once the line behind
// its header has a line end. The send reply is judged only up to the pointer returned here, and
// what starts there is kept for the next read.
const char *ZQ_GSM_DirectOpen(const char *text)
{
    const char *line = text + strspn(text, "\r\n");
    while (*line != '\0') {
        const char *end = line + strcspn(line, "\r\n");
        if (*end == '\0')
            return line; /* a line begun (a +CMT line, maybe): read whole */
        if (ZQ_GSM_DirectHeader(line, static_cast<size_t>(end - line)) != 0) {
            const char *pdu = end + strspn(end, "\r\n");
            // Returns the header, not the PDU line, so that the two stay together when the caller
            // keeps the rest of its buffer.
            if (*pdu == '\0' || pdu[strcspn(pdu, "\r\n")] == '\0')
                return line;
            /* Whole: another may follow. */
            end = pdu + strcspn(pdu, "\r\n");
        }
        line = end + strspn(end, "\r\n");
    }
    return nullptr;
}

int ZQ_GSM_ListEntry(const char *line, size_t size, uint32_t *index, uint32_t *stat)
{
    Fields f;
    if (!fieldsOf(line, size, "+CMGL:", &f) || f.n < 2)
        return 0;
    const uint32_t value = numberOf(f.f[0]);
    // UINT32_MAX is the mark for "no number", so an index of that value is refused as well.
    if (value == UINT32_MAX)
        return 0;
    if (isQuoted(f.f[1])) {
        *index = value;
        return -1;
    }
    const uint32_t status = numberOf(f.f[1]);
    // Both numbers are checked before either is stored, so a line that gives 0 changes no output.
    if (status == UINT32_MAX)
        return 0;
    *index = value;
    *stat = status;
    return 1;
}

ZQ_RS ZQ_GSM_StorageParse(const char *reply, char *storage, uint32_t *used, uint32_t *total)
{
    const char *at = reply != nullptr ? strstr(reply, "+CPMS:") : nullptr;
    if (at == nullptr)
        return ZQ_RSInvalidPDU;
    const char *p = at + 6;
    const char *end = p + strcspn(p, "\r\n");
    // The zeroed names matter: a memory given without one ends up as an empty storage string.
    struct Memory {
        char name[3];
        uint32_t use[2];
        int numbers;
    } found[3] = {};
    int count = 0; /* memories begun */
    while (p < end) {
        while (p < end && (*p == ' ' || *p == ','))
            p++;
        if (p >= end)
            break;
        if (*p == '"') {
            if (count == 3)
                break;
            // The search is limited to the line, so a missing closing quote is not made good by
            // one in a later line.
            const char *close = static_cast<const char *>(memchr(p + 1, '"', static_cast<size_t>(end - p - 1)));
            if (close == nullptr)
                return ZQ_RSInvalidPDU;
            Memory &m = found[count++];
            // A name of another length is left empty, but its numbers still count.
            if (close - p - 1 == 2) {
                m.name[0] = p[1];
                m.name[1] = p[2];
            }
            p = close + 1;
        } else if (isDigit(*p)) {
            // A number opens a new memory when none is begun or the last one has its pair. So
            // "3,30,3,30,3,30" becomes three memories, whereas in "SM",3,30 the numbers join the
            // name before them. This also keeps numbers below 2 when use is written.
            if (count == 0 || found[count - 1].numbers == 2) {
                if (count == 3)
                    break;
                count++;
            }
            Memory &m = found[count - 1];
            m.use[m.numbers++] = readNumber(p, end);
        } else {
            return ZQ_RSInvalidPDU;
        }
    }
    // The third memory wins if its pair is complete, otherwise the first complete one: three pairs
    // pick index 2, a lone "3,30" picks index 0. A memory with a single number is passed over.
    int pick = -1;
    for (int i = 0; i < count; i++)
        if (found[i].numbers == 2)
            pick = i == 2 || pick < 0 ? i : pick;
    if (pick < 0)
        return ZQ_RSInvalidPDU;
    memcpy(storage, found[pick].name, 2);
    storage[2] = '\0';
    *used = found[pick].use[0];
    *total = found[pick].use[1];
    return ZQ_RSNoError;
}

int ZQ_GSM_SendReplyComplete(const char *text, size_t size)
{
    std::string_view t(text, size);
    // The size test comes first because size - 2 would wrap. Waiting for the closing line end
    // keeps an error code from being judged while its digits are still arriving; "\r\n+CMGS:
    // 5\r\n" alone is not final either, as the OK is still to come.
    if (size < 2 || t.compare(size - 2, 2, "\r\n") != 0)
        return 0;
    return contains(t, "\r\nOK\r\n") || (size >= 9 && contains(t, "\r\nERROR\r\n")) ||
           (size >= 16 && contains(t, "\r\n+CMS ERROR: "));
}

// "+CMGS: " decides before any error is looked for. A bare ERROR leaves *code at -1, and the send
// path raises its incident only for codes from 0 up.
ZQ_RS ZQ_GSM_SendReplyJudge(const char *text, size_t size, int32_t *code)
{
    std::string_view t(text, size);
    *code = -1;
    if (contains(t, "\r\n+CMGS: "))
        return ZQ_RSNoError;
    size_t at = t.find("\r\n+CMS ERROR: ");
    if (at != std::string_view::npos) {
        // 14 is the length of the text searched for, so p stands on the first digit. A reason
        // given in words reads as code 0.
        const char *p = text + at + 14;
        *code = static_cast<int32_t>(readNumber(p, text + size) & 0xFFFFu);
    }
    return ZQ_RSDeviceError;
}

// The texts are string literals, so the caller must not free them. The -1 of a reply without a
// code is in no row and gets the general text.
const char *ZQ_GSM_ErrorText(int32_t code)
{
    for (const ErrorRow &r : kErrors)
        if (r.code == code)
            return r.text;
    return "Unknown error code";
}
