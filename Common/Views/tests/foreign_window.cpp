/*
 * Works on another process's windows over the X connection GDK already holds, so GDK's error traps
 * also cover the raw Xlib calls here. The search yields an X window id, which the picture and
 * close functions then take. The owner may destroy its window at any moment, so requests naming it
 * run inside a trap; otherwise the X error would end the test program.
 */
#include "foreign_window.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <string.h>

namespace {

Display *XServer()
{
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

/* The process that made the window (_NET_WM_PID), 0 when it does not say. */
pid_t WindowPid(Display *x, Window w)
{
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char *data = nullptr;
    pid_t pid = 0;
    // Xlib hands back format 32 items as longs, even where a long has 64 bits, hence the cast
    // below. The data is freed even when its shape is not the expected one.
    if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, AnyPropertyType, &type, &format,
                           &n, &left, &data) == Success &&
        data != nullptr && n == 1 && format == 32)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data));
    if (data != nullptr)
        XFree(data);
    return pid;
}

}  // namespace

unsigned long ForeignWindow(pid_t pid, const std::string &title)
{
    Display *x = XServer();
    GdkDisplay *display = gdk_display_get_default();
    Window root = DefaultRootWindow(x), parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    gdk_x11_display_error_trap_push(display);  // a window may go while it is looked at
    // Only direct children of the root are listed, bottom of the stack first, so of several
    // matches the lowest wins.
    if (XQueryTree(x, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && found == 0; i++) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable ||
                WindowPid(x, children[i]) != pid)
                continue;
            char *name = nullptr;
            if (XFetchName(x, children[i], &name) && name != nullptr) {
                if (title == name)
                    found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr)
            XFree(children);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
}

GdkPixbuf *ForeignPicture(unsigned long window)
{
    GdkDisplay *display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    GdkWindow *w = gdk_x11_window_foreign_new_for_display(display, window);
    GdkPixbuf *picture = nullptr;
    if (w != nullptr) {
        picture = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
        g_object_unref(w);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return picture;
}

// The picture must not be NULL. Alpha is left out of the comparison.
bool Plain(GdkPixbuf *picture)
{
    const guchar *p = gdk_pixbuf_get_pixels(picture);
    int step = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
    for (int y = 0; y < gdk_pixbuf_get_height(picture); y++)
        for (int x = 0; x < gdk_pixbuf_get_width(picture); x++)
            if (memcmp(p, p + y * stride + x * step, 3) != 0)
                return false;
    return true;
}

void CloseForeign(unsigned long window)
{
    Display *x = XServer();
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    GdkDisplay *display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);  // the window may have gone
    // An empty event mask sends the message to the client that created the window.
    XSendEvent(x, window, False, NoEventMask, &e);
    // No reply is awaited, so without the flush the message could stay in Xlib's buffer.
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
}
