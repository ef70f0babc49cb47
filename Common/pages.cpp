/*
 * Reads and writes the settings behind the configuration pages, and works out what each page shows
 * and whether it may be left. The page objects keep no copy of the settings: getters read the
 * shared ZQ_Config each time and setters write to it at once, so a Leave check sees what earlier
 * edits stored. Only a refused port is remembered in the page itself, because it never reaches the
 * configuration. The address list built from the network interfaces feeds both the listen address
 * check and the DNS check, which runs as a start step, an optional lookup and a result step.
 */
#include "qvl_pages.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "qvl.h"
#include "qvl_common.h"
#include "zq_user_entry.h"
#include "zq_program.h"

namespace {

struct PageString {
    int id;
    const char *text;
};

// Looked up by id, not by position, so gaps in the numbering are harmless and the order is free.
// If an id appeared twice, the first entry would win. Code below refers to these numbers directly
// (50 to 56, 94 to 96), so renumbering an entry means changing its users too.
const PageString pageStrings[] = {
    {1, "Alerts"},
    {2, "Alerts"},
    {3, "These parameters determine how events get logged."},
    {11, "HTTP Settings"},
    {12, "HTTP Settings"},
    {13, "These parameters determine how to get to the Quelvane from the Internet."},
    {21, "Administrator"},
    {22, "Administrator Account"},
    {23, "Specify a user and password you'll use to access the Quelvane."},
    {31, "Telephony Settings"},
    {32, "Telephony Settings"},
    {33, "These parameters help the Quelvane analyze telephone numbers."},
    {41, "Connection Settings"},
    {42, "Connection Settings"},
    {43, "The Quelvane needs an active Iternet Connection. Should it dial one?"},
    {50, "You must supply a DNS name first!"},
    {51, "Resolving DNS name..."},
    {52, "Could not resolve DNS name!"},
    {53, "The DNS name resolved to an IP address on your PC. This address needs to be accessible from the internet "
         "to be correct."},
    {54, "The DNS name supplied does not resolve to an IP address on your PC. This means that it cannot be verified "
         "to be correct. It could be correct if you are behind a firewall or have a connection that still needs to "
         "be dialed."},
    {55, "You supplied an IP address that belongs to your PC. This address needs to be accessible from the internet "
         "to be correct."},
    {56, "The IP address you supplied does not belong to your PC. This means that it cannot be verified to be "
         "correct. It could be correct if you are behind a firewall or have a connection that still needs to be "
         "dialed."},
    {91, "Quelvane"},
    {92, "Configure the Quelvane"},
    {93, "Quelvane Configuration Wizard"},
    {94, "You have chosen to discard alerts issued by the Quelvane. It is recommended to have alerts sent to the "
         "event log. To continue with the current settings press 'Ok'. To change these setting press 'Cancel'."},
    {95, "You have selected an IP address that is currently not available on your system. It may be that the "
         "address you entered is established using a dial-up connection, but this cannot be verified at this point. "
         "Press 'Ok' to accept the value you gave. Press 'Cancel' to change the value."},
    {96, "You need to supply the same password two times."},
};

/* The help keywords of the pages and the tray program, and their places. */
struct HelpTopic {
    const char *keyword;
    const char *topic;
};
// Keywords are matched exactly, case included: "alerts" leads to its page, while "Alerts" would
// fall through to the index. Keywords returned by QVL_HelpKeyword must therefore be spelled here
// letter for letter.
const HelpTopic helpTopics[] = {
    {"Introduction", "index.html"},
    {"Getting Started", "getting_started.html"},
    {"alerts", "alerts.html"},
    {"log to a file", "alerts.html#log_to_a_file"},
    {"log to the event log", "alerts.html#log_to_the_event_log"},
    {"log file directory", "alerts.html#log_file_directory"},
    {"log level", "alerts.html#log_level"},
    {"connection settings", "connection.html"},
    {"http settings", "http.html"},
    {"dns name", "http.html#dns_name"},
    {"ip address", "http.html#ip_address"},
    {"find ip address", "http.html#find_ip_address"},
    {"ip port", "http.html#ip_port"},
    {"administrator", "administrator.html"},
    {"user", "administrator.html#user"},
    {"password", "administrator.html#password"},
    {"telephony settings", "telephony.html"},
    {"country code", "telephony.html#country_code"},
    {"area code", "telephony.html#area_code"},
    {"international dialing prefix", "telephony.html#international_dialing_prefix"},
    {"national dialing prefix", "telephony.html#national_dialing_prefix"},
    {"local dialing prefix", "telephony.html#local_dialing_prefix"},
};

// Indexed by control number minus kFirstControl, so the order must follow the controls: 1019 gives
// index 2, the international prefix. The number of entries must stay equal to kControls, which is
// the bound that Field and SetField check.
const char *const telephonyKeys[] = {"/engine/telephony/country_code", "/engine/telephony/area_code",
                                     "/engine/telephony/international_prefix", "/engine/telephony/national_prefix",
                                     "/engine/telephony/local_prefix"};

// A missing configuration, a failed read and a null value all come back as an empty string, so
// callers cannot tell an unset value from an empty one.
std::string text(ZQ_Config *config, const char *name)
{
    const char *value = nullptr;
    return config != nullptr && ZQ_Config_GetString(config, name, &value) && value != nullptr ? value : "";
}

std::string wideText(ZQ_Config *config, const char *name)
{
    const ZQ_WCHAR *value = nullptr;
    return config != nullptr && ZQ_Config_GetWString(config, name, &value) ? QVL_Utf8(value) : "";
}

// An unset or unreadable value counts as off, the same as a stored false.
bool flag(ZQ_Config *config, const char *name)
{
    uint8_t value = 0;
    return config != nullptr && ZQ_Config_GetBool(config, name, &value) && value != 0;
}

// True for an empty string as well, since there is no character to fail. SetPort therefore tests
// for empty text itself, while SetField relies on this to let a field be cleared.
bool digitsOnly(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts only the full four-part decimal form, so "10.1" is not an address here and
// QVL_DnsCheckStart treats it as a name to look up. *addr is written only on success, in host byte
// order.
bool dotted(const std::string &s, uint32_t *addr)
{
    struct in_addr in;
    if (inet_pton(AF_INET, s.c_str(), &in) != 1)
        return false;
    *addr = ntohl(in.s_addr);
    return true;
}

bool isLocal(const std::string &addr, const std::vector<QVL_IpAddress> &local)
{
    return std::any_of(local.begin(), local.end(), [&](const QVL_IpAddress &ip) { return ip.addr == addr; });
}

}  // namespace

const char *QVL_PageString(int id)
{
    for (const PageString &s : pageStrings)
        if (s.id == id)
            return s.text;
    return "";
}

std::vector<QVL_IpAddress> QVL_IpList(std::vector<uint32_t> addresses)
{
    std::vector<QVL_IpAddress> list = {{"All available", "0.0.0.0"}};
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    for (uint32_t a : addresses) {
        // The limit counts the "All available" line, so at most nine distinct addresses follow it.
        // With twelve, the three numerically highest are dropped.
        if (list.size() >= 10)
            break;
        struct in_addr in;
        in.s_addr = htonl(a);
        char buff[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in, buff, sizeof buff);
        list.push_back({a == INADDR_LOOPBACK ? "Local only" : buff, buff});
    }
    return list;
}

std::vector<QVL_IpAddress> QVL_FindIpAddresses()
{
    std::vector<uint32_t> addresses;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) == 0) {
        // An interface can be listed without an address, so ifa_addr is tested before its family
        // is read. Converting to host byte order here matches what QVL_IpList sorts and converts
        // back.
        for (struct ifaddrs *i = all; i != nullptr; i = i->ifa_next)
            if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
                addresses.push_back(ntohl(reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr));
        freeifaddrs(all);
    }
    // When getifaddrs fails the vector is empty and the result is still usable: it holds just the
    // "All available" line.
    return QVL_IpList(addresses);
}

