/*
 * Answers a control panel's messages for a single configuration applet. INIT checks that a
 * configuration exists and reads it, DBLCLK runs the property sheet and EXIT frees the
 * configuration, so a host sends them in that order and goes on only when INIT answers 1.
 */
#include <gtk/gtk.h>

#include <string>

#include "qvl.h"
#include "qvl_cpl.h"
#include "qvl_views.h"

namespace {

QVL_OsServiceLayer services;

}  // namespace

extern "C" long CPlApplet(GtkWindow *window, unsigned message, intptr_t, intptr_t lParam2)
{
    switch (message) {
    case QVL_CPL_INIT: {
        /* What stops the applet is said, with what to do. */
        char file[QVL_PATH_BUFFER];
        // Stays empty when the configuration was read; otherwise it holds the text for the first
        // check that failed, and INIT answers 0.
        std::string refusal;
        if (!QVL_ConfigFileExisting(sizeof file, file)) {
            char dir[QVL_PATH_BUFFER];
            refusal = QVL_InstallDir(sizeof dir, dir)
                          ? "You must create an intial configuration using the Quelvane Configuration Wizard\n\n"
                            "Run qvl_wiz, then start this program again."
                          : QVL_NOT_INSTALLED_TEXT;
        } else if (!QVL_ConfigFileRead(file)) {
            refusal = std::string("The configuration file ") + file +
                      " cannot be read.\n\nRun the Quelvane Configuration Wizard (qvl_wiz) and select 'Retry' "
                      "there to create a new configuration from scratch.";
        }
        if (refusal.empty())
            return 1;
        QVL_MessageBox(window, "Failure", refusal.c_str(), QVL_BOX_ERROR);
        return 0;
    }
    case QVL_CPL_GETCOUNT: return 1;
    case QVL_CPL_INQUIRE: {
        // lParam2 carries the address of the caller's record as an integer.
        auto *info = reinterpret_cast<QVL_CplInfo *>(lParam2);
        if (info != nullptr)
            *info = {101, 91, 92, 0};
        return 0;
    }
    case QVL_CPL_DBLCLK: QVL_PropertySheet(window, false, services); return 0;
    case QVL_CPL_EXIT: QVL_ConfigFree(); return 0;
    default: return 0;
    }
}
