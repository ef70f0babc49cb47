// Cross-check of the SMS-SUBMIT writer and the SMS-DELIVER reader against
// an independent codec: Gammu (Debian package python3-gammu), driven through
// data/gammu_pdu.py. Each side is compared with the message as it was meant,
// not with our own output. Skipped when the package is not installed.
#include "zq_sms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares the submit writer and the deliver reader with Gammu in opposite directions. For submit,
// messages built from a table are formatted here, decoded by the script and checked field by
// field; for deliver, the script encodes each table row and the reader here parses the result.
// Both go through Ask, which exchanges one request and one answer line per row in files of fixed
// name. Answers belong to rows by position alone, so a test compares the two counts before it
// reads any.
const char kPython[] = "/usr/bin/python3";
const std::string kScript = std::string(ZQ_TEST_DATA_DIR) + "/gammu_pdu.py";

// Upper case without separators, high digit first: a text sent this way is one word of a request
// line, whatever spaces or tabs it holds.
std::string Hex(const void *data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out;
    for (size_t k = 0; k < size; k++) {
        out += digits[p[k] >> 4];
        out += digits[p[k] & 0x0F];
    }
    return out;
}

// Reads pairs of digits. The test k + 1 < size stays right for an empty string, where size() - 1
// would wrap around; a last digit without a partner is dropped.
std::vector<unsigned char> Bytes(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return out;
}

// Runs the script over the requests; one answer line per request. Empty
// when Gammu is not there.
std::vector<std::string> Ask(const std::vector<std::string> &requests)
{
    {
        // Closed at the end of its block, so the requests are written out before the script reads
        // them.
        std::ofstream in("gammu.in");
        for (const std::string &r : requests)
            in << r << '\n';
    }
    std::string command =
        std::string(kPython) + " " + kScript + " < gammu.in > gammu.out 2> gammu.err";
    // A non-zero status gives no answers, which the callers' count check reports.
    int rc = std::system(command.c_str());
    std::vector<std::string> answers;
    if (rc != 0)
        return answers;
    std::ifstream out("gammu.out");
    for (std::string line; std::getline(out, line);)
        answers.push_back(line);
    return answers;
}

bool GammuThere()
{
    std::string command = std::string(kPython) + " -c 'import gammu' 2> /dev/null";
    return std::system(command.c_str()) == 0;
}