// The page must be chosen before the control because control numbers repeat between pages: 1006 is
// "log to a file" on the alerts page but "ip address" on the HTTP page.
const char *QVL_HelpKeyword(QVL_PageId page, int control)
{
    switch (page) {
    case QVL_PAGE_ALERTS:
        switch (control) {
        case 1006: return "log to a file";
        case 1007: return "log to the event log";
        case 1008: return "log file directory";
        case 1010:
        case 1011:
        case 1012: return "log level";
        default: return "alerts";
        }
    case QVL_PAGE_HTTP:
        switch (control) {
        case 1000:
        case 1004: return "dns name";
        case 1001:
        case 1006: return "ip address";
        case 1002: return "find ip address";
        case 1003: return "ip port";
        default: return "http settings";
        }
    case QVL_PAGE_ADMIN:
        switch (control) {
        case 1014: return "user";
        case 1015:
        case 1016: return "password";
        default: return "administrator";
        }
    case QVL_PAGE_TELEPHONY:
        switch (control) {
        case 1017: return "country code";
        case 1018: return "area code";
        case 1019: return "international dialing prefix";
        case 1020: return "national dialing prefix";
        case 1021: return "local dialing prefix";
        default: return "telephony settings";
        }
    case QVL_PAGE_CONNECTION:
        return "connection settings";  // the page has no controls
    }
    // Reached only by a page value outside the enumerators handled above. QVL_HelpTopic turns the
    // empty keyword into the index page.
    return "";
}

