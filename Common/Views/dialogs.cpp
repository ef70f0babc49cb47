/* Message boxes and the two service dialogs. */
#include <gtk/gtk.h>

#include "qvl_service_dialogs.h"
#include "qvl_views.h"

namespace {

/* Runs a window modally in a nested main loop until `done` says so or it
 * is destroyed. */
struct ModalRun {
    // The loop is created with the struct and unreferenced by its destructor, so the run owns it
    // for its whole life.
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // Set once the window's destroy signal has fired, so that the run does not destroy the same
    // window again.
    bool destroyed = false;
    ~ModalRun() { g_main_loop_unref(loop); }
    // May be called with no loop running: when the first Show already finds the dialog ended, or
    // when Run destroys the window itself after the wait.
    void Quit()
    {
        if (g_main_loop_is_running(loop))
            g_main_loop_quit(loop);
    }
};

// Joins a dialog's logic to its GTK window. Buttons and the timer call into the logic, then Show
// copies its view into the widgets and ends the wait once the logic has ended. The order is Build,
// the logic's Init, connecting the buttons, then Run. Signal handlers and the timer hold a raw
// pointer to this object, so it must stay in place until Run returns.
template <class Dialog>
struct ServiceDialogView {
    Dialog logic;
    GtkWidget *window = nullptr, *text = nullptr, *bar = nullptr, *button1 = nullptr, *button2 = nullptr;
    ModalRun run;
    // GLib source id of the one-second tick; 0 means no tick is pending.
    guint timer = 0;

    explicit ServiceDialogView(QVL_ServiceLayer &s) : logic(s) {}
    ServiceDialogView(QVL_ServiceLayer &s, ZQ_Config *c) : logic(s, c) {}

    // Safe to repeat: each call writes the whole state again. Build must have made the widgets
    // first.
    void Show()
    {
        const QVL_DialogView &v = logic.View();
        gtk_label_set_text(GTK_LABEL(text), v.text.c_str());
        gtk_widget_set_visible(bar, v.progressVisible);
        // The logic counts in percent and GTK wants 0 to 1, so a progress of 50 becomes 0.5.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), v.progress / 100.0);
        gtk_button_set_label(GTK_BUTTON(button1), v.button1.c_str());
        gtk_widget_set_visible(button1, v.button1Visible);
        gtk_button_set_label(GTK_BUTTON(button2), v.button2.c_str());
        gtk_widget_set_visible(button2, !v.button2.empty());
        // The test for 0 keeps repeated Shows from starting a second timer while one is pending.
        if (v.timerArmed && timer == 0)
            timer = g_timeout_add(1000, OnTick, this);
        if (v.ended)
            run.Quit();
    }
    // Advances the logic by one step, shows the result and tells GLib whether to keep the timer.
    static gboolean OnTick(gpointer data)
    {
        auto *self = static_cast<ServiceDialogView *>(data);
        self->logic.Tick();
        bool again = self->logic.View().timerArmed;
        // Returning G_SOURCE_REMOVE drops the source, so the id is forgotten here; otherwise Run
        // would remove a source that is gone, and a later Show could not arm a new one.
        if (!again)
            self->timer = 0;
        self->Show();
        return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    // Runs when the user closes the window and also when Run destroys it; in the second case the
    // loop has already stopped.
    static void OnDestroy(GtkWidget *, gpointer data)
    {
        auto *self = static_cast<ServiceDialogView *>(data);
        self->run.destroyed = true;
        self->run.Quit();
    }
    // Makes the widgets and leaves them hidden. The two texts are only first labels, as Show
    // replaces them with the logic's.
    void Build(GtkWindow *owner, const char *text1, const char *text2)
    {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, "qvl-progress");
        gtk_window_set_title(GTK_WINDOW(window), "Progress");
        gtk_window_set_modal(GTK_WINDOW(window), TRUE);
        gtk_window_set_default_size(GTK_WINDOW(window), 420, -1);
        if (owner != nullptr)
            gtk_window_set_transient_for(GTK_WINDOW(window), owner);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), 12);
        text = gtk_label_new(nullptr);
        gtk_widget_set_name(text, "1030");
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        /* A failed start says why at length. */
        gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_width_chars(GTK_LABEL(text), 56);
        gtk_label_set_max_width_chars(GTK_LABEL(text), 70);
        bar = gtk_progress_bar_new();
        gtk_widget_set_name(bar, "1031");
        // The bar and both buttons are left out of gtk_widget_show_all, which would otherwise
        // reveal what Show has just hidden.
        gtk_widget_set_no_show_all(bar, TRUE);
        GtkWidget *buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
        gtk_box_set_spacing(GTK_BOX(buttons), 6);
        button1 = gtk_button_new_with_label(text1);
        gtk_widget_set_name(button1, "button1");
        gtk_widget_set_no_show_all(button1, TRUE);
        button2 = gtk_button_new_with_label(text2);
        gtk_widget_set_name(button2, "button2");
        gtk_widget_set_no_show_all(button2, TRUE);
        gtk_container_add(GTK_CONTAINER(buttons), button1);
        gtk_container_add(GTK_CONTAINER(buttons), button2);
        gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
    }
    // Blocks until the logic ends or the window goes. Gives the logic's result, or -1 when the
    // window was closed before the logic had ended.
    int Run()
    {
        Show();
        gtk_widget_show_all(window);
        // A dialog that ended during Init or before must not enter the loop: the Quit from Show
        // came before the loop ran and had no effect, so nothing would be left to stop it.
        if (!logic.View().ended)
            g_main_loop_run(run.loop);
        // A timer still pending would call OnTick with a pointer to a view that is about to leave
        // scope.
        if (timer != 0)
            g_source_remove(timer);
        if (!run.destroyed)
            gtk_widget_destroy(window);
        return logic.View().ended ? logic.View().result : -1;
    }
};

}  // namespace

