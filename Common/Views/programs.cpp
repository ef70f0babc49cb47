/* The wizard's and the remover's program logic over the views. */
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

#include "qvl.h"
#include "qvl_tray.h"
#include "qvl_views.h"

namespace {

// Response ids start at 1 because GTK's own are negative: closing the box can never be taken for
// one of the three choices.
enum Choice { ABORT = 1, RETRY, IGNORE };

// Returns a Choice, or one of GTK's negative responses when the box is closed without choosing.
int AskAboutExistingConfiguration()
{
    GtkWidget *box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                            "A configuration already exists.\n\nSelect 'Abort' to abort.\n"
                                            "Select 'Retry' to create a new configuration from scratch.\n"
                                            "Select 'Ignore' to use the current configuration.");
    gtk_widget_set_name(box, "qvl-box");
    gtk_window_set_title(GTK_WINDOW(box), "Quelvane Configuration Wizard");
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(box), "Abort", ABORT), "qvl-abort");
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(box), "Retry", RETRY), "qvl-retry");
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(box), "Ignore", IGNORE), "qvl-ignore");
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return response;
}

/* A wizard that cannot go on says why before it ends. */
int Refuse(const std::string &text, int status)
{
    QVL_MessageBox(nullptr, "Quelvane Configuration Wizard", text.c_str(), QVL_BOX_ERROR);
    return status;
}

}  // namespace

// Settles which configuration is loaded, then runs the wizard over it. With no existing file it
// starts from defaults, as it does after Retry.
int QVL_WizardMain(QVL_ServiceLayer &services)
{
    char file[QVL_PATH_BUFFER];
    /* A ConfigFile the service has not made yet is no configuration. */
    if (QVL_ConfigFileExisting(sizeof file, file)) {
        int choice = AskAboutExistingConfiguration();
        if (choice == RETRY) {
            // What is loaded is released before the defaults are set up in its place.
            QVL_ConfigFree();
            if (!QVL_ConfigInit())
                return Refuse(QVL_NOT_INSTALLED_TEXT, 5);
        } else if (choice == IGNORE) {
            if (!QVL_ConfigFileRead(file))
                return Refuse(std::string("The current configuration, ") + file +
                                  ", cannot be read.\n\nStart the wizard again and select 'Retry' to create a "
                                  "new configuration from scratch.",
                              6);
        } else {
            // Abort ends here, and so does closing the box, whose negative response matches
            // neither test above.
            return 4;
        }
    } else if (!QVL_ConfigInit()) {
        return Refuse(QVL_NOT_INSTALLED_TEXT, 5);
    }
    // The pages take their values from QVL_Config() when the sheet is constructed, so the
    // configuration must be loaded before this call and freed only after it. Cancelling the wizard
    // also ends with 0.
    QVL_PropertySheet(nullptr, true, services);
    QVL_ConfigFree();
    return 0;
}

int QVL_RemoverMain(QVL_ServiceLayer &services)
{
    // The lock's path is how the tray program is found, both to ask it to close and to see whether
    // it still runs. The wait below is at most 100 rounds of 50 ms, about 5 seconds; after that
    // the removal goes on even if the tray program has not ended.
    std::string lock = QVL_TrayLockPath();
    if (QVL_TrayClose(lock)) {
        /* The icon goes before the service stops: wait (a while) for the
         * tray program to end. */
        for (int i = 0; i < 100 && QVL_TrayPid(lock) != 0; i++)
            g_usleep(50 * 1000);
    }
    // There is no main window here, so the dialogs open without an owner.
    QVL_GtkHooks hooks(nullptr);
    QVL_ServiceRemove(services, hooks);
    return 0;
}
