/* The addresses users signed on from, remembered across restarts. */
#include "http_signon_known.h"

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "http_signon.h"
#include "zq_ip.h"
#include "zq_file_replace.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const char kFirstLine[] = "qvl-signon-addresses 1";

std::string file;
/* The addresses of each user, oldest first. */
std::unordered_map<std::string, std::vector<std::string>> known;
/* The users in the order they last signed on from a new address, oldest
 * first: when HTTP_SIGNON_ADDRESSES_MAX users are remembered, the oldest
 * goes. */
std::vector<std::string> users;

std::string encoded(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c == '%' || c < 0x20 || c > 0x7E) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* False for a name that is not written as encoded() writes it. */
bool decoded(const std::string &text, std::string *name)
{
    name->clear();
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E)
            return false;
        if (c != '%') {
            name->push_back(static_cast<char>(c));
            continue;
        }
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return false;
        name->push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return !name->empty();
}

/* Whether the text can be an address as the guard keeps them: printable
 * characters without blanks, not longer than an address text. */
bool addressLike(const std::string &text)
{
    return !text.empty() && text.size() <= ZQ_IP_TEXT_MAX &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

/* Adds without writing; true when it is new. */
bool add(const std::string &user, const std::string &address)
{
    auto mine = known.find(user);
    if (mine == known.end()) {
        if (known.size() >= HTTP_SIGNON_ADDRESSES_MAX && !users.empty()) {
            known.erase(users.front());
            users.erase(users.begin());
        }
        mine = known.emplace(user, std::vector<std::string>()).first;
    }
    std::vector<std::string> &addresses = mine->second;
    auto at = std::find(addresses.begin(), addresses.end(), address);
    const bool fresh = at == addresses.end();
    if (!fresh)
        addresses.erase(at);
    else if (addresses.size() >= HTTP_SIGNON_KNOWN_ADDRESSES)
        addresses.erase(addresses.begin());
    addresses.push_back(address);
    if (fresh) {
        users.erase(std::remove(users.begin(), users.end(), user), users.end());
        users.push_back(user);
    }
    return fresh;
}

void load()
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != kFirstLine) {
        if (in)
            ZQ_TRACE_WARN("Engine:HTTP", "SignOnAddresses: %s is no list of sign-on addresses, not read",
                          file.c_str());
        return;
    }
    size_t passed = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        std::string name;
        if (tab == std::string::npos || !addressLike(line.substr(0, tab)) || !decoded(line.substr(tab + 1), &name)) {
            passed++;
            continue;
        }
        add(name, line.substr(0, tab));
    }
    if (passed != 0)
        ZQ_TRACE_WARN("Engine:HTTP", "SignOnAddresses: %zu unreadable lines of %s passed over", passed, file.c_str());
}

void save()
{
    if (file.empty())
        return;
    std::string text = std::string(kFirstLine) + "\n";
    for (const std::string &user : users) {
        auto mine = known.find(user);
        if (mine == known.end())
            continue;
        for (const std::string &address : mine->second)
            text += address + "\t" + encoded(user) + "\n";
    }
    const ZQ_RS rs = ZQ_File_Replace(file.c_str(), text.data(), text.size());
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:HTTP", "SignOnAddresses: %s not written (%s)", file.c_str(), ZQ_RS_ToString(rs));
}

}  // namespace

void httpKnownStart(const std::string &path)
{
    httpKnownReset();
    file = path;
    /* What a rewrite cut short left beside the file goes first. */
    if (!file.empty() && ZQ_File_ReplaceLeftoversRemove(file.c_str(), nullptr) != ZQ_RSNoError)
        ZQ_TRACE_WARN("Engine:HTTP", "SignOnAddresses: not every unfinished copy of %s removed", file.c_str());
    if (!file.empty())
        load();
}

bool httpKnownHas(const std::string &user, const std::string &address)
{
    auto mine = known.find(user);
    return !address.empty() && mine != known.end() &&
           std::find(mine->second.begin(), mine->second.end(), address) != mine->second.end();
}

void httpKnownAdd(const std::string &user, const std::string &address)
{
    if (!address.empty() && add(user, address))
        save();
}

void httpKnownReset()
{
    known.clear();
    users.clear();
}
