/* Quoted-printable bodies, RFC 2047 encoded words and the charset labels
 * read as WINDOWS-1252 (see zq_text.h). */
#include <dirent.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base64_value.h"
#include "zq_iconv.h"
#include "zq_status.h"
#include "zq_text.h"

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kDefaultHeaderCharset[] = "WINDOWS-1252";
/* UTF-16 rather than UCS-2: characters beyond the first plane (emoji in
 * subjects) survive as surrogate pairs. */
const char kUcs2[] = "UTF-16LE";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Closes a converter when it goes out of scope. */
struct Converter {
    zq_iconv_t cd = nullptr;
    Converter() = default;
    explicit Converter(zq_iconv_t c) : cd(c) {}
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    ~Converter() { zq_iconv_close(cd); }
};

/* UTF-16 output of the header decoder. */
struct WideSink {
    ZQ_WCHAR *dest;
    uint32_t size;
    uint32_t used;
};

/* Converts len bytes into the sink; characters that cannot be converted,
 * and NUL, become '?'. False when the sink filled up with input left. */
bool ConvertToWide(zq_iconv_t cd, const char *in, size_t len, WideSink &sink)
{
    char *out = reinterpret_cast<char *>(sink.dest + sink.used);
    size_t outLeft = (size_t)(sink.size - sink.used) * sizeof(ZQ_WCHAR);
    bool full = false;
    while (len > 0) {
        if (zq_iconv(cd, &in, &len, &out, &outLeft) != ZQ_ICONV_ERROR)
            break;
        int err = errno;
        if (err == E2BIG) {
            full = true;
            break;
        }
        if (outLeft < sizeof(ZQ_WCHAR)) {
            full = true;
            break;
        }
        const ZQ_WCHAR question = u'?';
        memcpy(out, &question, sizeof question);
        out += sizeof question;
        outLeft -= sizeof question;
        if (err == EILSEQ) {
            ++in;
            --len;
        } else {
            len = 0; /* incomplete sequence at the end, or no converter */
        }
    }
    zq_iconv(cd, nullptr, nullptr, nullptr, nullptr); /* back to the initial state */
    const uint32_t from = sink.used;
    sink.used = (uint32_t)((out - reinterpret_cast<char *>(sink.dest)) / sizeof(ZQ_WCHAR));
    /* A NUL would end the field for every reader: it is no text. */
    for (uint32_t i = from; i < sink.used; ++i)
        if (sink.dest[i] == 0)
            sink.dest[i] = u'?';
    return !full;
}

/* Names of one character set (IANA's aliases, and the spellings mail
 * programs write) under one key; keys are names lower-cased without their
 * punctuation. */
struct CharsetAlias {
    const char *key;
    const char *set;
};

const CharsetAlias kCharsetAliases[] = {
    {"csutf8", "utf8"},
    {"ascii", "usascii"},         {"us", "usascii"},           {"isoir6", "usascii"},
    {"ansix341968", "usascii"},   {"ansix341986", "usascii"},  {"iso646irv1991", "usascii"},
    {"iso646us", "usascii"},      {"ibm367", "usascii"},       {"cp367", "usascii"},
    {"csascii", "usascii"},
    {"latin1", "iso88591"},       {"l1", "iso88591"},          {"isoir100", "iso88591"},
    {"iso885911987", "iso88591"}, {"ibm819", "iso88591"},      {"cp819", "iso88591"},
    {"csisolatin1", "iso88591"},
    {"latin2", "iso88592"},       {"l2", "iso88592"},          {"isoir101", "iso88592"},
    {"iso885921987", "iso88592"}, {"csisolatin2", "iso88592"},
    {"cyrillic", "iso88595"},     {"isoir144", "iso88595"},    {"csisolatincyrillic", "iso88595"},
    {"greek", "iso88597"},        {"greek8", "iso88597"},      {"isoir126", "iso88597"},
    {"csisolatingreek", "iso88597"},
    {"latin5", "iso88599"},       {"l5", "iso88599"},          {"isoir148", "iso88599"},
    {"csisolatin5", "iso88599"},
    {"latin9", "iso885915"},      {"csiso885915", "iso885915"},
    {"cp1250", "windows1250"},    {"cp1251", "windows1251"},   {"cp1252", "windows1252"},
    {"cswindows1252", "windows1252"}, {"cp1253", "windows1253"}, {"cp1254", "windows1254"},
    {"cp1255", "windows1255"},    {"cp1256", "windows1256"},   {"cp1257", "windows1257"},
    {"cp1258", "windows1258"},
    {"mskanji", "shiftjis"},      {"sjis", "shiftjis"},        {"xsjis", "shiftjis"},
    {"csshiftjis", "shiftjis"},
    {"xeucjp", "eucjp"},          {"cseucpkdfmtjapanese", "eucjp"},
    {"cseuckr", "euckr"},         {"csgb2312", "gb2312"},      {"csbig5", "big5"},
    {"cnbig5", "big5"},           {"cskoi8r", "koi8r"},        {"csiso2022jp", "iso2022jp"},
    {"csgbk", "gbk"},             {"windows936", "gbk"},
};

