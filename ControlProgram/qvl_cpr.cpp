/* qvl_cpr: the tray program. Exit codes: 0 normal end or another instance
 * runs, 1 no lock file, 2 no display (said on standard error), 3 no
 * service; 1 and 3 after a box saying why and what to do. */
#include <gtk/gtk.h>
#include <unistd.h>

#include "qvl_display.h"
#include "qvl_views.h"
#include "zq_service.h"

int main(int argc, char *argv[])
{
    if (!QVL_DisplayOpen(&argc, &argv))
        return 2;
    QVL_OsServiceLayer services;
    /* Who may change the services may start and stop this one. */
    bool admin = access(ZQ_OS_ServiceUnitDir(), W_OK) == 0;
    return QVL_TrayMain(services, admin);
}
