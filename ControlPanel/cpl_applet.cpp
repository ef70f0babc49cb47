#include <gtk/gtk.h>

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
        char file[QVL_PATH_BUFFER];
        if (!QVL_ConfigFileName(sizeof file, file)) {
            QVL_MessageBox(window, "Failure",
                           "You must create an intial configuration using the Quelvane Configuration Wizard",
                           QVL_BOX_ERROR);
            return 0;
        }
        return QVL_ConfigFileRead(file);
    }
    case QVL_CPL_GETCOUNT: return 1;
    case QVL_CPL_INQUIRE: {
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