std::string QVL_HelpDir()
{
    char dir[QVL_PATH_BUFFER];
    struct stat st;
    // The installed help is used only if the folder really exists. Otherwise the path beside the
    // program is returned without a check, so the result may name a folder that is not there.
    if (QVL_InstallDir(sizeof dir, dir) && stat((std::string(dir) + "/help").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(dir) + "/help";
    const char *programDir = ZQ_Program_Dir();
    return std::string(programDir != nullptr ? programDir : ".") + "/help";
}

std::string QVL_HelpTopic(const char *keyword)
{
    // A null keyword matches nothing and ends at the index like an unknown one. The null test
    // stands before strcmp, which must not be given null.
    for (const HelpTopic &t : helpTopics)
        if (keyword != nullptr && strcmp(t.keyword, keyword) == 0)
            return t.topic;
    return "index.html";
}

std::string QVL_HelpUrl(const std::string &helpDir, const char *keyword)
{
    return "file://" + helpDir + "/" + QVL_HelpTopic(keyword);
}

/* ---- Alerts ---- */

bool QVL_AlertsPage::LogToFile() const { return flag(config_, "/engine/alerts/log_to_file"); }
bool QVL_AlertsPage::LogToSystem() const { return flag(config_, "/engine/alerts/log_to_system"); }
std::string QVL_AlertsPage::Directory() const { return text(config_, "/engine/alerts/log_file_directory"); }

int QVL_AlertsPage::LevelButton() const
{
    // Starts at the middle level, which selects 1011 if the read leaves the variable untouched.
    // Levels 3 and 4 share button 1012, and any value outside 1 to 4 also shows as 1011.
    int32_t level = 2;
    ZQ_Config_GetInt(config_, "/engine/alerts/log_level", &level);
    return level == 1 ? 1010 : level == 3 || level == 4 ? 1012 : 1011;
}

void QVL_AlertsPage::SetLogToFile(bool on) { ZQ_Config_SetBool(config_, "/engine/alerts/log_to_file", on); }
void QVL_AlertsPage::SetLogToSystem(bool on) { ZQ_Config_SetBool(config_, "/engine/alerts/log_to_system", on); }

void QVL_AlertsPage::SetDirectory(const std::string &dir)
{
    if (!dir.empty())
        ZQ_Config_SetString(config_, "/engine/alerts/log_file_directory", dir.c_str());
}

void QVL_AlertsPage::SetLevelButton(int button)
{
    // Subtracting 1009 turns buttons 1010 to 1012 into levels 1 to 3, so 1011 stores 2. Level 4 is
    // never written here: a stored 4 shows as button 1012, and setting that button stores 3.
    if (button >= 1010 && button <= 1012)
        ZQ_Config_SetInt(config_, "/engine/alerts/log_level", button - 1009);
}

QVL_Leave QVL_AlertsPage::Leave() const
{
    QVL_Leave leave;
    // Warns only when both targets are off, since alerts would then go nowhere. The flags are read
    // from the configuration, so the view must have passed its edits to the setters before this is
    // called.
    if (!LogToFile() && !LogToSystem()) {
        leave.kind = QVL_Leave::Warning;
        leave.text = QVL_PageString(94);
    }
    return leave;
}

/* ---- HTTP ---- */

bool QVL_HttpPage::Monitor() const { return flag(config_, "/engine/tcp/monitor_address"); }
std::string QVL_HttpPage::ServerName() const { return text(config_, "/engine/http/server_name"); }
std::string QVL_HttpPage::ListenAddress() const { return text(config_, "/engine/http/listen_address"); }

std::string QVL_HttpPage::Port() const
{
    int32_t port = 0;
    // A failed read gives an empty field rather than "0", which would look like a stored port.
    return ZQ_Config_GetInt(config_, "/engine/http/listen_port", &port) ? std::to_string(port) : "";
}

void QVL_HttpPage::SetMonitor(bool on) { ZQ_Config_SetBool(config_, "/engine/tcp/monitor_address", on); }

void QVL_HttpPage::SetServerName(const std::string &name)
{
    // Unlike the listen address, an empty name is stored, so the user can clear it.
    ZQ_Config_SetString(config_, "/engine/http/server_name", name.c_str());
}

void QVL_HttpPage::SetListenAddress(const std::string &addr)
{
    if (!addr.empty())
        ZQ_Config_SetString(config_, "/engine/http/listen_address", addr.c_str());
}

bool QVL_HttpPage::SetPort(const std::string &text)
{
    // The length test runs before atoi, which keeps the number at 99999 or less and within int.
    // "65536" and "0" are refused, while "00080" passes and is stored as 80. After a refusal the
    // previously stored port stays in the configuration.
    badPort_ = text.empty() || text.size() > 5 || !digitsOnly(text) || atoi(text.c_str()) < 1 ||
               atoi(text.c_str()) > 65535;
    if (!badPort_)
        ZQ_Config_SetInt(config_, "/engine/http/listen_port", atoi(text.c_str()));
    return !badPort_;
}

QVL_Leave QVL_HttpPage::Leave(const std::vector<QVL_IpAddress> &local) const
{
    QVL_Leave leave;
    // badPort_ reflects the last SetPort call and starts false, so a port that was never edited is
    // not checked here. The port error comes first and hides the address warning until the port is
    // corrected.
    if (badPort_) {
        leave.kind = QVL_Leave::Error;
        leave.text = "The IP port must be a number from 1 to 65535.";
    } else if (!isLocal(ListenAddress(), local)) {
        leave.kind = QVL_Leave::Warning;
        leave.text = QVL_PageString(95);
    }
    return leave;
}

/* ---- Administrator ---- */

std::string QVL_AdminPage::User() const { return wideText(config_, "/module/users/admin_user"); }
std::string QVL_AdminPage::Password() const
{
    /* The built-in password is never offered: the user chooses one. */
    std::string stored = wideText(config_, "/module/users/admin_password");
    return stored == QVL_DEFAULT_ADMIN_PASSWORD ? std::string() : stored;
}

void QVL_AdminPage::SetUser(const std::string &user)
{
    if (!user.empty())
        ZQ_Config_SetWString(config_, "/module/users/admin_user", QVL_Utf16(user).c_str());
}

// The checks run from the plainest mistake to the most specific, and the first that applies
// decides the message. They also apply when `typed` is false: Password() shows the built-in
// default as empty, so leaving untouched fields in that state is refused with the request to
// choose a password.
QVL_Leave QVL_AdminPage::Leave(const std::string &password, const std::string &retyped, bool typed)
{
    QVL_Leave leave;
    // Length is counted in UTF-16 units, not in bytes of the UTF-8 text: eight letters "é" are 16
    // bytes but 8 units, and so meet the minimum of 8.
    const size_t units = QVL_Utf16(password).size();
    if (password.empty() && retyped.empty()) {
        leave.kind = QVL_Leave::Error;
        leave.text = "Choose a password for the administrator and type it in both password fields.";
    } else if (password != retyped) {
        leave.kind = QVL_Leave::Error;
        leave.text = QVL_PageString(96);
    } else if (units < QVL_ADMIN_PASSWORD_MIN) {
        leave.kind = QVL_Leave::Error;
        leave.text = "The administrator password is shorter than " + std::to_string(QVL_ADMIN_PASSWORD_MIN) +
                     " characters. Choose a longer one.";
    } else if (units > ZQ_ENGINE_PASSWORD_MAX) {
        leave.kind = QVL_Leave::Error;
        leave.text = "The administrator password is longer than " + std::to_string(ZQ_ENGINE_PASSWORD_MAX) +
                     " characters. Choose a shorter one.";
    } else if (password == QVL_DEFAULT_ADMIN_PASSWORD) {
        leave.kind = QVL_Leave::Error;
        leave.text = "The administrator password is still the built-in default. Choose a password of your own.";
    } else if (typed) {
        // Storing the password is not enough for the service to adopt it. QVL_ConfigPasswordTyped
        // makes the next save write an empty taken-password record, which tells the service to
        // take the configured one at its next start.
        ZQ_Config_SetWString(config_, "/module/users/admin_password", QVL_Utf16(password).c_str());
        QVL_ConfigPasswordTyped();
    }
    return leave;
}

/* ---- Telephony ---- */

std::string QVL_TelephonyPage::Field(int control) const
{
    int i = control - kFirstControl;
    return i >= 0 && i < kControls ? text(config_, telephonyKeys[i]) : "";
}

bool QVL_TelephonyPage::SetField(int control, const std::string &digits)
{
    int i = control - kFirstControl;
    // The range test guards the index into telephonyKeys. Text is refused as a whole, so "+49"
    // stores nothing, while empty text passes and clears the setting.
    if (i < 0 || i >= kControls || !digitsOnly(digits))
        return false;
    ZQ_Config_SetString(config_, telephonyKeys[i], digits.c_str());
    return true;
}

/* ---- Connection ---- */

const char *QVL_ConnectionNote()
{
    return "Dial-up connections are managed by the system (NetworkManager, pppd or the like), not by the Quelvane: "
           "it uses the Internet connection the system has up and never dials one itself. There is nothing to set "
           "here.";
}

/* ---- DNS check ---- */

QVL_DnsCheck QVL_DnsCheckStart(const std::string &name, const std::vector<QVL_IpAddress> &local)
{
    // The defaults describe a failure: error icon, OK off, Cancel on. The empty-name case
    // therefore only needs to set its text.
    QVL_DnsCheck check;
    uint32_t addr;
    if (name.empty()) {
        check.text = 50;
    } else if (dotted(name, &addr)) {
        bool mine = isLocal(name, local);
        check.icon = mine ? QVL_DnsCheck::IconInformation : QVL_DnsCheck::IconWarning;
        check.text = mine ? 55 : 56;
        check.okEnabled = true;
    } else {
        check.icon = QVL_DnsCheck::IconInformation;
        check.text = 51;
        // Both buttons stay off while the lookup runs, as okEnabled keeps its default of false.
        // The dialog gets its buttons back from the result of QVL_DnsCheckResolved.
        check.cancelEnabled = false;
        check.lookup = true;
    }
    return check;
}

QVL_DnsCheck QVL_DnsCheckResolved(bool found, const std::string &addr, const std::vector<QVL_IpAddress> &local)
{
    QVL_DnsCheck check;
    // `addr` is not read when nothing was found, so it may be empty then.
    if (!found) {
        check.text = 52;
        return check;
    }
    bool mine = isLocal(addr, local);
    check.icon = mine ? QVL_DnsCheck::IconInformation : QVL_DnsCheck::IconWarning;
    check.text = mine ? 53 : 54;
    check.okEnabled = true;
    // Cancel is offered only when the address is not one of this machine's and the user may want
    // to go back. QVL_DnsCheckStart, by contrast, leaves it on for a typed address even if that is
    // local.
    check.cancelEnabled = !mine;
    return check;
}

QVL_DnsCheck QVL_DnsCheckName(const std::string &name, const std::vector<QVL_IpAddress> &local,
                              const QVL_Resolver &resolve)
{
    QVL_DnsCheck check = QVL_DnsCheckStart(name, local);
    if (!check.lookup)
        return check;
    std::string found;
    // An empty resolver counts as a failed lookup and gives string 52 instead of a call that would
    // throw.
    bool ok = resolve && resolve(name, &found);
    return QVL_DnsCheckResolved(ok, found, local);
}

bool QVL_ResolveName(const std::string &name, std::string *addr)
{
    struct addrinfo hints = {};
    // Asking for IPv4 only is what permits the cast to sockaddr_in below. Naming one socket type
    // keeps the resolver from returning each address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    char buff[INET_ADDRSTRLEN];
    // The address is copied out as text before freeaddrinfo releases the list it lives in. On
    // failure the function has already returned and *addr is unchanged.
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, buff, sizeof buff);
    freeaddrinfo(res);
    *addr = buff;
    return true;
}
