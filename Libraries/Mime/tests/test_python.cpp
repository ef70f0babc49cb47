/* The part trees of the test messages (tests/data) beside the trees that
 * Python's email package reads from the same files (tests/mime_tree.py, an
 * independent parser): labels, types, charsets, file names, subjects and
 * decoded bodies agree, whatever the chunk size. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime_log.h"

using namespace mimetest;

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a plain char above 0x7F can be negative, and the shift would then
    // index in front of kDigits. Byte 0xE9 gives digits 14 and 9, "e9".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

/* The tree as this parser reports it, printed like mime_tree.py. */
struct Tree {
    struct Node {
        std::string label, type, charset, file, subject, body;
        bool hasParts = false;
    };
    // Parts in the order they start, so a parent stands before its children.
    std::vector<Node> nodes;
    // Stack of the parts not yet ended, innermost last. It holds indexes, not pointers, because
    // growing nodes may move its elements.
    std::vector<size_t> open;

    static Tree *Of(void *tag) { return static_cast<Tree *>(tag); }
    static void Start(void *tag, const char *label)
    {
        Tree *t = Of(tag);
        if (!t->open.empty())
            t->nodes[t->open.back()].hasParts = true;
        t->nodes.emplace_back();
        t->nodes.back().label = label;
        t->open.push_back(t->nodes.size() - 1);
    }
    // Relies on parts ending innermost first, one end for each start; ParseTree checks that
    // nothing stays open.
    static void End(void *tag, const char *) { Of(tag)->open.pop_back(); }
    static void Summary(void *tag, const char *, const char *type, const char *charset,
                        const char *, const char *, const ZQ_WCHAR *subject, const char *fileName)
    {
        Tree *t = Of(tag);
        Node &n = t->nodes[t->open.back()];
        n.type = type[0] ? type : "text/plain"; /* RFC 2045's default */
        n.charset = charset;
        n.file = fileName;
        n.subject = Utf8(subject);
    }
    // A body may come in several pieces, so each is appended to the innermost open part. The
    // explicit length keeps NUL bytes.
    static void Body(void *tag, uint32_t len, const char *bytes)
    {
        Tree *t = Of(tag);
        t->nodes[t->open.back()].body.append(bytes, len);
    }

    std::string Print() const
    {
        std::string out;
        // A part with children prints no body, since its own bytes are only the text around them,
        // such as an epilogue. Hex keeps line ends in a body from breaking the one line per part.
        for (const Node &n : nodes)
            out += n.label + " type=" + n.type + " charset=" + n.charset + " file=" + n.file +
                   " subject=" + n.subject + " body=" + (n.hasParts ? "" : Hex(n.body)) + "\n";
        return out;
    }
};

// The step must be above 0 unless msg is empty, or the loop would not advance.
std::string ParseTree(const std::string &msg, size_t step)
{
    Tree tree;
    ZQ_Mime_Parser *p = nullptr;
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, hence the separate
    // test of p.
    EXPECT_EQ(ZQ_Mime_ParserCreate(&p, nullptr, FALSE), 0);
    if (!p)
        return "";
    ZQ_Mime_UserDataSet(p, &tree);
    ZQ_Mime_PartHandlerSet(p, Tree::Start, Tree::End);
    ZQ_Mime_SummaryHandlerSet(p, Tree::Summary);
    ZQ_Mime_BodyHandlerSet(p, Tree::Body);
    ZQ_RS rs = ZQ_RSIncomplete;
    for (size_t pos = 0; pos < msg.size() && rs == ZQ_RSIncomplete; pos += step) {
        // The last piece may be shorter: 10 bytes in steps of 7 go in as 7 and 3.
        size_t n = std::min(step, msg.size() - pos);
        rs = ZQ_Mime_Parse(p, (uint32_t)n, msg.data() + pos, FALSE, nullptr);
    }
    // The parser still wants input after the last byte, so an empty final call tells it that the
    // message ends here.
    if (rs == ZQ_RSIncomplete)
        rs = ZQ_Mime_Parse(p, 0, nullptr, TRUE, nullptr);
    EXPECT_EQ(rs, 0);
    EXPECT_TRUE(tree.open.empty());
    ZQ_Mime_ParserDestroy(p);
    return tree.Print();
}

/* mime_tree.py's output for a file; empty with a failure when python3 does
 * not run it (scripts/deps.sh installs python3). */
std::string PythonTree(const fs::path &file)
{
    // The script lies beside the data directory. A trailing slash in ZQ_TEST_DATA_DIR would make
    // parent_path() drop only the slash.
    fs::path script = fs::path(ZQ_TEST_DATA_DIR).parent_path() / "mime_tree.py";
    std::string cmd = "python3 '" + script.string() + "' '" + file.string() + "'";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot run " << cmd;
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // Reading to the end comes first, so the script is not cut off while writing; pclose then
    // waits for it and gives its exit status.
    int status = pclose(f);
    EXPECT_EQ(status, 0) << cmd << " (python3 with its email package is needed)";
    return out;
}

std::vector<fs::path> Messages()
{
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(ZQ_TEST_DATA_DIR))
        if (e.path().extension() == ".eml")
            files.push_back(e.path());
    // The directory iterator promises no order; sorting keeps runs comparable.
    std::sort(files.begin(), files.end());
    return files;
}

// A final newline adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* Compares line by line and shows where a line differs (bodies are long). */
void ExpectSameTree(const std::string &ours, const std::string &python)
{
    std::vector<std::string> a = Lines(ours), b = Lines(python);
    EXPECT_EQ(a.size(), b.size()) << "ours:\n" << ours.substr(0, 2000);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i])
            continue;
        // Finds the first differing column, or the shorter length when one line is a prefix of the
        // other. The excerpt starts up to 120 columns earlier: a difference at 500 shows columns
        // 380 to 619.
        size_t at = 0;
        while (at < a[i].size() && at < b[i].size() && a[i][at] == b[i][at])
            ++at;
        size_t from = at > 120 ? at - 120 : 0;
        ADD_FAILURE() << "line " << i << " differs at column " << at << "\n  ours:   "
                      << a[i].substr(0, 60) << " ... " << a[i].substr(from, 240)
                      << "\n  python: " << b[i].substr(0, 60) << " ... " << b[i].substr(from, 240);
    }
}

TEST(MimePython, SameTreesAsPythonsEmailPackage)
{
    std::vector<fs::path> files = Messages();
    // Keeps the test from passing on an empty or wrong data directory.
    ASSERT_GE(files.size(), 10u);
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string msg = ReadFile(file.string());
        std::string expected = PythonTree(file);
        ASSERT_FALSE(expected.empty());
        // The whole message at once, then small and larger pieces; steps of 1 split every line end
        // and escape between calls. Python's tree is read once per file and serves all four.
        for (size_t step : {msg.size(), size_t(1), size_t(7), size_t(1000)}) {
            SCOPED_TRACE("chunks of " + std::to_string(step));
            ExpectSameTree(ParseTree(msg, step), expected);
        }
    }
}

} // namespace