/* A name lower-cased without its punctuation. */
std::string NameKey(const char *name, size_t len)
{
    std::string key;
    for (size_t i = 0; i < len && name[i]; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            key += (char)(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            key += c;
    }
    return key;
}

/* Bytes of one module list read at most (the system's are a few tens of
 * KiB), and module lists read from one folder. */
constexpr std::streamsize kModuleListMax = 1 << 20;
constexpr size_t kModuleListsMax = 256;

/* Reads the "alias NAME// SET//" lines of one of the converter's module
 * lists into aliases (name key -> set key). */
void ReadModuleList(const std::string &path, std::unordered_map<std::string, std::string> &aliases)
{
    std::ifstream in(path);
    std::streamsize read = 0;
    for (std::string line; read < kModuleListMax && std::getline(in, line);) {
        read += (std::streamsize)line.size() + 1;
        line = line.substr(0, line.find('#'));
        std::vector<std::string> words;
        size_t at = 0;
        while (words.size() < 3 && at < line.size()) {
            at = line.find_first_not_of(" \t\r", at);
            if (at == std::string::npos)
                break;
            const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
            words.push_back(line.substr(at, end - at));
            at = end;
        }
        if (words.size() == 3 && words[0] == "alias") {
            const std::string name = NameKey(words[1].c_str(), words[1].size());
            const std::string set = NameKey(words[2].c_str(), words[2].size());
            if (!name.empty() && !set.empty())
                aliases.emplace(name, set);
        }
    }
}

/* The system converter's aliases (name key -> set key), read once from
 * its module lists: those of GCONV_PATH's folders and of its own folder
 * beside the C library ("gconv-modules" and the ".conf" lists of "gconv-modules.d"). */
const std::unordered_map<std::string, std::string> &SystemAliases()
{
    static const std::unordered_map<std::string, std::string> *const aliases = [] {
        auto *out = new std::unordered_map<std::string, std::string>;
        std::vector<std::string> dirs;
        if (const char *env = getenv("GCONV_PATH")) {
            std::string all = env;
            for (size_t at = 0; at <= all.size();) {
                const size_t end = std::min(all.find(':', at), all.size());
                if (end > at)
                    dirs.push_back(all.substr(at, end - at));
                at = end + 1;
            }
        }
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &info) != 0 && info.dli_fname != nullptr) {
            const std::string lib = info.dli_fname;
            const size_t slash = lib.rfind('/');
            if (slash != std::string::npos)
                dirs.push_back(lib.substr(0, slash) + "/gconv");
        }
        for (const std::string &dir : dirs) {
            ReadModuleList(dir + "/gconv-modules", *out);
            std::vector<std::string> lists;
            if (DIR *d = opendir((dir + "/gconv-modules.d").c_str())) {
                while (const dirent *e = readdir(d)) {
                    const std::string name = e->d_name;
                    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 &&
                        lists.size() < kModuleListsMax)
                        lists.push_back(dir + "/gconv-modules.d/" + name);
                }
                closedir(d);
            }
            std::sort(lists.begin(), lists.end());
            for (const std::string &l : lists)
                ReadModuleList(l, *out);
        }
        /* An alias of an alias names the set at the chain's end. */
        for (auto &a : *out) {
            for (int step = 0; step < 8; ++step) {
                auto next = out->find(a.second);
                if (next == out->end() || next->second == a.second)
                    break;
                a.second = next->second;
            }
        }
        return out;
    }();
    return *aliases;
}

