/* qvl_wiz: the set-up wizard. Exit codes: 0 normal end, 1 no display
 * (said on standard error), 4 Abort, 5 no defaults (no installation), 6
 * the current configuration cannot be read; 5 and 6 after a box saying
 * why and what to do. */
#include <gtk/gtk.h>

#include "qvl_display.h"
#include "qvl_views.h"

int main(int argc, char *argv[])
{
    if (!QVL_DisplayOpen(&argc, &argv))
        return 1;
    QVL_OsServiceLayer services;
    return QVL_WizardMain(services);
}
