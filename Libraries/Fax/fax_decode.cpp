/* Modified-Huffman line decoding (ITU-T T.4, one-dimensional): the white
 * and black terminating codes (runs 0-63), make-up codes (64-1728), the
 * extended make-up codes both colours share (1792-2560) and EOL. Bits are
 * taken from bit 0 of each byte first, the SFF order. */
#include <cstring>

#include "fax_internal.h"
#include "zq_status.h"

namespace {

// One code word as text, its first transmitted bit leftmost, with the run length in pixels it
// stands for. Fill turns these into lookup entries, so the order of rows in the lists below does
// not matter.
struct Code {
    const char *bits;
    int run; // -1 for EOL
};

const Code kWhite[] = {
    {"00110101", 0},      {"000111", 1},        {"0111", 2},          {"1000", 3},          {"1011", 4},
    {"1100", 5},          {"1110", 6},          {"1111", 7},          {"10011", 8},         {"10100", 9},
    {"00111", 10},        {"01000", 11},        {"001000", 12},       {"000011", 13},       {"110100", 14},
    {"110101", 15},       {"101010", 16},       {"101011", 17},       {"0100111", 18},      {"0001100", 19},
    {"0001000", 20},      {"0010111", 21},      {"0000011", 22},      {"0000100", 23},      {"0101000", 24},
    {"0101011", 25},      {"0010011", 26},      {"0100100", 27},      {"0011000", 28},      {"00000010", 29},
    {"00000011", 30},     {"00011010", 31},     {"00011011", 32},     {"00010010", 33},     {"00010011", 34},
    {"00010100", 35},     {"00010101", 36},     {"00010110", 37},     {"00010111", 38},     {"00101000", 39},
    {"00101001", 40},     {"00101010", 41},     {"00101011", 42},     {"00101100", 43},     {"00101101", 44},
    {"00000100", 45},     {"00000101", 46},     {"00001010", 47},     {"00001011", 48},     {"01010010", 49},
    {"01010011", 50},     {"01010100", 51},     {"01010101", 52},     {"00100100", 53},     {"00100101", 54},
    {"01011000", 55},     {"01011001", 56},     {"01011010", 57},     {"01011011", 58},     {"01001010", 59},
    {"01001011", 60},     {"00110010", 61},     {"00110011", 62},     {"00110100", 63},     {"11011", 64},
    {"10010", 128},       {"010111", 192},      {"0110111", 256},     {"00110110", 320},    {"00110111", 384},
    {"01100100", 448},    {"01100101", 512},    {"01101000", 576},    {"01100111", 640},    {"011001100", 704},
    {"011001101", 768},   {"011010010", 832},   {"011010011", 896},   {"011010100", 960},   {"011010101", 1024},
    {"011010110", 1088},  {"011010111", 1152},  {"011011000", 1216},  {"011011001", 1280},  {"011011010", 1344},
    {"011011011", 1408},  {"010011000", 1472},  {"010011001", 1536},  {"010011010", 1600},  {"011000", 1664},
    {"010011011", 1728},
};

const Code kBlack[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},            {"011", 4},
    {"0011", 5},          {"0010", 6},          {"00011", 7},         {"000101", 8},        {"000100", 9},
    {"0000100", 10},      {"0000101", 11},      {"0000111", 12},      {"00000100", 13},     {"00000111", 14},
    {"000011000", 15},    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},  {"00000010111", 24},
    {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27}, {"000011001100", 28}, {"000011001101", 29},
    {"000001101000", 30}, {"000001101001", 31}, {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34},
    {"000011010011", 35}, {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43}, {"000001010100", 44},
    {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47}, {"000001100100", 48}, {"000001100101", 49},
    {"000001010010", 50}, {"000001010011", 51}, {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54},
    {"000000100111", 55}, {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63}, {"0000001111", 64},
    {"000011001000", 128},  {"000011001001", 192},  {"000001011011", 256},  {"000000110011", 320},
    {"000000110100", 384},  {"000000110101", 448},  {"0000001101100", 512}, {"0000001101101", 576},
    {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768}, {"0000001001101", 832},
    {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024}, {"0000001110101", 1088},
    {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344},
    {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536}, {"0000001011011", 1600},
    {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Shared by both colours.
const Code kCommon[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560}, {"000000000001", -1},
};

// Must be at least the length of the longest code, such as the 13-bit black make-up codes. It also
// sizes the lookup tables, 8192 entries each.
const int kPeek = 13; // the longest code
const int kEol = -1;