/* Names whose keys a thread has made, the latest kept: a name seen again
 * costs its comparison only. */
struct CharsetKeyCached {
    char name[32];
    char key[32];
};
constexpr size_t kCharsetKeysCached = 8;
thread_local CharsetKeyCached charsetKeys[kCharsetKeysCached];
thread_local size_t charsetKeyNext = 0;

/* The key of a charset name: names of one character set have one key
 * (every alias the system converter knows, then ours above). */
void CharsetKey(const char *name, char (&key)[32])
{
    const size_t len = strlen(name);
    const bool cachable = len > 0 && len < sizeof key;
    if (cachable)
        for (const CharsetKeyCached &c : charsetKeys)
            if (memcmp(c.name, name, len + 1) == 0) {
                memcpy(key, c.key, sizeof key);
                return;
            }
    std::string k = NameKey(name, len);
    const auto &system = SystemAliases();
    auto it = system.find(k);
    if (it != system.end())
        k = it->second;
    for (const CharsetAlias &a : kCharsetAliases) {
        if (k == a.key) {
            k = a.set;
            break;
        }
    }
    snprintf(key, sizeof key, "%s", k.c_str());
    if (cachable) {
        CharsetKeyCached &c = charsetKeys[charsetKeyNext++ % kCharsetKeysCached];
        memcpy(c.name, name, len + 1);
        memcpy(c.key, key, sizeof key);
    }
}

bool AllWhite(const char *s, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n')
            return false;
    return true;
}

} // namespace

extern "C" ZQ_BOOL ZQ_Charset_ReadAsWindows1252(const char *label)
{
    if (!label || !*label)
        return FALSE;
    /* A name of our table (IANA's) is answered by it: the system
     * converter's lists are read only for another. */
    const std::string k = NameKey(label, strlen(label));
    const char *set = nullptr;
    for (const CharsetAlias &a : kCharsetAliases)
        if (k == a.key || k == a.set) {
            set = a.set;
            break;
        }
    char key[32];
    if (!set) {
        CharsetKey(label, key);
        set = key;
    }
    return strcmp(set, "iso88591") == 0 || strcmp(set, "usascii") == 0 ? TRUE : FALSE;
}

