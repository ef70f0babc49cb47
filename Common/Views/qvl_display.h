/* Opens the display for a desktop program; without one (nothing to show a
 * box on) says so on standard error. Header-only: the applet's host uses it
 * without the views. */
#ifndef QVL_DISPLAY_H
#define QVL_DISPLAY_H

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

/* gtk_init_check; false after the message. */
inline bool QVL_DisplayOpen(int *argc, char ***argv)
{
    if (gtk_init_check(argc, argv))
        return true;
    const char *display = getenv("DISPLAY");
    fprintf(stderr, "%s: cannot open the display%s%s: the Quelvane's desktop programs need a graphical desktop\n",
            *argc > 0 ? (*argv)[0] : "qvl", display != nullptr ? " " : " (DISPLAY is not set)",
            display != nullptr ? display : "");
    return false;
}

#endif
