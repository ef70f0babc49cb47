/* URL-encoded forms decoded in steps of every size give what one step
 * gives, whatever the step cuts (an escape, a character of several bytes,
 * a name); a value's pieces converted as they come give what the whole
 * value gives. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js_form_url.h"
#include "zq_status.h"

namespace {

// The final status together with the fields delivered up to then; after an error the fields
// completed earlier are still here and are compared too.
struct Decoded {
    ZQ_RS rs;
    std::vector<ZQ_JS_FormField> fields;
};

// Decodes the text with at most budget per step. The decoder keeps its own position: each call
// gets the whole text again, not the rest of it.
Decoded stepped(const char *charset, const std::string &text, size_t budget)
{
    Decoded d{0, {}};
    ZQ_JS_FormUrlDecoder decoder;
    d.rs = decoder.open(charset);
    int steps = 0;
    while (d.rs == ZQ_RSNoError) {
        d.rs = decoder.step(text.size(), text.data(), budget, &d.fields);
        // Anything but "incomplete" ends the loop, success as well as failure, and becomes the
        // result.
        if (d.rs != ZQ_RSIncomplete)
            break;
        // Incomplete only means that another step is needed; without this reset the loop condition
        // would end the decoding after the first step.
        d.rs = ZQ_RSNoError;
        if (++steps > 100000)
            ADD_FAILURE() << "no end";
    }
    return d;
}

// Writes the fields as one comparable line. The "=" appears only if the field had one, so "b" and
// "b=" stay distinct, and units from 0x80 up are written as decimal numbers: ü becomes <252>.
std::string fieldsText(const std::vector<ZQ_JS_FormField> &fields)
{
    std::string out;
    for (const ZQ_JS_FormField &f : fields) {
        out += f.name + (f.hasValue ? "=" : "") ;
        for (char16_t u : f.value)
            out += u < 0x80 ? std::string(1, static_cast<char>(u)) : "<" + std::to_string(u) + ">";
        out += ";";
    }
    return out;
}

TEST(FormUrl, StepsOfEverySizeDecodeAsOne)
{
    const std::string longValue(3000, 'v');
    // For the failing cases, expected holds the fields finished before the error: with
    // "a=1&b=yyy...%G1" field a is delivered, but b is not, although 500 of its characters were
    // good.
    struct Case {
        const char *charset, *what;
        std::string text, expected;
        ZQ_RS rs;
    } cases[] = {
        {"UTF-8", "plain fields", "a=1&b&a=2", "a=1;b;a=2;", 0},
        {"UTF-8", "escapes and plus", "name=J%C3%BCrgen+M%C3%BCller&x=%41%42%43", "name=J<252>rgen M<252>ller;x=ABC;", 0},
        {"UTF-8", "a long value of escapes", "v=" + [] {
             std::string s;
             for (int i = 0; i < 700; i++)
                 s += "%E2%82%AC";
             return s;
         }(), "v=" + [] {
             std::string s;
             for (int i = 0; i < 700; i++)
                 s += "<8364>";
             return s;
         }() + ";", 0},
        {"UTF-8", "a long plain value", "a=" + longValue + "&b=2", "a=" + longValue + ";b=2;", 0},
        {"UTF-8", "bytes that are no UTF-8", "v=%FF%FEok", "v=??ok;", 0},
        {"UTF-8", "a character cut short at the end", "v=ab%E2%82", "v=ab;", 0},
        {"SHIFT_JIS", "two bytes a character", "v=%82%A0%82%A2" + std::string(600, 'x'), "v=<12354><12356>" + std::string(600, 'x') + ";", 0},
        {"UTF-8", "empty fields and values", "&&a=&=b&", "a=;=b;", 0},
        {"UTF-8", "a bad escape", "a=1&b=" + std::string(500, 'y') + "%G1", "a=1;", ZQ_RSBufferOverflow},
        {"UTF-8", "a name too long", std::string(64, 'n') + "=1", "", ZQ_RSBufferOverflow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An unlimited budget gives the reference result; the one-call function and all the small
        // budgets must match it in status and in fields.
        const Decoded whole = stepped(c.charset, c.text, SIZE_MAX);
        EXPECT_EQ(whole.rs, c.rs);
        EXPECT_EQ(fieldsText(whole.fields), c.expected);
        std::vector<ZQ_JS_FormField> once;
        EXPECT_EQ(ZQ_JS_FormUrlDecode(c.charset, c.text.size(), c.text.data(), &once), c.rs);
        EXPECT_EQ(fieldsText(once), c.expected);
        // A budget of 1 or 2 is smaller than one escape of three characters, so every escape is
        // cut; the values from 256 to 259 shift the cut one place at a time.
        for (size_t budget : {1u, 2u, 3u, 7u, 256u, 257u, 258u, 259u, 300u, 1000u}) {
            SCOPED_TRACE(budget);
            const Decoded d = stepped(c.charset, c.text, budget);
            EXPECT_EQ(d.rs, c.rs);
            EXPECT_EQ(fieldsText(d.fields), c.expected);
        }
    }
}

TEST(FormUrl, PiecesOfAValueConvertAsTheWhole)
{
    // Holds characters of two, three and four bytes and one byte that is not UTF-8. The literal is
    // split before the "e" because a hex escape would otherwise take that letter as another digit.
    const std::string value = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF end";
    zq_iconv_t cd = zq_iconv_open("UTF-16LE", "UTF-8");
    ASSERT_NE(cd, nullptr);
    std::u16string whole;
    ZQ_JS_FormConvert(cd, value.data(), value.size(), &whole, SIZE_MAX);
    // Runs with the converter's flag off and on; both must give what the conversion of the whole
    // value gives, for each piece size from one byte to the full length.
    for (bool utf8 : {false, true})
        for (size_t piece = 1; piece <= value.size(); piece++) {
            SCOPED_TRACE(piece);
            ZQ_JS_FormConverter conv;
            // The one conversion descriptor serves all rounds, so each round begins with start()
            // on a new converter.
            conv.start(cd, utf8);
            std::u16string out;
            for (size_t at = 0; at < value.size(); at += piece)
                conv.feed(value.data() + at, std::min(piece, value.size() - at), false, &out);
            // A last call without bytes marks the end, so that anything held back from a cut
            // character is dealt with.
            conv.feed(nullptr, 0, true, &out);
            EXPECT_EQ(out, whole);
        }
    zq_iconv_close(cd);
}

}  // namespace
