/* The logic of the configuration pages, toolkit-free: what each page
 * shows, how its fields are written into the configuration (at once, as
 * the view reports each edit), what leaving a page checks, the keyword of
 * its context help, the machine's addresses and the check of the web
 * interface's DNS name. The views (sheet and wizard) only show this. */
#ifndef QVL_PAGES_H
#define QVL_PAGES_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "zq_config.h"

/* The texts the pages show, by their numbers (1 to 96); empty when none. */
const char *QVL_PageString(int id);

/* The outcome of leaving a page. */
struct QVL_Leave {
    enum Kind { Ok, Warning, Error } kind = Ok;
    std::string text; /* Warning: "Warning" box with OK and Cancel (Cancel
                         keeps the page); Error: "Error" box, the page stays */
};

/* One line of the address picker: shown text and the dotted address. */
struct QVL_IpAddress {
    std::string text;
    std::string addr;
};
/* "All available" (0.0.0.0), then the given IPv4 addresses (host byte
 * order) sorted, 127.0.0.1 shown as "Local only"; at most 10 lines. */
std::vector<QVL_IpAddress> QVL_IpList(std::vector<uint32_t> addresses);
/* The list for this machine's IPv4 addresses (getifaddrs); only the first
 * line when they cannot be read. */
std::vector<QVL_IpAddress> QVL_FindIpAddresses();

enum QVL_PageId { QVL_PAGE_ALERTS, QVL_PAGE_CONNECTION, QVL_PAGE_HTTP, QVL_PAGE_ADMIN, QVL_PAGE_TELEPHONY };

/* The keyword of a control's context help ("alerts", "http settings" ...
 * for any other control of the page). */
const char *QVL_HelpKeyword(QVL_PageId page, int control);
/* The help pages (plain HTML, one per configuration page, an introduction
 * and a getting-started page): the folder "help" under Install_Dir, else
 * the folder "help" beside the program. */
std::string QVL_HelpDir();
/* The page, and the place on it, of a help keyword ("telephony.html#area_code");
 * the index of the help, "index.html", for a keyword it does not know. */
std::string QVL_HelpTopic(const char *keyword);
/* "file://<helpDir>/<topic of the keyword>". */
std::string QVL_HelpUrl(const std::string &helpDir, const char *keyword);

/* Alerts (controls 1006 to 1012). */
class QVL_AlertsPage {
public:
    explicit QVL_AlertsPage(ZQ_Config *config) : config_(config) {}
    bool LogToFile() const;
    bool LogToSystem() const;
    std::string Directory() const;
    /* 1010, 1011 or 1012: the radio button of the stored level. */
    int LevelButton() const;
    void SetLogToFile(bool on);
    void SetLogToSystem(bool on);
    /* An empty text is not stored. */
    void SetDirectory(const std::string &dir);
    void SetLevelButton(int button);
    QVL_Leave Leave() const;

private:
    ZQ_Config *config_;
};

/* HTTP settings (controls 1000 to 1006). */
class QVL_HttpPage {
public:
    explicit QVL_HttpPage(ZQ_Config *config) : config_(config) {}
    bool Monitor() const;
    std::string ServerName() const;
    std::string ListenAddress() const;
    std::string Port() const;
    /* Checked, the name, address, Resolve and Select are disabled. */
    void SetMonitor(bool on);
    void SetServerName(const std::string &name);
    /* An empty text is not stored. */
    void SetListenAddress(const std::string &addr);
    /* Stored when it is a port number (1 to 65535); false otherwise, and
     * the page cannot be left until it is one. */
    bool SetPort(const std::string &text);
    /* Refuses a port field that is not a port number; warns when the listen
     * address is none of `local`. */
    QVL_Leave Leave(const std::vector<QVL_IpAddress> &local) const;

private:
    ZQ_Config *config_;
    bool badPort_ = false;
};

/* Administrator (controls 1014 to 1016). */
class QVL_AdminPage {
public:
    explicit QVL_AdminPage(ZQ_Config *config) : config_(config) {}
    std::string User() const;
    /* Shown in both password fields: the stored password, empty while it
     * is the built-in default. */
    std::string Password() const;
    /* An empty text is not stored. */
    void SetUser(const std::string &user);
    /* Leaving stores the password when both fields are equal, of
     * QVL_ADMIN_PASSWORD_MIN to ZQ_ENGINE_PASSWORD_MAX UTF-16 units (the web
     * interface's rule) and not the built-in default; else an error that
     * says which (two empty fields: choose one), and the page stays. A
     * password typed into the fields (`typed`) becomes the administrator's
     * at the service's next start (QVL_ConfigPasswordTyped); the fields as
     * they were shown store nothing, so that a password changed on the web
     * interface since stays. */
    QVL_Leave Leave(const std::string &password, const std::string &retyped, bool typed = true);

private:
    ZQ_Config *config_;
};

/* Telephony settings: five digit fields, 1017 to 1021. */
class QVL_TelephonyPage {
public:
    explicit QVL_TelephonyPage(ZQ_Config *config) : config_(config) {}
    static const int kFirstControl = 1017;
    static const int kControls = 5;
    std::string Field(int control) const;
    /* Digits only; false (nothing stored) for other text. */
    bool SetField(int control, const std::string &digits);

private:
    ZQ_Config *config_;
};

/* Connection settings: the system manages dial-up connections (the
 * Quelvane never dials one), so the page only says so; it has no settings. */
const char *QVL_ConnectionNote();

/* The DNS check of the web interface's name (dialog 209). */
struct QVL_DnsCheck {
    enum Icon { IconError, IconInformation, IconWarning } icon = IconError;
    int text = 0; /* string number 50 to 56 */
    bool okEnabled = false;
    bool cancelEnabled = true;
    bool lookup = false; /* a name to resolve: string 51, both buttons off */
};
/* What the dialog shows first: the outcome for an empty name or a dotted
 * address, else `lookup` set. */
QVL_DnsCheck QVL_DnsCheckStart(const std::string &name, const std::vector<QVL_IpAddress> &local);
/* The outcome of the lookup: found with the first IPv4 address, or not. */
QVL_DnsCheck QVL_DnsCheckResolved(bool found, const std::string &addr, const std::vector<QVL_IpAddress> &local);
/* Resolves a name into the first IPv4 address (dotted); false when it
 * cannot be resolved. */
using QVL_Resolver = std::function<bool(const std::string &name, std::string *addr)>;
/* The whole check at once (the dialog resolves in the background between
 * QVL_DnsCheckStart and QVL_DnsCheckResolved instead). */
QVL_DnsCheck QVL_DnsCheckName(const std::string &name, const std::vector<QVL_IpAddress> &local,
                              const QVL_Resolver &resolve);
/* The system's resolver (getaddrinfo, IPv4). */
bool QVL_ResolveName(const std::string &name, std::string *addr);

#endif
