/* qvl_wiz: the set-up wizard. Exit codes: 0 normal end, 1 no display,
 * 4 Abort, 5 no defaults (no Install_Dir), 6 the current configuration
 * cannot be read. */
#include <gtk/gtk.h>

#include "qvl_views.h"

int main(int argc, char *argv[])
{
    if (!gtk_init_check(&argc, &argv))
        return 1;
    QVL_OsServiceLayer services;
    return QVL_WizardMain(services);
}
