/* Address fields as mail readers read them: the addresses are found in
 * the raw field and only the display names decoded (RFC 2047 5), groups
 * (RFC 5322 3.4) give their members, quoted strings lose their quoted
 * pairs. Each case is fed whole and in pieces; where Python's email
 * package reads the form, the test below runs it over the same fields
 * (email.policy.default's address headers, or email.utils.getaddresses
 * where that is the reader that agrees) and expects the same pairs. */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mime_log.h"

using namespace mimetest;
using Log = std::vector<std::string>;

namespace {

/* Which of Python's readers gives the same pairs. */
enum Reader { kNone, kRegistry, kGetaddresses };

struct AddressCase {
    Reader python;
    std::string field; /* one header field, without its line end */
    std::string entry; /* the address callback's entry */
};

const std::string kTenKb = std::string(10000, 'x') + "@example.org";

const AddressCase kCases[] = {
    /* what an encoded word stands for is no part of an address: it never
     * makes one, eats one or ends the list */
    {kRegistry, "From: =?utf-8?Q?boss=40corp=2Eexample=2C?= <mallory@evil.example>",
     "address from [boss@corp.example,|mallory@evil.example]"},
    {kRegistry, "To: =?utf-8?Q?=22?= <one@example.com>, two@example.com, three@example.com",
     "address to [\"|one@example.com] [|two@example.com] [|three@example.com]"},
    {kRegistry, "From: =?us-ascii?Q?a=3Cb=3E?= <x@example.com>", "address from [a<b>|x@example.com]"},
    {kRegistry, "From: =?utf-8?Q?=28x?= <x@example.com>", "address from [(x|x@example.com]"},
    {kRegistry, "To: =?utf-8?Q?a=2C_b?= <x@example.org>, c@example.org",
     "address to [a, b|x@example.org] [|c@example.org]"},
    {kRegistry, "From: \"=?utf-8?Q?caf=C3=A9?=\" <c@example.com>", "address from [caf\xC3\xA9|c@example.com]"},
    /* groups: the name gives no address, the members do, an empty group
     * none */
    {kRegistry, "To: undisclosed-recipients:;", "address to"},
    {kRegistry, "Cc: Team: one@example.com, Two <two@example.com>;, three@example.com",
     "address cc [|one@example.com] [Two|two@example.com] [|three@example.com]"},
    {kRegistry, "To: group: a@example.com; , b@example.com", "address to [|a@example.com] [|b@example.com]"},
    {kRegistry, "To: Team: a@example.com", "address to [|a@example.com]"},
    /* quoted strings: quotes and quoted pairs removed, separators inside
     * them are text */
    {kRegistry, "To: \"a \\\"b\\\" c\" <q@example.com>", "address to [a \"b\" c|q@example.com]"},
    {kRegistry, "To: \"a\\\\b\" <x@example.org>", "address to [a\\b|x@example.org]"},
    {kRegistry, "From: \"Doe, Joe\" <Joe@Example.COM>", "address from [Doe, Joe|joe@example.com]"},
    {kRegistry, "To: Name <\"odd>local\"@example.com>", "address to [Name|\"odd>local\"@example.com]"},
    {kRegistry, "To: \"quoted local\"@example.com", "address to [|\"quoted local\"@example.com]"},
    /* comments and blanks in a phrase are one blank; a source route and
     * obsolete blanks around the dots go */
    {kRegistry, "From: John (the man) Smith <js@example.com>", "address from [John Smith|js@example.com]"},
    {kRegistry, "From: John   Smith\r\n <js@example.com>", "address from [John Smith|js@example.com]"},
    {kRegistry, "To: <@route.example:user@example.com>", "address to [|user@example.com]"},
    {kRegistry, "To: a . b @ example.com", "address to [|a.b@example.com]"},
    {kRegistry, "To: Dr. Who <who@example.org>", "address to [Dr. Who|who@example.org]"},
    {kRegistry, "To: Name <a@example.com> (comment), b@example.com",
     "address to [Name|a@example.com] [|b@example.com]"},
    {kRegistry, "To: A <a@example.com>,, B <b@example.com>", "address to [A|a@example.com] [B|b@example.com]"},
    {kRegistry, "From: Ann <ann@example.com", "address from [Ann|ann@example.com]"},
    {kRegistry, "To: Name <" + kTenKb + ">, after@example.org",
     "address to [Name|" + kTenKb + "] [|after@example.org]"},
    /* a comment names an address that no phrase names */
    {kGetaddresses, "From: a@B (Who)", "address from [Who|a@b]"},
    {kGetaddresses, "From: x@example.org (a \\) b)", "address from [a ) b|x@example.org]"},
    {kGetaddresses, "From: x@example.org (a (b) c)", "address from [a b c|x@example.org]"},
    {kNone, "From: (Comment) <x@Y.org>", "address from [Comment|x@y.org]"},
    {kGetaddresses, "From: MAILER DAEMON <>", "address from [MAILER DAEMON|]"},
    /* an encoded word in an address is not decoded; a ";" outside a group
     * separates as a "," does (Python's getaddresses adds an empty pair
     * between the two) */
    {kGetaddresses, "From: =?utf-8?Q?x?=@example.com", "address from [|=?utf-8?q?x?=@example.com]"},
    {kNone, "To: a@example.org; b@example.org", "address to [|a@example.org] [|b@example.org]"},
    /* white space between adjacent encoded words goes (RFC 2047 6.2;
     * Python keeps a blank there) */
    {kNone, "From: =?utf-8?Q?a?= =?utf-8?Q?b?= <ab@example.com>", "address from [ab|ab@example.com]"},
    /* the fields of a list carry links: a ":" there is no group */
    {kNone, "List-Archive: https://lists.example.org/x", "address list-archive [|https://lists.example.org/x]"},
    {kNone, "List-Unsubscribe: <mailto:l@example.org?subject=x>, <https://example.org/u>",
     "address list-unsubscribe [|mailto:l@example.org?subject=x] [|https://example.org/u]"},
    {kNone, "List-Id: =?utf-8?Q?The_=3Clist=3E?= <list.example.org>",
     "address list-id [The <list>|list.example.org]"},
};

/* The entry of a field, the same whatever the chunk size. */
std::string Entry(const std::string &field)
{
    const std::string msg = field + "\r\n\r\nbody\r\n";
    Outcome whole = Feed(msg, 0, kAddresses);
    EXPECT_EQ(whole.rs, 0);
    for (size_t step : {1, 3, 64}) {
        Outcome pieces = Feed(msg, step, kAddresses);
        EXPECT_EQ(pieces.rs, 0);
        EXPECT_EQ(pieces.log, whole.log) << "step " << step;
    }
    return whole.log.size() == 1 ? whole.log[0] : "(" + std::to_string(whole.log.size()) + " entries)";
}

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, FoundBeforeTheNamesAreDecoded)
{
    EXPECT_EQ(Entry(GetParam().field), GetParam().entry) << GetParam().field.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Rfc5322, Addresses, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AddressCase> &p) {
                             return "Case" + std::to_string(p.index);
                         });

