// Test helpers for WBXML documents: hex texts, and the independent decoder
// wbxml2xml (Debian package libwbxml2-utils).
#ifndef WBXML_CHECK_H
#define WBXML_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wbxml_check {

inline std::string Hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t k = 0; k < n; k++) {
        if (k)
            out += ' ';
        out += digits[p[k] >> 4];
        out += digits[p[k] & 0x0F];
    }
    return out;
}

// "02 05 6A 'abc' 00": hex octets and quoted text.
inline std::vector<unsigned char> Bytes(const std::string &notation)
{
    std::vector<unsigned char> out;
    for (size_t k = 0; k < notation.size();) {
        if (notation[k] == ' ') {
            k++;
        } else if (notation[k] == '\'') {
            size_t end = notation.find('\'', k + 1);
            out.insert(out.end(), notation.begin() + k + 1, notation.begin() + end);
            k = end + 1;
        } else {
            out.push_back(static_cast<unsigned char>(std::stoi(notation.substr(k, 2), nullptr, 16)));
            k += 2;
        }
    }
    return out;
}

inline std::string HexOf(const std::string &notation)
{
    std::vector<unsigned char> b = Bytes(notation);
    return Hex(b.data(), b.size());
}

inline bool DecoderThere()
{
    return std::system("command -v wbxml2xml > /dev/null 2>&1") == 0;
}

// The document as wbxml2xml reads it (compact form, language forced when
// given), without the XML declaration and the document type line unless
// asked; "error" when it refuses it.
inline std::string Decode(const unsigned char *p, size_t n, const char *language = nullptr,
                          bool prolog = false)
{
    {
        std::ofstream out("wbxml_check.wbxml", std::ios::binary);
        out.write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
    }
    std::remove("wbxml_check.xml");
    std::string command = "wbxml2xml -m 0 ";
    if (language)
        command += std::string("-l ") + language + " ";
    command += "-o wbxml_check.xml wbxml_check.wbxml > wbxml_check.log 2>&1";
    if (std::system(command.c_str()) != 0)
        return "error";
    std::ifstream in("wbxml_check.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    if (prolog)
        return xml;
    // Drop the prolog: everything before the root element.
    size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string::npos &&
           (xml.compare(pos, 2, "<?") == 0 || xml.compare(pos, 2, "<!") == 0))
        pos = xml.find('>', pos) + 1;
    xml = pos == std::string::npos ? "" : xml.substr(pos);
    while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r'))
        xml.pop_back();
    return xml;
}

} // namespace wbxml_check

#endif