// Splits an answer at its tabs and each field at its first '=', so class=-1 gives the key class
// and the value -1. A field without '=' is skipped.
std::map<std::string, std::string> Fields(const std::string &line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
        size_t eq = field.find('=');
        if (eq != std::string::npos)
            out[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return out;
}

// One message as given to the writer and as Gammu must report it. msgClass 0 is no class and 5 to
// 8 are classes 0 to 3, so gammuClass is -1 or msgClass - 5: 6 becomes 1. validity is in seconds.
struct Outgoing {
    const char *address;
    int32_t encoding;
    int32_t msgClass;
    uint32_t validity;
    const char *header; // elements in hex, without the length octet
    const char *utf8;
    // What an independent reader must find.
    const char *number;
    const char *coding;
    int gammuClass;
};

// Holds characters from the extension table, such as the euro sign and the braces, which take two
// septets, besides Greek and accented letters of the default alphabet.
const char kGsmText[] = "Euro \xE2\x82\xAC {[~]} ^|\\ @\xC2\xA3$\xC2\xA5 \xCE\x94\xCE\xA6\xCE\x93"
                        "\xCE\x9B\xCE\xA9\xCE\xA0\xCE\xA8\xCE\xA3\xCE\x98\xCE\x9E \xC3\x84\xC3\x96"
                        "\xC3\x91\xC3\x9C\xC2\xA7\xC2\xBF\xC3\xA4\xC3\xB6\xC3\xB1\xC3\xBC\xC3\xA0";

TEST(SmsGammu, SubmitReadByGammu)
{
    if (!GammuThere())
        GTEST_SKIP() << "python3-gammu is not installed";
    const char *G = "Default_No_Compression", *U = "Unicode_No_Compression";
    // The two headers without text differ in fill: with its length octet the first is 6 octets, 48
    // bits, and needs one fill bit to reach 7 septets; the second is 7 octets, exactly 8 septets.
    // The UCS-2 literal is split after \xC3\x9F because the e that follows is a hex digit and
    // would be read into the escape.
    const Outgoing cases[] = {
        {"+46708251358", ZQ_SMS_ENCODING_GSM7, 0, 4 * 86400, "", "hellohello", "+46708251358",
         G, -1},
        {"0612345678", ZQ_SMS_ENCODING_GSM7, 0, 0, "", kGsmText, "0612345678", G, -1},
        {"+31641600986", ZQ_SMS_ENCODING_UCS2, 5, 0, "",
         "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87", "+31641600986", U, 0},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 6, 0, "", "Class 1", "+31641600986", G, 1},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 7, 0, "", "Class 2", "+31641600986", G, 2},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 8, 0, "", "Class 3", "+31641600986", G, 3},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 0, "00032A0201", "Part one", "+31641600986",
         G, -1},
        {"+31641600986", ZQ_SMS_ENCODING_UCS2, 0, 0, "00032A0202", "\xCE\x94\xCE\xB5",
         "+31641600986", U, -1},
        // A header and no text: the fill bits still take their octet.
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 0, "00032A0201", "", "+31641600986", G, -1},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 0, "0504158A0000", "", "+31641600986", G, -1},
        // Validity periods the TP-VP octet gives exactly.
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 3600, "", "1 hour", "+31641600986", G, -1},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 45000, "", "12.5 h", "+31641600986", G, -1},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 29 * 86400, "", "29 days", "+31641600986", G,
         -1},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 30 * 86400, "", "30 days", "+31641600986", G,
         -1},
        {"+31641600986", ZQ_SMS_ENCODING_GSM7, 0, 35 * 86400, "", "5 weeks", "+31641600986", G,
         -1},
    };
    std::vector<std::string> requests;
    for (const Outgoing &c : cases) {
        ZQ_SMS_Message sms;
        ZQ_SMS_Create(&sms, c.validity, 0, c.msgClass, c.encoding);
        EXPECT_EQ(ZQ_SMS_AddressSet(&sms, c.address), ZQ_RSNoError);
        std::vector<unsigned char> header = Bytes(c.header);
        if (!header.empty()) {
            EXPECT_EQ(ZQ_SMS_UserDataAdd(&sms, static_cast<uint32_t>(header.size()), header.data()),
                      ZQ_RSNoError);
        }
        uint32_t added = 0;
        EXPECT_EQ(ZQ_SMS_TextAdd(&sms, "UTF-8", static_cast<uint32_t>(strlen(c.utf8)), c.utf8,
                                 &added),
                  ZQ_RSNoError);
        // added counts octets of the input, so the euro sign counts three; less than strlen would
        // mean that text was cut off.
        EXPECT_EQ(added, strlen(c.utf8)) << c.utf8;
        unsigned char pdu[200];
        uint32_t used = 0;
        EXPECT_EQ(ZQ_SMS_PDUSubmitFormat(&sms, sizeof(pdu), &used, pdu), ZQ_RSNoError);
        requests.push_back("decode " + Hex(pdu, used));
    }
    std::vector<std::string> answers = Ask(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t k = 0; k < answers.size(); k++) {
        const Outgoing &c = cases[k];
        SCOPED_TRACE(requests[k]);
        std::map<std::string, std::string> f = Fields(answers[k]);
        ASSERT_EQ(f.count("error"), 0u) << answers[k];
        EXPECT_EQ(f["type"], "Submit");
        EXPECT_EQ(f["number"], c.number);
        EXPECT_EQ(f["coding"], c.coding);
        EXPECT_EQ(f["class"], std::to_string(c.gammuClass));
        EXPECT_EQ(f["text"], Hex(c.utf8, strlen(c.utf8)));
        std::string udh;
        // The table leaves out the length octet that Gammu reports. 00032A0201 is ten digits, five
        // octets, so 05 goes in front.
        if (*c.header) {
            unsigned char udhl = static_cast<unsigned char>(strlen(c.header) / 2);
            udh = Hex(&udhl, 1) + c.header;
        }
        EXPECT_EQ(f["udh"], udh);
        // Zero seconds means no validity period in the unit, which the script reports as NA.
        EXPECT_EQ(f["validity"], c.validity ? std::to_string(c.validity) : "NA");
    }
}