// One entry per value of the next 13 bits (stream order, first bit
// highest): the code they start with. length 0: no code.
struct Entry {
    // Signed, since it holds -1 for EOL as well as runs up to 2560.
    int16_t run;
    uint8_t length;
};

struct Tables {
    Entry white[1 << kPeek];
    Entry black[1 << kPeek];
    uint8_t reversed[256];
};

// Writes each code to every table slot whose leading bits equal it, so one lookup finds the code
// whatever bits follow. White "0111" (run 2) has value 7 and length 4: first is 7 << 9 = 3584, and
// the 512 slots 3584 to 4095 get it. No code is the beginning of another in the same table, so
// slots are not overwritten.
template <size_t N>
void Fill(Entry (&table)[1 << kPeek], const Code (&codes)[N])
{
    for (const Code &c : codes) {
        const int len = static_cast<int>(strlen(c.bits));
        int value = 0;
        for (int i = 0; i < len; i++)
            value = (value << 1) | (c.bits[i] - '0');
        const int first = value << (kPeek - len);
        for (int i = 0; i < (1 << (kPeek - len)); i++)
            table[first + i] = Entry{static_cast<int16_t>(c.run), static_cast<uint8_t>(len)};
    }
}

// Builds the tables on the first call and returns the same ones afterwards. The initialization of
// a function-local static runs once, even when several threads arrive together.
const Tables &GetTables()
{
    static const Tables *tables = [] {
        // Static storage keeps the tables alive after the lambda returns; zeroed entries have
        // length 0, which marks bit patterns without a code.
        static Tables t{};
        Fill(t.white, kWhite);
        Fill(t.white, kCommon);
        Fill(t.black, kBlack);
        Fill(t.black, kCommon);
        for (int b = 0; b < 256; b++) {
            int r = 0;
            // Mirrors the byte: 0x06 becomes 0x60. The reader can then treat the first bit in
            // stream order as the highest.
            for (int i = 0; i < 8; i++)
                r |= ((b >> i) & 1) << (7 - i);
            t.reversed[b] = static_cast<uint8_t>(r);
        }
        return &t;
    }();
    return *tables;
}

// The coded bits of a record, first bit highest, through a window of at
// least 13 bits while they last.
class BitReader {
public:
    // Keeps pointers only, so the record and the reversal table must outlive the reader.
    BitReader(const uint8_t *data, uint32_t size, const uint8_t *reversed)
        : data_(data), size_(size), reversed_(reversed)
    {
    }
    // Counts in 64 bits so that multiplying a large byte count by 8 cannot overflow.
    uint64_t Left() const { return held_ + static_cast<uint64_t>(size_ - next_) * 8; }
    // The next 13 bits, 0 bits past the end.
    uint32_t Peek()
    {
        // Loads whole bytes until 13 bits are held. At most 12 are held before a load, so held_
        // never exceeds 20 here.
        while (held_ < kPeek && next_ < size_) {
            acc_ = (acc_ << 8) | reversed_[data_[next_++]];
            held_ += 8;
        }
        const uint32_t mask = (1u << kPeek) - 1;
        if (held_ >= kPeek)
            return static_cast<uint32_t>(acc_ >> (held_ - kPeek)) & mask;
        // Near the end the remaining bits move to the top of the window: with 5 left they shift up
        // by 8 and zeros fill in below. Callers must compare a code's length with Left() to tell
        // real bits from these zeros.
        return static_cast<uint32_t>(acc_ << (kPeek - held_)) & mask;
    }
    // Consumes bits of the window (at most what Peek loaded).
    void Skip(int bits) { held_ -= bits; }
    // Whether every bit left is 0.
    bool RestZero() const
    {
        // Only the low held_ bits of acc_ are unread; consumed bits may remain above them and are
        // masked off. The bytes not yet loaded need no reversal to be tested for zero.
        if (acc_ & ((uint64_t{1} << held_) - 1))
            return false;
        for (uint32_t i = next_; i < size_; i++)
            if (data_[i])
                return false;
        return true;
    }

private:
    const uint8_t *data_;
    uint32_t size_;
    const uint8_t *reversed_;
    uint64_t acc_ = 0;
    int held_ = 0;
    uint32_t next_ = 0;
};

