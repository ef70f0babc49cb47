/* qvl_cpl: the applet's host. Loads qvl_cpl.cpl from beside itself and
 * runs its one applet as a control panel would. Exit codes: 0 after the
 * sheet closed, 1 no display (said on standard error) or no applet (said
 * in a box), 2 the applet did not start (its box said why). */
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <string>

#include "qvl_cpl.h"
#include "qvl_display.h"
#include "zq_program.h"

int main(int argc, char *argv[])
{
    if (!QVL_DisplayOpen(&argc, &argv))
        return 1;
    const char *dir = ZQ_Program_Dir();
    std::string path = std::string(dir != nullptr ? dir : ".") + "/" QVL_CPL_FILE;
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto applet = lib != nullptr ? reinterpret_cast<QVL_CplAppletFunc>(dlsym(lib, "CPlApplet")) : nullptr;
    if (applet == nullptr) {
        GtkWidget *box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                                "The configuration applet %s cannot be loaded: %s\n\nInstall the "
                                                "Quelvane's programs again, with %s beside this program.",
                                                path.c_str(), lib == nullptr ? dlerror() : "it has no CPlApplet",
                                                QVL_CPL_FILE);
        gtk_window_set_title(GTK_WINDOW(box), "Failure");
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        return 1;
    }
    if (applet(nullptr, QVL_CPL_INIT, 0, 0) == 0)
        return 2;
    for (long i = 0, n = applet(nullptr, QVL_CPL_GETCOUNT, 0, 0); i < n; i++) {
        QVL_CplInfo info = {};
        applet(nullptr, QVL_CPL_INQUIRE, i, reinterpret_cast<intptr_t>(&info));
    }
    applet(nullptr, QVL_CPL_DBLCLK, 0, 0);
    applet(nullptr, QVL_CPL_EXIT, 0, 0);
    return 0;
}