// One message as Gammu is asked to write it and as the reader must return it, with the class
// shifted the other way: -1 becomes 0, and 0 to 3 become 5 to 8.
struct Incoming {
    const char *number;
    const char *coding;
    int gammuClass;
    const char *udh; // with its length octet, "-" for none
    const char *utf8;
    // What our reader must find.
    const char *address;
    int32_t encoding;
    int32_t msgClass;
};

TEST(SmsGammu, DeliverWrittenByGammu)
{
    if (!GammuThere())
        GTEST_SKIP() << "python3-gammu is not installed";
    const char *G = "Default_No_Compression", *U = "Unicode_No_Compression";
    const int32_t g = ZQ_SMS_ENCODING_GSM7, u = ZQ_SMS_ENCODING_UCS2;
    // The numbers given without a plus must come back without one; the reader adds it only for an
    // international number.
    const Incoming cases[] = {
        {"+31641600986", G, -1, "-", "How are you?", "+31641600986", g, 0},
        {"+31641600986", G, -1, "-", kGsmText, "+31641600986", g, 0},
        {"31641600986", G, -1, "-", "unknown type", "31641600986", g, 0},
        {"0612345678", G, -1, "-", "national", "0612345678", g, 0},
        {"+31641600986", G, 0, "-", "Flash", "+31641600986", g, 5},
        {"+31641600986", G, 1, "-", "Class 1", "+31641600986", g, 6},
        {"+31641600986", G, 2, "-", "Class 2", "+31641600986", g, 7},
        {"+31641600986", G, 3, "-", "Class 3", "+31641600986", g, 8},
        {"+31641600986", U, -1, "-", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "+31641600986", u,
         0},
        {"+31641600986", U, 0, "-", "\xE4\xB8\xAD\xE6\x96\x87", "+31641600986", u, 5},
        {"+31641600986", U, 3, "-", "\xCE\x94\xCE\xB5\xCE\xAF\xCE\xB3\xCE\xBC\xCE\xB1",
         "+31641600986", u, 8},
        {"+31641600986", G, -1, "0500032A0201", "Part one", "+31641600986", g, 0},
        {"+31641600986", U, -1, "0500032A0202", "\xE2\x98\xBA two", "+31641600986", u, 0},
        {"+31641600986", G, -1, "060504158A0000", "port", "+31641600986", g, 0},
    };
    std::vector<std::string> requests;
    // Words are separated by spaces, so none may be empty: that is why a missing header is written
    // as a dash.
    for (const Incoming &c : cases)
        requests.push_back(std::string("deliver ") + c.number + " " + c.coding + " " +
                           std::to_string(c.gammuClass) + " " + c.udh + " " +
                           Hex(c.utf8, strlen(c.utf8)));
    std::vector<std::string> answers = Ask(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t k = 0; k < answers.size(); k++) {
        const Incoming &c = cases[k];
        SCOPED_TRACE(requests[k] + " -> " + answers[k]);
        // The answer is the bare transfer unit in hex: the parser starts at its first octet, with
        // no service-centre address to step over.
        std::vector<unsigned char> pdu = Bytes(answers[k]);
        ZQ_SMS_Message sms;
        ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size()), pdu.data()),
                  ZQ_RSNoError);
        EXPECT_STREQ(sms.address, c.address);
        EXPECT_EQ(sms.content.encoding, c.encoding);
        EXPECT_EQ(sms.msgClass, c.msgClass);
        // Takes off the length octet, as the record keeps only the elements: 0500032A0201 becomes
        // 00032A0201.
        std::string udh = std::string(c.udh) == "-" ? "" : std::string(c.udh).substr(2);
        EXPECT_EQ(Hex(sms.content.userData, sms.content.userDataOctets), udh);
        char text[400];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_SMS_TextGet(&sms, "UTF-8", sizeof(text), text, &used), ZQ_RSNoError);
        EXPECT_EQ(std::string(text, used), c.utf8);
    }
}

} // namespace
