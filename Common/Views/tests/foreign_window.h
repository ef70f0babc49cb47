/* The windows of other processes on the test's X server: found by their
 * process and title, pictured and closed as a user would close them. Kept
 * apart from the tests, since Xlib's names clash with GoogleTest's. */
#ifndef QVL_FOREIGN_WINDOW_H
#define QVL_FOREIGN_WINDOW_H

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/types.h>

#include <string>

/* A shown top-level window of the process with the title; 0 while there
 * is none. */
unsigned long ForeignWindow(pid_t pid, const std::string &title);
/* The window's picture as the X server shows it; NULL when it is gone. */
GdkPixbuf *ForeignPicture(unsigned long window);
/* True when every pixel of the picture has the same colour (nothing drawn
 * on the background yet). */
bool Plain(GdkPixbuf *picture);
/* Asks the window to close (WM_DELETE_WINDOW), as its close button does. */
void CloseForeign(unsigned long window);

#endif
