/* MIME parsing throughput beside GMime 3 on the same messages in the same
 * run, for three inputs:
 *   corpus  the parser's test messages (Libraries/Mime/tests/data);
 *   base64  one message with a 6 MiB base64 attachment (an Office
 *           document's content type, lines of 76 characters);
 *   qp      one message with a 4 MB quoted-printable UTF-8 text.
 * Both sides do the same work per message: a fresh parser, the whole header
 * and part structure, and every leaf part's body decoded from its transfer
 * encoding (here through the body callback, there written through GMime's
 * decoding filter into a null stream). Prints, per input, the ratio of the
 * times per pass at the end (GMime's time / this parser's time, real and
 * CPU), the median and spread of alternating runs (bench_reporter.h). */
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "zq_mime.h"
#include "zq_status.h"

namespace {

namespace fs = std::filesystem;

struct Input {
    std::vector<std::string> messages;
    // Sum of the message sizes, kept by add; the throughput of both parsers is computed from it.
    size_t bytes = 0;
    void add(std::string m)
    {
        // The size is taken before the move, which may leave m empty.
        bytes += m.size();
        messages.push_back(std::move(m));
    }
};

// The benchmarks keep pointers to these entries. A std::map does not move its elements when others
// are added, so the pointers hold until the program ends.
std::map<std::string, Input> inputs;

Input loadCorpus()
{
    Input in;
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(ZQ_MIME_CORPUS))
        if (e.path().extension() == ".eml")
            files.push_back(e.path());
    // The directory's order is unspecified; sorting gives the same sequence of messages in every
    // run.
    std::sort(files.begin(), files.end());
    for (const fs::path &p : files) {
        // Binary mode keeps the line ends as they are in the file, so both parsers get the exact
        // bytes.
        std::ifstream f(p, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        in.add(s.str());
    }
    return in;
}

/* Deterministic bytes (xorshift), incompressible like a real document. */
std::string randomBytes(size_t n)
{
    std::string out(n, '\0');
    // The start value must not be zero, because xorshift would then yield zeros for ever. Being
    // fixed, it gives the same attachment in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// Encodes 57 bytes per line, which makes 19 groups of four characters: 76, plus CR LF. As 57 is a
// multiple of three, padding can occur in the last line alone.
std::string base64Lines(const std::string &data)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // 78 characters for each full line; the extra 80 cover a shorter last one, so the string need
    // not grow.
    out.reserve(data.size() / 57 * 78 + 80);
    for (size_t i = 0; i < data.size(); i += 57) {
        size_t end = std::min(data.size(), i + 57);
        for (size_t j = i; j < end; j += 3) {
            size_t rest = end - j;
            // The cast to unsigned char comes first, since a negative char would be sign-extended
            // and spoil the upper bits of the group.
            uint32_t g = static_cast<uint32_t>(static_cast<unsigned char>(data[j])) << 16;
            if (rest > 1)
                g |= static_cast<uint32_t>(static_cast<unsigned char>(data[j + 1])) << 8;
            if (rest > 2)
                g |= static_cast<unsigned char>(data[j + 2]);
            // The shift binds tighter than the mask, so each line picks six bits. The two bytes
            // "Ma" make g 0x4D6100, the indexes 19, 22 and 4, and so "TWE=".
            out += kAlphabet[g >> 18 & 63];
            out += kAlphabet[g >> 12 & 63];
            out += rest > 1 ? kAlphabet[g >> 6 & 63] : '=';
            out += rest > 2 ? kAlphabet[g & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

Input base64Attachment()
{
    std::string m =
        "From: Ann <ann@example.org>\r\n"
        "To: Bob <bob@example.net>\r\n"
        "Subject: Report\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"----=_Part_0_1234.5678\"\r\n"
        "\r\n"
        "------=_Part_0_1234.5678\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n"
        "The report is attached.\r\n"
        "------=_Part_0_1234.5678\r\n"
        "Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document;"
        " name=\"report.docx\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"report.docx\"\r\n"
        "\r\n";
    // The encoded text ends with CR LF, so the closing boundary below starts on a line of its own,
    // as it must to be recognised.
    m += base64Lines(randomBytes(6u << 20));
    m += "------=_Part_0_1234.5678--\r\n";
    Input in;
    in.add(std::move(m));
    return in;
}

/* Quoted-printable of UTF-8 prose: non-ASCII bytes and "=" as =XX, soft
 * line breaks keeping lines at 76 characters, CR LF between paragraphs'
 * lines. */
Input quotedPrintableText()
{
    // Some literals are split, as in the first word, because a hex escape would otherwise swallow
    // a following letter such as e.
    static const char *const kWords[] = {
        "Gr\xC3\xBC\xC3\x9F" "e", "aus", "K\xC3\xB6ln", "und", "die", "Stra\xC3\x9F" "e",
        "caf\xC3\xA9", "na\xC3\xAFve", "r\xC3\xA9sum\xC3\xA9", "price=20", "\xE2\x82\xAC",
        "the", "meeting", "agenda", "of", "quarterly", "numbers", "se\xC3\xB1or", "\xC3\xA5r",
        "x"};
    std::string text;
    uint64_t x = 88172645463325252ull;
    // The limit applies to the encoded text, so the result passes 4,000,000 bytes by at most part
    // of one paragraph line.
    while (text.size() < 4000000) {
        std::string line;
        // The top five bits give 0 to 31, so the target runs from 40 to 288 bytes in steps of
        // eight; a value of 3 gives 64. The last word may carry the line past it.
        size_t target = 40 + (x >> 59) * 8;
        while (line.size() < target) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The space goes before a word, not after it, so no line ends in white space, which
            // quoted-printable does not allow unencoded.
            if (!line.empty())
                line += ' ';
            line += kWords[x % (sizeof kWords / sizeof kWords[0])];
        }
        std::string enc;
        size_t col = 0;
        for (unsigned char c : line) {
            // Room for an escape of three characters and the terminating zero that snprintf
            // writes.
            char piece[4];
            size_t n;
            if (c >= 128 || c == '=') {
                snprintf(piece, sizeof piece, "=%02X", c);
                n = 3;
            } else {
                piece[0] = static_cast<char>(c);
                n = 1;
            }
            // Stopping at 75 leaves the 76th column for the "=" of the soft break. At column 73 an
            // escape would reach 76, so the break comes first and the escape stays whole.
            if (col + n > 75) {
                enc += "=\r\n";
                col = 0;
            }
            enc.append(piece, n);
            col += n;
        }
        text += enc + "\r\n";
    }
    std::string m =
        "From: Ann <ann@example.org>\r\n"
        "Subject: Minutes\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n";
    m += text;
    Input in;
    in.add(std::move(m));
    return in;
}

/* ---- This system's parser ---- */

struct Counts {
    // Both totals run over all iterations and are divided by their number at the end, giving
    // figures per pass.
    size_t parts = 0;
    size_t bodyBytes = 0;
};

// Creating and destroying the parser is inside the timed loop, as it is on the GMime side, so both
// pay for a fresh parser per message.
void quelvaneParse(benchmark::State &state, const Input *input)
{
    Counts counts;
    for (auto _ : state) {
        for (const std::string &m : input->messages) {
            ZQ_Mime_Parser *p = nullptr;
            if (ZQ_Mime_ParserCreate(&p, nullptr, FALSE) != ZQ_RSNoError) {
                state.SkipWithError("parser not created");
                return;
            }
            // The handlers are plain function pointers and cannot capture anything, so the
            // counters reach them as this tag.
            ZQ_Mime_UserDataSet(p, &counts);
            ZQ_Mime_PartHandlerSet(p, [](void *tag, const char *) { static_cast<Counts *>(tag)->parts++; }, nullptr);
            ZQ_Mime_BodyHandlerSet(p, [](void *tag, uint32_t len, const char *) {
                static_cast<Counts *>(tag)->bodyBytes += len;
            });
            if (ZQ_Mime_Parse(p, static_cast<uint32_t>(m.size()), m.data(), TRUE, nullptr) != ZQ_RSNoError) {
                state.SkipWithError("parse failed");
                return;
            }
            ZQ_Mime_ParserDestroy(p);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->bytes));
    // Shown beside the timing so that the decoded sizes of the two parsers can be compared:
    // similar figures mean similar work.
    state.counters["parts"] = static_cast<double>(counts.parts) / static_cast<double>(state.iterations());
    state.counters["decoded"] = static_cast<double>(counts.bodyBytes) / static_cast<double>(state.iterations());
}

/* ---- GMime ---- */

void decodeLeaf(GMimeObject *, GMimeObject *part, gpointer data)
{
    auto *counts = static_cast<Counts *>(data);
    // Counted before the kind is looked at, so containers and enclosed messages count as well as
    // leaves.
    counts->parts++;
    if (GMIME_IS_MESSAGE_PART(part)) {
        /* The walk does not enter enclosed messages by itself. */
        GMimeMessage *enclosed = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        // The function passes itself on, so messages enclosed at any depth are decoded too, into
        // the same counters.
        if (enclosed != nullptr)
            g_mime_message_foreach(enclosed, decodeLeaf, data);
        return;
    }
    // A multipart has no content of its own to decode; its children get their own calls.
    if (!GMIME_IS_PART(part))
        return;
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr)
        return;
    // The null stream discards what it is given but still counts it, so the decoding is paid for
    // and no output is. The content is borrowed from the part; the sink alone is released here.
    GMimeStream *sink = g_mime_stream_null_new();
    counts->bodyBytes += static_cast<size_t>(g_mime_data_wrapper_write_to_stream(content, sink));
    g_object_unref(sink);
}

void gmimeParse(benchmark::State &state, const Input *input)
{
    Counts counts;
    for (auto _ : state) {
        for (const std::string &m : input->messages) {
            GMimeStream *stream =
                g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char *>(m.data()), m.size());
            GMimeParser *parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
            if (message == nullptr) {
                state.SkipWithError("parse failed");
                return;
            }
            counts.parts++; /* the message itself */
            g_mime_message_foreach(message, decodeLeaf, &counts);
            // Message, parser and stream each hold a reference made in this iteration; without
            // these calls memory would grow with every pass.
            g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->bytes));
    state.counters["parts"] = static_cast<double>(counts.parts) / static_cast<double>(state.iterations());
    state.counters["decoded"] = static_cast<double>(counts.bodyBytes) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char **argv)
{
    // GMime has to be initialised before its first use, which comes with the benchmarks.
    g_mime_init();
    inputs["corpus"] = loadCorpus();
    if (inputs["corpus"].messages.empty()) {
        fprintf(stderr, "no messages in %s\n", ZQ_MIME_CORPUS);
        return 1;
    }
    inputs["base64"] = base64Attachment();
    inputs["qp"] = quotedPrintableText();
    // Gives registration and results the same order; walking the map would put base64 first.
    static const char *const kOrder[] = {"corpus", "base64", "qp"};
    for (const char *name : kOrder) {
        const Input &in = inputs[name];
        printf("%-7s %zu messages, %zu bytes\n", name, in.messages.size(), in.bytes);
        // The names must match those put together again below, by which the reporter finds the
        // runs.
        benchmark::RegisterBenchmark((std::string("Quelvane/") + name).c_str(), quelvaneParse, &in);
        benchmark::RegisterBenchmark((std::string("GMime/") + name).c_str(), gmimeParse, &in);
    }
    zqBenchInit(&argc, argv);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nGMime time / this parser's time, real and CPU:\n");
    for (const char *name : kOrder) {
        const std::string ours = std::string("Quelvane/") + name, theirs = std::string("GMime/") + name;
        // GMime's time comes first, so a value above 1.0 means that this parser is faster: 30 ms
        // against 20 ms gives 1.5.
        reporter.ratio((std::string(name) + " real").c_str(), theirs, ours, 1.0);
        reporter.cpuRatio((std::string(name) + " CPU ").c_str(), theirs, ours, 1.0);
    }
    g_mime_shutdown();
    return 0;
}
