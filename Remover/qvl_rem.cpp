/* qvl_rem: ends the tray program, then stops and deletes the service; it
 * leaves files and key-store values alone. Exit codes: 0, 1 no display. */
#include <gtk/gtk.h>

#include "qvl_display.h"
#include "qvl_views.h"

int main(int argc, char *argv[])
{
    if (!QVL_DisplayOpen(&argc, &argv))
        return 1;
    QVL_OsServiceLayer services;
    return QVL_RemoverMain(services);
}
