/* The logic of the tray program, toolkit-free: its single instance, the
 * web-interface address it opens, the icon, tip and menu for a service
 * state, the click counting that tells a single click from a double one,
 * and the state poll over the service layer. */
#ifndef QVL_TRAY_H
#define QVL_TRAY_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "qvl_service_layer.h"
#include "qvl_start_failure.h"

/* The lock file of the one tray program of a user:
 * $XDG_RUNTIME_DIR/qvl_cpr.lock, else /tmp/qvl_cpr-<uid>.lock. */
std::string QVL_TrayLockPath();
/* Takes the lock (kept until the process ends): 1 taken, 0 another
 * instance holds it, -1 it cannot be made. */
int QVL_SingleInstance(const std::string &lockPath);
/* The pid of the process holding the lock, 0 when none does. */
pid_t QVL_TrayPid(const std::string &lockPath);
/* Asks the running tray program to end (SIGTERM, which it takes as its
 * close); true when one was found and told. */
bool QVL_TrayClose(const std::string &lockPath);

/* The web interface's address from the configuration ConfigFile names;
 * "http://localhost:8080" when there is none. *error (when given)
 * receives "The Quelvane was not properly installed!" without ConfigFile
 * and "Configuration file is corrupt!" for a file that does not read; a
 * file the service has not made yet is no error (the service makes it
 * with those defaults). The configuration is freed. */
std::string QVL_TrayUrl(std::string *error = nullptr);

/* ShowDialogOnStartup of the product key: true unless it exists and is 0. */
bool QVL_DialogOnStartupQuery();
bool QVL_DialogOnStartupSet(bool show);

/* The icon (103 stopped, 102 running, 101 else) and the tip of a state. */
int QVL_TrayIcon(uint32_t state);
std::string QVL_TrayTip(uint32_t state);

struct QVL_MenuItem {
    int id; /* 0: separator */
    std::string label;
    bool enabled;
};
/* The Admin popup (301, -, 302, 303, -, 306, 305, 304) or the User popup
 * (301, 306, 305, 304) for the state: Open only while the service runs;
 * Status reads "Start" when stopped, "Stop" when running, else the state's
 * name, greyed. */
std::vector<QVL_MenuItem> QVL_TrayMenu(bool admin, uint32_t state);

/* The help keyword of a menu command: 305 Help "Introduction", 306
 * Getting Started "Getting Started"; NULL for the others. */
const char *QVL_TrayHelpKeyword(int command);

/* What an application indicator shows for a state. It takes no clicks:
 * its menu is the tray menu (QVL_TrayMenu), Open its secondary action
 * (middle click); the icon is named by the state ("qvl-running",
 * "qvl-stopped", "qvl-pending" for any other state), with the tip as its
 * description and as the indicator's title. */
struct QVL_IndicatorLook {
    std::string iconName;
    std::string description;
    std::string title;
};
QVL_IndicatorLook QVL_IndicatorLookOf(uint32_t state);
/* The icon names of the three icons (QVL_TrayIcon) in the order 101, 102, 103. */
const char *QVL_IndicatorIconName(int icon);

/* Clicks on the icon between two timer ticks. */
class QVL_TrayClicks {
public:
    /* Left button released: the next tick comes after 500 ms. The release
     * that ends a double click is no click of its own. */
    void LeftUp()
    {
        if (doubleUp_)
            doubleUp_ = false;
        else
            wantMenu_++;
    }
    /* Right button released: show the menu now. */
    void RightUp()
    {
        wantMenu_ = 0;
        doubleUp_ = false;
    }
    /* A double click (its second press) opens the browser; neither the
     * clicks before it nor its own release show the menu. */
    void DoubleClick()
    {
        wantMenu_ = 0;
        doubleUp_ = true;
    }
    /* The tick: true when exactly one click came, which shows the menu. */
    bool Tick()
    {
        bool show = wantMenu_ == 1;
        wantMenu_ = 0;
        return show;
    }

private:
    int wantMenu_ = 0;
    bool doubleUp_ = false;
};

/* The state the tray shows, polled from the service layer. */
class QVL_TrayState {
public:
    explicit QVL_TrayState(QVL_ServiceLayer &services) : services_(services) {}
    /* Opens the service; false when there is none (or no manager), and
     * Error() then tells why. admin tells whether it may be started and
     * stopped from here. */
    bool Open(bool admin);
    /* Why the service could not be opened, with what to do. */
    std::string Error() const;
    bool Admin() const { return admin_; }
    /* Polls: true when the state differs from the one shown (which it then
     * becomes). A failed query shows as state 0, "Unknown". A start asked
     * for here is followed until it runs or fails (Failure). */
    bool Poll();
    uint32_t State() const { return state_; }
    /* The Status command: start a stopped service, stop a running one;
     * then poll. */
    bool Status();
    /* What the user is to be told once, then empty: a start that could not
     * be asked for, or one that failed (QVL_StartFailureText). */
    std::string Failure();

private:
    QVL_ServiceLayer &services_;
    bool admin_ = false;
    int openError_ = 0;
    uint32_t state_ = 0;
    bool watching_ = false; /* a start asked for here, not yet running or failed */
    QVL_StartWatch watch_;
    std::string failure_;
};

#endif