namespace {

void ShowUriWithDesktop(GtkWindow *owner, const char *uri)
{
    gtk_show_uri_on_window(owner, uri, GDK_CURRENT_TIME, nullptr);  // a failure shows nothing
}

}  // namespace

// A pointer, so that the handler can be replaced; the sheet's Help calls through it.
void (*QVL_ShowUri)(GtkWindow *owner, const char *uri) = ShowUriWithDesktop;

// Blocks in gtk_dialog_run. Closing the box or pressing Escape gives a response other than OK and
// so counts as false, the same as Cancel.
bool QVL_MessageBox(GtkWindow *owner, const char *title, const char *text, QVL_BoxKind kind)
{
    GtkMessageType type = kind == QVL_BOX_ERROR     ? GTK_MESSAGE_ERROR
                          : kind == QVL_BOX_INFO    ? GTK_MESSAGE_INFO
                                                    : GTK_MESSAGE_WARNING;
    // The text goes in through "%s", so a percent sign in it is shown as it is. The box starts
    // without stock buttons because each one is added below and given a name.
    GtkWidget *box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text);
    gtk_widget_set_name(box, "qvl-box");
    gtk_window_set_title(GTK_WINDOW(box), title);
    GtkWidget *ok = gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
    gtk_widget_set_name(ok, "qvl-ok");
    if (kind == QVL_BOX_WARNING_OK_CANCEL) {
        GtkWidget *cancel = gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
        gtk_widget_set_name(cancel, "qvl-cancel");
    }
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return response == GTK_RESPONSE_OK;
}

void QVL_GtkHooks::Error(const char *text)
{
    QVL_MessageBox(owner_, QVL_TITLE, text, QVL_BOX_ERROR);
}

// The dialog's result is dropped here; the hook has no way to return it.
void QVL_GtkHooks::StartDialog(QVL_ServiceLayer &services)
{
    QVL_RunStartDialog(owner_, services);
}

void QVL_GtkHooks::RemoveDialog(QVL_ServiceLayer &services)
{
    QVL_RunRemoveDialog(owner_, services);
}

// The view lives on this stack frame and the handlers point at it, which works because Run does
// not return before the window is destroyed.
int QVL_RunStartDialog(GtkWindow *owner, QVL_ServiceLayer &services)
{
    ServiceDialogView<QVL_StartDialog> view(services, QVL_Config());
    view.Build(owner, "Start", "Don't Start");
    view.logic.Init();
    // Connected swapped, so the handler gets the view as its first argument; the plus sign turns
    // the lambda into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect_swapped(view.button1, "clicked", G_CALLBACK(+[](gpointer d) {
        auto *v = static_cast<ServiceDialogView<QVL_StartDialog> *>(d);
        v->logic.Button1();
        v->Show();
    }), &view);
    g_signal_connect_swapped(view.button2, "clicked", G_CALLBACK(+[](gpointer d) {
        auto *v = static_cast<ServiceDialogView<QVL_StartDialog> *>(d);
        v->logic.Button2();
        v->Show();
    }), &view);
    return view.Run();
}

// Only the first button has a handler. The second starts with an empty label, and Show hides it as
// long as the logic leaves that label empty.
int QVL_RunRemoveDialog(GtkWindow *owner, QVL_ServiceLayer &services)
{
    ServiceDialogView<QVL_RemoveDialog> view(services);
    view.Build(owner, "OK", "");
    view.logic.Init();
    g_signal_connect_swapped(view.button1, "clicked", G_CALLBACK(+[](gpointer d) {
        auto *v = static_cast<ServiceDialogView<QVL_RemoveDialog> *>(d);
        v->logic.Button1();
        v->Show();
    }), &view);
    return view.Run();
}