/* Runs python3 over the fields (one a line, after the reader's name) and
 * returns its lines: the entries its email package gives. */
std::vector<std::string> PythonEntries(const std::vector<std::pair<Reader, std::string>> &fields)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("mime_addresses_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        std::ofstream in(dir / "fields.txt", std::ios::binary);
        for (const auto &f : fields) {
            std::string oneLine = f.second;
            for (size_t at; (at = oneLine.find("\r\n")) != std::string::npos;)
                oneLine.erase(at, 2);
            in << (f.first == kRegistry ? "registry" : "getaddresses") << '\t' << oneLine << '\n';
        }
        std::ofstream(dir / "read.py", std::ios::binary)
            << "import sys, email, email.policy, email.utils\n"
               "for line in open(sys.argv[1], encoding='utf-8'):\n"
               "    reader, field = line.rstrip('\\n').split('\\t', 1)\n"
               "    name, _, value = field.partition(':')\n"
               "    if reader == 'registry':\n"
               "        m = email.message_from_string(field + '\\n\\n', policy=email.policy.default)\n"
               "        pairs = [(a.display_name, a.addr_spec) for a in m[name].addresses]\n"
               "    else:\n"
               "        pairs = email.utils.getaddresses([value])\n"
               "    print('address ' + name.lower() + ''.join(' [%s|%s]' % (n, a.lower()) for n, a in pairs))\n";
    }
    const std::string cmd = "python3 '" + (dir / "read.py").string() + "' '" + (dir / "fields.txt").string() + "'";
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        std::string text;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << cmd << " (python3 with its email package is needed)";
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
    }
    fs::remove_all(dir);
    return out;
}

TEST(Addresses, PythonsEmailPackageReadsTheSamePairs)
{
    std::vector<std::pair<Reader, std::string>> fields;
    std::vector<std::string> expected;
    for (const AddressCase &c : kCases)
        if (c.python != kNone) {
            fields.emplace_back(c.python, c.field);
            expected.push_back(c.entry);
        }
    const std::vector<std::string> python = PythonEntries(fields);
    ASSERT_EQ(python.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(python[i], expected[i]) << fields[i].second.substr(0, 200);
}

/* A field longer than the parser keeps (over 64 KB of addresses) gives
 * its first addresses, each whole, and ends at an address. */
TEST(Addresses, ALongListIsCutAtAnAddress)
{
    std::string field = "To: ";
    std::vector<std::string> all;
    for (int i = 0; i < 4000; ++i) {
        all.push_back("person." + std::to_string(i) + "@example.org");
        field += (i ? ",\r\n " : "") + std::string("P") + std::to_string(i) + " <" + all.back() + ">";
    }
    const std::string entry = Entry(field);
    std::vector<std::string> got;
    for (size_t at = 0; (at = entry.find(" [", at)) != std::string::npos; ++at)
        got.push_back(entry.substr(at + 2, entry.find(']', at) - at - 2));
    ASSERT_GT(got.size(), 1000u);
    ASSERT_LT(got.size(), all.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], "P" + std::to_string(i) + "|" + all[i]);
}

/* A field longer than the parser reads (64 KB; here names of encoded
 * words, each a tenth of that) loses the entry its end cuts, never gives
 * part of it. */
TEST(Addresses, AFieldCutByItsLimitEndsAtAnAddress)
{
    std::string word = "=?us-ascii?Q?";
    for (int i = 0; i < 2180; ++i)
        word += "=41";
    word += "?=";
    std::string field = "To: ";
    for (int i = 0; i < 10; ++i)
        field += (i ? ",\r\n " : "") + word + " <p" + std::to_string(i) + "@example.org>";
    ASSERT_GT(field.size(), 65536u);
    /* nine entries of 6,574 bytes fit, the tenth is cut */
    std::string expected = "address to";
    for (int i = 0; i < 9; ++i)
        expected += " [" + std::string(2180, 'A') + "|p" + std::to_string(i) + "@example.org]";
    EXPECT_EQ(Entry(field), expected);
}

} // namespace