extern "C" ZQ_RS ZQ_Printable_BodyEncode(uint32_t sourceSize, const char *source, ZQ_BOOL mail,
                                         uint32_t destSize, char *dest, uint32_t *destUsed)
{
    if ((sourceSize && !source) || (destSize && !dest) || !destUsed)
        return ZQ_RSInvalidParameter;
    uint32_t used = 0, lineLen = 0;
    ZQ_RS rs = ZQ_RSNoError;
    auto put = [&](const char *piece, uint32_t len) {
        if ((uint64_t)used + len > destSize)
            return false;
        memcpy(dest + used, piece, len);
        used += len;
        lineLen += len;
        return true;
    };
    for (uint32_t i = 0; i < sourceSize; ++i) {
        if (lineLen > 68) {
            if (!put("=\r\n", 3)) {
                rs = ZQ_RSBufferOverflow;
                break;
            }
            lineLen = 0;
        }
        unsigned char c = (unsigned char)source[i];
        bool ok;
        if (c < 32 || c >= 128 || c == '=') {
            char piece[3] = {'=', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
            ok = put(piece, 3);
        } else if (mail && c == '.' && lineLen == 0) {
            ok = put("..", 2); /* SMTP dot-stuffing */
        } else {
            ok = put(&source[i], 1);
        }
        if (!ok) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
    }
    *destUsed = used;
    return rs;
}

extern "C" ZQ_RS ZQ_Printable_BodyDecodeInt(uint32_t sourceSize, const char *source,
                                            ZQ_BOOL header, uint32_t destSize, char *destBuff,
                                            uint32_t *destUsed)
{
    if ((sourceSize && !source) || (destSize && !destBuff) || !destUsed)
        return ZQ_RSInvalidParameter;
    uint32_t used = 0;
    ZQ_RS rs = ZQ_RSNoError;
    for (uint32_t i = 0; i < sourceSize;) {
        if (used >= destSize) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        char c = source[i];
        if (header && c == '_') {
            destBuff[used++] = ' ';
            ++i;
        } else if (c == '=' && i + 2 < sourceSize) {
            int hi = HexValue(source[i + 1]);
            int lo = HexValue(source[i + 2]);
            if (source[i + 1] == '\r' && source[i + 2] == '\n') {
                i += 3; /* soft line break */
            } else if (hi >= 0 && lo >= 0) {
                destBuff[used++] = (char)(hi << 4 | lo);
                i += 3;
            } else {
                destBuff[used++] = c;
                ++i;
            }
        } else {
            destBuff[used++] = c;
            ++i;
        }
    }
    *destUsed = used;
    return rs;
}

extern "C" ZQ_RS ZQ_Printable_BodyDecode(uint32_t sourceSize, const char *source,
                                         uint32_t destSize, char *destBuff, uint32_t *destUsed)
{
    return ZQ_Printable_BodyDecodeInt(sourceSize, source, FALSE, destSize, destBuff, destUsed);
}

extern "C" ZQ_RS ZQ_Printable_HeaderEncode(uint32_t sourceSize, const ZQ_WCHAR *source,
                                           const char *destCharset, uint32_t destSize, char *dest,
                                           uint32_t *destUsed)
{
    if ((sourceSize && !source) || !destCharset || (destSize && !dest) || !destUsed)
        return ZQ_RSInvalidParameter;
    *destUsed = 0;
    Converter conv(zq_iconv_open(destCharset, kUcs2));
    if (!conv.cd)
        return ZQ_RSInvalidCharset;
    size_t nameLen = strlen(destCharset);
    size_t prefixLen = nameLen + 5; /* "=?" name "?B?" */
    if (destSize < prefixLen + 2)   /* and "?=" behind the text */
        return ZQ_RSBufferOverflow;

    /* Room for the converted text: four bytes per UCS-2 unit hold UTF-8
     * (three at most) and the shift sequences of stateful charsets. */
    size_t capacity = (size_t)sourceSize * 4;
    std::unique_ptr<char[]> converted(new (std::nothrow) char[capacity + 1]);
    if (!converted)
        return ZQ_RSOutOfMemory;
    const char *in = reinterpret_cast<const char *>(source);
    size_t inLeft = (size_t)sourceSize * sizeof(ZQ_WCHAR);
    char *out = converted.get();
    size_t outLeft = capacity;
    while (inLeft > 0) {
        if (zq_iconv(conv.cd, &in, &inLeft, &out, &outLeft) != ZQ_ICONV_ERROR)
            break;
        if (errno != EILSEQ || outLeft == 0)
            break; /* limit reached, or nothing sensible left to convert */
        *out++ = '?';
        --outLeft;
        in += sizeof(ZQ_WCHAR);
        inLeft = inLeft > sizeof(ZQ_WCHAR) ? inLeft - sizeof(ZQ_WCHAR) : 0;
    }
    zq_iconv(conv.cd, nullptr, nullptr, &out, &outLeft); /* closing sequence, if any */
    uint32_t convertedLen = (uint32_t)(out - converted.get());

    memcpy(dest, "=?", 2);
    memcpy(dest + 2, destCharset, nameLen);
    memcpy(dest + 2 + nameLen, "?B?", 3);
    uint32_t encoded = 0;
    ZQ_RS rs = ZQ_UU_EncodeLine(convertedLen, converted.get(), destSize - (uint32_t)prefixLen - 2,
                                dest + prefixLen, &encoded);
    if (rs != ZQ_RSNoError)
        return rs;
    /* The encoder left at least one byte more than it used, beside the two
     * kept for "?=": room for the terminator. */
    uint32_t end = (uint32_t)prefixLen + encoded;
    dest[end++] = '?';
    dest[end++] = '=';
    dest[end] = '\0';
    *destUsed = end;
    return ZQ_RSNoError;
}

namespace {

/* One encoded word: "=?" charset "?" B|Q "?" text "?=", its text decoded
 * to bytes. */
struct EncodedWord {
    char charset[32];
    char key[32]; /* of the charset (CharsetKey) */
    uint32_t len = 0;
    uint32_t size = 0; /* of the word in the source */
    /* Room for n decoded bytes: the word's own for a short text (as
     * most are), else from the heap. NULL without memory. */
    char *room(uint32_t n)
    {
        if (n <= sizeof small)
            return bytes = small;
        heap.reset(new (std::nothrow) char[n]);
        return bytes = heap.get();
    }
    char *bytes = nullptr;

  private:
    char small[160];
    std::unique_ptr<char[]> heap;
};

/* The base64 text of an encoded word, read as Python's email package and
 * GMime read it: characters outside the alphabet are passed over, the
 * first complete padding ends the text, a group left short without its
 * padding gives the bytes it holds. False (no decoding) when one
 * character of a group is left over. out has room for len bytes. */
bool DecodeWordBase64(const char *text, uint32_t len, char *out, uint32_t *outLen)
{
    uint32_t used = 0, bits = 0, inGroup = 0, pads = 0;
    uint32_t acc = 0;
    for (uint32_t i = 0; i < len; ++i) {
        if (text[i] == '=') {
            if (inGroup >= 2 && inGroup + ++pads >= 4) {
                inGroup = 0;
                break;
            }
            continue;
        }
        int v = zq_text::Base64Value(text[i]);
        if (v < 0)
            continue;
        pads = 0;
        acc = (acc << 6 | (uint32_t)v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[used++] = (char)(acc >> bits);
        }
        inGroup = (inGroup + 1) % 4;
    }
    *outLen = used;
    return inGroup != 1;
}

/* Reads the encoded word at `at` (left bytes, starting with "=?"); false
 * when it is none: malformed, or its text does not decode. */
bool ReadWord(const char *at, uint32_t left, EncodedWord &w)
{
    const char *end = at + left;
    const char *name = at + 2;
    const char *q = static_cast<const char *>(memchr(name, '?', (size_t)(end - name)));
    if (!q || q == name || q - name > 31 || end - q < 3 || q[2] != '?')
        return false;
    memcpy(w.charset, name, (size_t)(q - name));
    w.charset[q - name] = '\0';
    /* ISO-8859-1 and US-ASCII, by any of their names, are read as
     * WINDOWS-1252 (its superset, as mail programs write them). */
    if (ZQ_Charset_ReadAsWindows1252(w.charset))
        strcpy(w.charset, kDefaultHeaderCharset);
    CharsetKey(w.charset, w.key);
    char kind = q[1];
    bool base64 = kind == 'B' || kind == 'b';
    if (!base64 && kind != 'Q' && kind != 'q')
        return false;
    const char *text = q + 3;
    const char *stop = nullptr;
    for (const char *p = text; p + 1 < end; ++p) {
        if (p[0] == '?' && p[1] == '=') {
            stop = p;
            break;
        }
    }
    if (!stop)
        return false;
    uint32_t textLen = (uint32_t)(stop - text);
    uint32_t room = textLen + 4;
    char *bytes = w.room(room);
    if (!bytes)
        return false;
    if (base64 ? !DecodeWordBase64(text, textLen, bytes, &w.len)
               : ZQ_Printable_BodyDecodeInt(textLen, text, TRUE, room, bytes, &w.len) != ZQ_RSNoError)
        return false;
    w.size = (uint32_t)(stop + 2 - at);
    return true;
}

} // namespace

extern "C" ZQ_RS ZQ_Printable_HeaderDecode(uint32_t sourceSize, const char *source,
                                           const char *defaultCharset, uint32_t destSize,
                                           ZQ_WCHAR *destBuff, uint32_t *destUsed)
{
    if ((sourceSize && !source) || (destSize && !destBuff) || !destUsed)
        return ZQ_RSInvalidParameter;
    *destUsed = 0;
    if (!defaultCharset || !defaultCharset[0])
        defaultCharset = kDefaultHeaderCharset;
    Converter plain(zq_iconv_open(kUcs2, defaultCharset));
    if (!plain.cd)
        return ZQ_RSInvalidCharset;

    WideSink sink{destBuff, destSize, 0};
    ZQ_RS rs = ZQ_RSNoError;
    uint32_t pos = 0;
    bool afterWord = false; /* the last thing decoded was an encoded word */
    /* The encoded word read ahead behind white space (words[0]), decoded
     * once, and the position where it starts. */
    EncodedWord words[2];
    bool ahead = false;
    uint32_t aheadAt = 0;
    /* The bytes of adjacent encoded words in one charset, converted
     * together: a character may be split between two words. Words give
     * fewer bytes than their text, so the source's size holds them all. */
    std::unique_ptr<char[]> joined;
    uint32_t joinedLen = 0;
    char joinedCharset[sizeof words[0].charset] = "";
    char joinedKey[sizeof words[0].key] = "";
    auto flush = [&]() {
        bool ok = true;
        if (joinedLen > 0) {
            /* A name of ours the converter does not know (csGBK) is
             * opened by its set's key (GBK). */
            Converter named(zq_iconv_open(kUcs2, joinedCharset));
            if (!named.cd)
                named.cd = zq_iconv_open(kUcs2, joinedKey);
            ok = ConvertToWide(named.cd ? named.cd : plain.cd, joined.get(), joinedLen, sink);
        }
        joinedLen = 0;
        joinedCharset[0] = '\0';
        joinedKey[0] = '\0';
        return ok;
    };
    while (pos < sourceSize) {
        if (sink.used >= sink.size) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        const char *at = source + pos;
        uint32_t left = sourceSize - pos;
        if (at[0] != '=') {
            const char *eq = static_cast<const char *>(memchr(at, '=', left));
            uint32_t len = eq ? (uint32_t)(eq - at) : left;
            pos += len;
            /* White space between two encoded words is no part of the
             * text (RFC 2047 6.2). */
            if (afterWord && eq && len + 1 < left && eq[1] == '?' && AllWhite(at, len) &&
                ReadWord(eq, left - len, words[0])) {
                ahead = true;
                aheadAt = pos;
                continue;
            }
            afterWord = false;
            if (!flush() || !ConvertToWide(plain.cd, at, len, sink)) {
                rs = ZQ_RSBufferOverflow;
                break;
            }
            continue;
        }
        if (left >= 3 && at[1] == '\r' && at[2] == '\n') {
            pos += 3;
            continue;
        }
        const bool readAhead = ahead && aheadAt == pos;
        ahead = false;
        EncodedWord &word = readAhead ? words[0] : words[1];
        if (!readAhead && (left < 2 || at[1] != '?' || !ReadWord(at, left, word))) {
            /* No encoded word (or one that does not decode): the "=" is
             * text, and so is what follows it, as it was written. */
            afterWord = false;
            pos += 1;
            if (!flush() || !ConvertToWide(plain.cd, at, 1, sink)) {
                rs = ZQ_RSBufferOverflow;
                break;
            }
            continue;
        }
        pos += word.size;
        afterWord = true;
        /* words in one character set join, whatever name each gives it */
        if (strcmp(joinedKey, word.key) != 0 && !flush()) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        if (!joined) {
            joined.reset(new (std::nothrow) char[sourceSize]);
            if (!joined) {
                rs = ZQ_RSOutOfMemory;
                break;
            }
        }
        memcpy(joined.get() + joinedLen, word.bytes, word.len);
        if (joinedLen == 0) {
            strcpy(joinedCharset, word.charset);
            strcpy(joinedKey, word.key);
        }
        joinedLen += word.len;
    }
    if (rs == ZQ_RSNoError && !flush())
        rs = ZQ_RSBufferOverflow;
    *destUsed = sink.used;
    return rs;
}