// The colour expected next, and whether a make-up code has already been taken (the Term states),
// in which case only a terminating code of that colour may follow.
enum State { kWhiteRun = 1, kWhiteTerm = 2, kBlackRun = 3, kBlackTerm = 4 };

} // namespace

// If ZQ_FAX_PIXELS_MAX grew without more initializers here, the added elements would be 0, which
// is black.
const uint8_t ZQ_Fax_WhiteLine[ZQ_FAX_PIXELS_MAX] = {
#define ZQ_W8 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
#define ZQ_W64 ZQ_W8, ZQ_W8, ZQ_W8, ZQ_W8, ZQ_W8, ZQ_W8, ZQ_W8, ZQ_W8
    // 2432 = 38 x 64
    ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64,
    ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64,
    ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64, ZQ_W64,
#undef ZQ_W64
#undef ZQ_W8
};

// Decodes one record into parser->pixels, one byte per pixel, 0xFF white and 0x00 black, and hands
// the line to the line handler. A format error returns before the handler runs and leaves the line
// partly painted. horizontalPixels must already fit the pixel buffer.
ZQ_RS ZQ_Fax_DecodeLine(ZQ_Fax_Parser *parser, uint32_t encodedSize, const uint8_t *encoded)
{
    const Tables &t = GetTables();
    const uint32_t width = parser->horizontalPixels;
    uint8_t *pixels = parser->pixels;
    // Starting all white means that white runs only advance pos, and a line whose codes stop
    // early, or an empty record, is white to the right edge.
    memset(pixels, 0xFF, width);
    BitReader in(encoded, encodedSize, t.reversed);
    uint32_t pos = 0;
    State state = kWhiteRun;
    while (in.Left()) {
        const uint32_t peek = in.Peek();
        if (peek == 0) {
            // Padding at the end, or fill bits before an EOL: 0 bits up to
            // the EOL's 1.
            if (in.RestZero())
                break;
            // RestZero was false, so a 1 bit lies ahead and this loop ends. Peek refills the
            // window as single bits are dropped.
            while (in.Peek() >> (kPeek - 1) == 0)
                in.Skip(1);
            in.Skip(1);
            continue;
        }
        const bool white = state == kWhiteRun || state == kWhiteTerm;
        const Entry e = white ? t.white[peek] : t.black[peek];
        // A match longer than the bits left was completed by the zeros Peek added, so it is not a
        // code. With only 00000001 left, peek is 32 and finds the 11-bit code for 1792; 32 >> 5 is
        // 1, so the line ends instead.
        if (e.length == 0 || e.length > in.Left()) {
            // The start of an EOL (0 bits and a 1) ends a byte-aligned line.
            if (in.Left() < kPeek && peek >> (kPeek - in.Left()) == 1)
                break;
            // An unknown code where a black run may start: try it as white.
            if (state == kBlackRun && e.length == 0) {
                // Nothing is consumed: the same bits are looked up as white. If that fails too,
                // the state is no longer kBlackRun and the line is rejected, so this cannot loop.
                state = kWhiteRun;
                continue;
            }
            return ZQ_RSUnsupportedFormat;
        }
        in.Skip(e.length);
        // An EOL paints nothing and leaves position and state as they were.
        if (e.run == kEol)
            continue;
        const uint32_t run = static_cast<uint32_t>(e.run);
        // Runs of 64 or more need a terminating code after them. White 100 is 11011 (64) and then
        // 00010101 (36): pos goes to 64, then 100, and black comes next.
        const bool terminating = run < 64;
        if ((state == kWhiteTerm || state == kBlackTerm) && !terminating)
            return ZQ_RSUnsupportedFormat;
        // pos never exceeds width, so the subtraction cannot wrap. The test must precede the
        // memset, which would otherwise write past the line: at pos 1700 of 1728, a run of 64 is
        // refused because 28 pixels remain.
        if (run > width - pos)
            return ZQ_RSUnsupportedFormat;
        if (!white)
            memset(pixels + pos, 0x00, run);
        pos += run;
        // A terminating code switches colour even for run 0, which is how a line that begins with
        // black is coded: white 0 first.
        if (white)
            state = terminating ? kBlackRun : kWhiteTerm;
        else
            state = terminating ? kWhiteRun : kBlackTerm;
    }
    // The handler gets the parser's own buffer, which the next decoded line overwrites.
    if (parser->lineFunc)
        parser->lineFunc(parser->userTag, width, pixels);
    return ZQ_RSNoError;
}
