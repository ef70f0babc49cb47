/* The configuration pages as a sheet or a wizard. */
#include <gtk/gtk.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "qvl.h"
#include "qvl_pages.h"
#include "qvl_views.h"

namespace {

// Names a page, not its position: ALERTS is at index 1 in the wizard but at index 0 in the sheet,
// which has no Welcome page. Go through Sheet::pages to get from one to the other.
enum Page { WELCOME, ALERTS, CONNECTION, HTTP, ADMIN, TELEPHONY, GOODBYE };

// The state shared by all signal handlers of one window, which receive it as their user data. It
// must therefore outlive the window; QVL_PropertySheet keeps it until its loop has ended.
struct Sheet {
    bool wizard;
    QVL_ServiceLayer &services;
    GtkWidget *window = nullptr;
    GtkWidget *notebook = nullptr;  // sheet
    // The wizard's own buttons; they stay null in the sheet.
    GtkWidget *back = nullptr, *next = nullptr, *finish = nullptr;
    std::vector<Page> pages;
    // Index into pages of the page being shown, not a Page value. It moves only after a change of
    // page is accepted.
    int current = 0;
    // True from a refused tab change until the notebook is back on the refused page; page checks
    // are skipped meanwhile.
    bool switching = false;
    GMainLoop *loop = nullptr;
    // The page objects are built from QVL_Config() along with the Sheet, so a configuration must
    // be loaded before one is constructed.
    QVL_AlertsPage alerts{QVL_Config()};
    QVL_HttpPage http{QVL_Config()};
    QVL_AdminPage admin{QVL_Config()};
    QVL_TelephonyPage telephony{QVL_Config()};
    GtkWidget *logDir = nullptr, *browse = nullptr;
    // In order: DNS name entry, Resolve button, IP address entry, Select button. The handlers of
    // HttpPage rely on indexes 0 and 2.
    GtkWidget *httpControls[4] = {};
    GtkWidget *password = nullptr, *retyped = nullptr;
    bool passwordTyped = false; /* the password fields edited since last left */

    Sheet(bool w, QVL_ServiceLayer &s) : wizard(w), services(s) {}
    GtkWindow *Window() { return GTK_WINDOW(window); }
};

// Reads the control number back from the widget's name: "1014" gives 1014. A name that is no
// number, such as "qvl-next", gives 0, as does a null widget.
int ControlOf(GtkWidget *w)
{
    return w != nullptr ? atoi(gtk_widget_get_name(w)) : 0;
}

// Stores the number as the widget's name, where ControlOf finds it, and returns the widget so that
// the call can wrap its creation.
GtkWidget *Named(GtkWidget *w, int id)
{
    gtk_widget_set_name(w, std::to_string(id).c_str());
    return w;
}

GtkWidget *Grid()
{
    GtkWidget *grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    return grid;
}

// Wraps at about 60 characters, so that a long text does not widen the window.
GtkWidget *Label(const char *text)
{
    GtkWidget *l = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 60);
    return l;
}

/* An entry with a label in row `row`; its text goes to `changed`. */
GtkWidget *Entry(GtkWidget *grid, int row, const char *label, int id, const std::string &text, GCallback changed,
                 Sheet *s)
{
    gtk_grid_attach(GTK_GRID(grid), Label(label), 0, row, 1, 1);
    GtkWidget *e = Named(gtk_entry_new(), id);
    gtk_entry_set_text(GTK_ENTRY(e), text.c_str());
    gtk_widget_set_hexpand(e, TRUE);
    gtk_grid_attach(GTK_GRID(grid), e, 1, row, 1, 1);
    // Connected after the text is set, so filling in the stored value does not count as an edit. A
    // null handler is for a caller that connects its own.
    if (changed != nullptr)
        g_signal_connect(e, "changed", changed, s);
    return e;
}

// Refuses a whole insertion if one byte of it is not a digit: pasting "80a0" inserts nothing
// rather than "800". Entry sets the stored text before this is attached, so that text is not
// filtered.
void DigitsOnly(GtkWidget *entry)
{
    g_signal_connect(entry, "insert-text", G_CALLBACK(+[](GtkEditable *e, const gchar *text, gint len, gint *, gpointer) {
        // GTK passes a negative length for text that ends with a NUL; otherwise only len bytes are
        // valid.
        for (gint i = 0; len < 0 ? text[i] != '\0' : i < len; i++)
            if (text[i] < '0' || text[i] > '9') {
                // The entry's own insertion runs after this handler, so stopping the signal here
                // keeps the text out.
                g_signal_stop_emission_by_name(e, "insert-text");
                gtk_widget_error_bell(GTK_WIDGET(e));
                return;
            }
    }), nullptr);
}

// Returns a copy, since the entry owns its buffer and may change it on the next edit.
std::string Text(GtkWidget *entry)
{
    return gtk_entry_get_text(GTK_ENTRY(entry));
}

/* ---- pages ---- */

GtkWidget *AlertsPage(Sheet *s)
{
    GtkWidget *grid = Grid();
    GtkWidget *toFile = Named(gtk_check_button_new_with_label("Log alerts to a file"), 1006);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toFile), s->alerts.LogToFile());
    gtk_grid_attach(GTK_GRID(grid), toFile, 0, 0, 3, 1);
    // Each edit goes straight to the page object, so the directory is current whenever the page is
    // left.
    s->logDir = Entry(grid, 1, "Log file directory:", 1008, s->alerts.Directory(),
                      G_CALLBACK(+[](GtkEntry *e, Sheet *sh) { sh->alerts.SetDirectory(Text(GTK_WIDGET(e))); }), s);
    s->browse = Named(gtk_button_new_with_label("Browse"), 1009);
    gtk_grid_attach(GTK_GRID(grid), s->browse, 2, 1, 1, 1);
    GtkWidget *toSystem = Named(gtk_check_button_new_with_label("Log alerts to the eventlog"), 1007);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toSystem), s->alerts.LogToSystem());
    gtk_grid_attach(GTK_GRID(grid), toSystem, 0, 2, 3, 1);
    const char *levels[] = {"Log all informational, warning and error messages", "Log all warning and error messages",
                            "Log only error messages"};
    // The group is fetched again after each button, because adding a button changes the head of
    // GTK's list.
    GSList *group = nullptr;
    for (int i = 0; i < 3; i++) {
        // The buttons get 1010, 1011 and 1012 in the order of the texts, the same numbers
        // LevelButton and SetLevelButton use. The order of the texts must therefore not change on
        // its own.
        GtkWidget *r = Named(gtk_radio_button_new_with_label(group, levels[i]), 1010 + i);
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(r));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r), s->alerts.LevelButton() == 1010 + i);
        gtk_grid_attach(GTK_GRID(grid), r, 0, 3 + i, 3, 1);
        // A change of choice fires "toggled" twice, for the button going off and for the one
        // coming on; only the active one may store its number.
        g_signal_connect(r, "toggled", G_CALLBACK(+[](GtkToggleButton *b, Sheet *sh) {
            if (gtk_toggle_button_get_active(b))
                sh->alerts.SetLevelButton(ControlOf(GTK_WIDGET(b)));
        }), s);
    }
    auto fileSensitive = [](Sheet *sh) {
        gtk_widget_set_sensitive(sh->logDir, sh->alerts.LogToFile());
        gtk_widget_set_sensitive(sh->browse, sh->alerts.LogToFile());
    };
    // Sets the first state; the handler below repeats it on each toggle, since the directory
    // matters only while logging to a file is on.
    fileSensitive(s);
    g_signal_connect(toFile, "toggled", G_CALLBACK(+[](GtkToggleButton *b, Sheet *sh) {
        sh->alerts.SetLogToFile(gtk_toggle_button_get_active(b));
        gtk_widget_set_sensitive(sh->logDir, sh->alerts.LogToFile());
        gtk_widget_set_sensitive(sh->browse, sh->alerts.LogToFile());
    }), s);
    g_signal_connect(toSystem, "toggled", G_CALLBACK(+[](GtkToggleButton *b, Sheet *sh) {
        sh->alerts.SetLogToSystem(gtk_toggle_button_get_active(b));
    }), s);
    // Writing the chosen folder into the entry fires its "changed" handler, which stores it;
    // nothing else has to be saved here.
    g_signal_connect(s->browse, "clicked", G_CALLBACK(+[](GtkButton *, Sheet *sh) {
        GtkWidget *chooser = gtk_file_chooser_dialog_new("Select the directory where log files should be created",
                                                         sh->Window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Cancel",
                                                         GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_ACCEPT, nullptr);
        // The chooser opens in the process's working directory, whatever the entry holds.
        gchar *cwd = g_get_current_dir();
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), cwd);
        g_free(cwd);
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            gchar *dir = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (dir != nullptr)
                gtk_entry_set_text(GTK_ENTRY(sh->logDir), dir);
            g_free(dir);
        }
        gtk_widget_destroy(chooser);
    }), s);
    return grid;
}

/* The DNS check dialog; the name is resolved on a thread of GLib's while
 * the dialog shows "Resolving DNS name...". */
struct DnsCheckView {
    GtkWidget *box = nullptr, *ok = nullptr, *cancel = nullptr;
    // Taken once when the view is made, so the first check and the one after the lookup compare
    // against the same list.
    std::vector<QVL_IpAddress> local = QVL_FindIpAddresses();
    // Cancelled when the dialog has closed; the lookup's callback tests it before it touches a
    // widget.
    GCancellable *gone = g_cancellable_new();
    // Starts at 1 for the dialog and is raised to 2 by a lookup. If the dialog closes first it
    // falls to 1, and the callback brings it to 0. No lock is needed, as both sides count on the
    // main thread.
    int holders = 1; /* the dialog's run, and a lookup under way */

    // The last holder frees the view, so nobody may use it after their own Release.
    void Release()
    {
        if (--holders == 0) {
            g_object_unref(gone);
            delete this;
        }
    }

    // Needs the box to exist still. Used for the opening state and again when the lookup is done.
    void Show(const QVL_DnsCheck &check)
    {
        GtkMessageType type = check.icon == QVL_DnsCheck::IconError         ? GTK_MESSAGE_ERROR
                              : check.icon == QVL_DnsCheck::IconInformation ? GTK_MESSAGE_INFO
                                                                            : GTK_MESSAGE_WARNING;
        g_object_set(box, "message-type", type, "text", QVL_PageString(check.text), nullptr);
        gtk_widget_set_sensitive(ok, check.okEnabled);
        gtk_widget_set_sensitive(cancel, check.cancelEnabled);
    }
};

// Returns the dialog's response; only GTK_RESPONSE_OK means the name was accepted.
int RunDnsCheck(GtkWindow *owner, const std::string &name)
{
    // On the heap because a slow lookup can outlast this function; Release frees it.
    auto *view = new DnsCheckView;
    view->box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", "");
    gtk_widget_set_name(view->box, "qvl-dns");
    gtk_window_set_title(GTK_WINDOW(view->box), "DNS name");
    view->ok = gtk_dialog_add_button(GTK_DIALOG(view->box), "OK", GTK_RESPONSE_OK);
    gtk_widget_set_name(view->ok, "qvl-ok");
    view->cancel = gtk_dialog_add_button(GTK_DIALOG(view->box), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_widget_set_name(view->cancel, "qvl-cancel");
    // The check may settle the matter at once; a thread is started only when it asks for a lookup.
    QVL_DnsCheck check = QVL_DnsCheckStart(name, view->local);
    view->Show(check);
    if (check.lookup) {
        // This callback runs on the main thread, from the dialog's loop or, if the dialog has
        // closed, from a later one. It owns the string it takes from the task and must release its
        // hold in every case. A null string stands for a name that did not resolve.
        GTask *task = g_task_new(nullptr, view->gone, [](GObject *, GAsyncResult *result, gpointer data) {
            auto *v = static_cast<DnsCheckView *>(data);
            auto *addr = static_cast<std::string *>(g_task_propagate_pointer(G_TASK(result), nullptr));
            if (!g_cancellable_is_cancelled(v->gone))
                v->Show(QVL_DnsCheckResolved(addr != nullptr, addr != nullptr ? *addr : "", v->local));
            delete addr;
            v->Release();
        }, view);
        // Counted before the thread starts, so that the callback always has a hold to release.
        view->holders++;
        // The task keeps a copy of the name, because the caller's string may be gone before the
        // lookup ends.
        g_task_set_task_data(task, g_strdup(name.c_str()), g_free);
        // Runs on the worker thread: it uses only the copied name and hands back a new string,
        // leaving the view and all widgets alone.
        g_task_run_in_thread(task, [](GTask *t, gpointer, gpointer data, GCancellable *) {
            std::string addr;
            // The deleter passed with the string frees it if the callback cannot collect it, as
            // after a cancel.
            if (QVL_ResolveName(static_cast<const char *>(data), &addr))
                g_task_return_pointer(t, new std::string(addr), [](gpointer p) { delete static_cast<std::string *>(p); });
            else
                g_task_return_pointer(t, nullptr, nullptr);
        });
        // Drops only this function's reference; GLib holds its own until the callback has run.
        g_object_unref(task);
    }
    int response = gtk_dialog_run(GTK_DIALOG(view->box));
    // No main loop runs between this and the cancel below, so the callback cannot find the box
    // destroyed without also seeing the cancel.
    gtk_widget_destroy(view->box);
    g_cancellable_cancel(view->gone);  // a lookup still under way shows nothing more
    view->Release();
    return response;
}

// With monitoring on, the name, the address and their buttons are greyed out. The port is not
// among them and stays editable.
void HttpSensitive(Sheet *s)
{
    for (GtkWidget *w : s->httpControls)
        gtk_widget_set_sensitive(w, !s->http.Monitor());
}

GtkWidget *HttpPage(Sheet *s)
{
    GtkWidget *grid = Grid();
    GtkWidget *monitor = Named(gtk_check_button_new_with_label("Dynamically find and monitor IP address"), 1002);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(monitor), s->http.Monitor());
    gtk_grid_attach(GTK_GRID(grid), monitor, 0, 0, 3, 1);
    GtkWidget *name = Entry(grid, 1, "DNS name:", 1000, s->http.ServerName(),
                            G_CALLBACK(+[](GtkEntry *e, Sheet *sh) { sh->http.SetServerName(Text(GTK_WIDGET(e))); }), s);
    GtkWidget *resolve = Named(gtk_button_new_with_label("Resolve"), 1004);
    gtk_grid_attach(GTK_GRID(grid), resolve, 2, 1, 1, 1);
    GtkWidget *addr = Entry(grid, 2, "IP address:", 1001, s->http.ListenAddress(),
                            G_CALLBACK(+[](GtkEntry *e, Sheet *sh) { sh->http.SetListenAddress(Text(GTK_WIDGET(e))); }), s);
    // The number 1006 is also used on the alerts page. Numbers need to be unique only within a
    // page, and Help looks them up together with the page's id.
    GtkWidget *select = Named(gtk_button_new_with_label("Select"), 1006);
    gtk_grid_attach(GTK_GRID(grid), select, 2, 2, 1, 1);
    GtkWidget *port = Entry(grid, 3, "IP port:", 1003, s->http.Port(),
                            G_CALLBACK(+[](GtkEntry *e, Sheet *sh) { sh->http.SetPort(Text(GTK_WIDGET(e))); }), s);
    DigitsOnly(port);
    // The slots must be filled before HttpSensitive runs, since it goes through all four.
    s->httpControls[0] = name;
    s->httpControls[1] = resolve;
    s->httpControls[2] = addr;
    s->httpControls[3] = select;
    HttpSensitive(s);
    g_signal_connect(monitor, "toggled", G_CALLBACK(+[](GtkToggleButton *b, Sheet *sh) {
        sh->http.SetMonitor(gtk_toggle_button_get_active(b));
        HttpSensitive(sh);
    }), s);
    g_signal_connect(resolve, "clicked", G_CALLBACK(+[](GtkButton *, Sheet *sh) {
        GtkWidget *nameEntry = sh->httpControls[0];
        // Anything but OK, closing the box included, puts the user back in the name entry with its
        // text selected, ready to be retyped.
        if (RunDnsCheck(sh->Window(), Text(nameEntry)) != GTK_RESPONSE_OK) {
            gtk_widget_grab_focus(nameEntry);
            gtk_editable_select_region(GTK_EDITABLE(nameEntry), 0, -1);
        }
    }), s);
    g_signal_connect(select, "clicked", G_CALLBACK(+[](GtkButton *, Sheet *sh) {
        // Read afresh on each click, so addresses that came up since the page was built are listed
        // too.
        std::vector<QVL_IpAddress> list = QVL_FindIpAddresses();
        GtkWidget *dialog = gtk_dialog_new_with_buttons("Select IP address", sh->Window(), GTK_DIALOG_MODAL, "OK",
                                                        GTK_RESPONSE_OK, "Cancel", GTK_RESPONSE_CANCEL, nullptr);
        GtkWidget *listBox = Named(gtk_list_box_new(), 1013);
        for (const auto &ip : list)
            gtk_container_add(GTK_CONTAINER(listBox), Label(ip.text.c_str()));
        // Preselects the first address. With an empty list the row is null and nothing is
        // selected.
        gtk_list_box_select_row(GTK_LIST_BOX(listBox), gtk_list_box_get_row_at_index(GTK_LIST_BOX(listBox), 0));
        gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), listBox);
        gtk_widget_show_all(dialog);
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
            GtkListBoxRow *row = gtk_list_box_get_selected_row(GTK_LIST_BOX(listBox));
            // A row's index is also its index in the list, as rows were added in that order. No
            // selection gives -1, which leaves the entry as it was.
            int selected = row != nullptr ? gtk_list_box_row_get_index(row) : -1;
            if (selected >= 0 && static_cast<size_t>(selected) < list.size())
                gtk_entry_set_text(GTK_ENTRY(sh->httpControls[2]), list[selected].addr.c_str());
        }
        gtk_widget_destroy(dialog);
    }), s);
    return grid;
}

GtkWidget *AdminPage(Sheet *s)
{
    GtkWidget *grid = Grid();
    Entry(grid, 0, "User:", 1014, s->admin.User(),
          G_CALLBACK(+[](GtkEntry *e, Sheet *sh) { sh->admin.SetUser(Text(GTK_WIDGET(e))); }), s);
    // Both fields start with the stored password and no handler; the ones connected below come
    // after this filling, so passwordTyped stays false until the user edits.
    s->password = Entry(grid, 1, "Password:", 1015, s->admin.Password(), nullptr, s);
    s->retyped = Entry(grid, 2, "Retype password:", 1016, s->admin.Password(), nullptr, s);
    gtk_entry_set_visibility(GTK_ENTRY(s->password), FALSE);
    gtk_entry_set_visibility(GTK_ENTRY(s->retyped), FALSE);
    /* Only a password typed here is given to the service; the one shown
     * is the configuration's. */
    for (GtkWidget *e : {s->password, s->retyped})
        g_signal_connect(e, "changed", G_CALLBACK(+[](GtkEditable *, Sheet *sh) { sh->passwordTyped = true; }), s);
    /* No limit on what is typed or pasted: leaving the page refuses a
     * password too long for the service, saying so, instead of cutting it. */
    return grid;
}

// Builds one entry for each control number from kFirstControl on. The labels must keep the order
// of those numbers and there must be at least kControls of them.
GtkWidget *TelephonyPage(Sheet *s)
{
    GtkWidget *grid = Grid();
    const char *labels[] = {"Country code:", "Area code:", "International dialing prefix:",
                            "National dialing prefix:", "Local dialing prefix:"};
    for (int i = 0; i < QVL_TelephonyPage::kControls; i++) {
        int id = QVL_TelephonyPage::kFirstControl + i;
        // One handler serves every field: it reads the control number from the entry's name to
        // know which field to store.
        GtkWidget *e = Entry(grid, i, labels[i], id, s->telephony.Field(id), G_CALLBACK(+[](GtkEntry *en, Sheet *sh) {
            sh->telephony.SetField(ControlOf(GTK_WIDGET(en)), Text(GTK_WIDGET(en)));
        }), s);
        DigitsOnly(e);
    }
    return grid;
}

/* Dial-up connections are the system's: the page only says so. */
GtkWidget *ConnectionPage()
{
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget *note = Named(Label(QVL_ConnectionNote()), 1022);
    gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
    return box;
}

// Makes a page of plain text with a heading, used for Welcome and Goodbye.
GtkWidget *TextPage(const char *title, std::initializer_list<const char *> lines)
{
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    GtkWidget *head = Named(gtk_label_new(nullptr), 999);
    // The title is escaped, so a character such as & or < in it cannot break the markup.
    gchar *markup = g_markup_printf_escaped("<span size='large' weight='bold' face='Verdana'>%s</span>", title);
    gtk_label_set_markup(GTK_LABEL(head), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(head), 0);
    gtk_box_pack_start(GTK_BOX(box), head, FALSE, FALSE, 0);
    for (const char *l : lines)
        gtk_box_pack_start(GTK_BOX(box), Label(l), FALSE, FALSE, 0);
    return box;
}

// String numbers for a page's tab, header and subtitle, with its id for the help. A 0 means there
// is no such string.
struct PageInfo {
    int tab, header, subtitle;
    QVL_PageId id;
};

PageInfo Info(Page p)
{
    switch (p) {
    case ALERTS: return {1, 2, 3, QVL_PAGE_ALERTS};
    case CONNECTION: return {41, 42, 0, QVL_PAGE_CONNECTION};  // the page is its note
    case HTTP: return {11, 12, 13, QVL_PAGE_HTTP};
    case ADMIN: return {21, 22, 23, QVL_PAGE_ADMIN};
    case TELEPHONY: return {31, 32, 33, QVL_PAGE_TELEPHONY};
    // Welcome and Goodbye end up here. Their id has no effect, because Help tests for these two
    // pages before it asks for one.
    default: return {93, 0, 0, QVL_PAGE_ALERTS};
    }
}

// The content refers to the Sheet through its handlers, and some pages also store widgets in it,
// so build each page once for a Sheet.
GtkWidget *BuildPage(Sheet *s, Page p)
{
    switch (p) {
    case WELCOME:
        return TextPage("Welcome to the Quelvane Configuration Wizard",
                        {"This wizard will help you create an initial configuration for the Quelvane",
                         "The Quelvane is innovative messaging software for your home or small office.",
                         "This wizard supports context sensitive help; use the question mark or press F1 at any time.",
                         "To conitnue, click Next"});
    case GOODBYE:
        return TextPage("Completing the Quelvane Configuration Wizard",
                        {"When closing this wizard, you'll have the option to start the Quelvane.",
                         "To close this wizard, click Finish."});
    case ALERTS: return AlertsPage(s);
    case CONNECTION: return ConnectionPage();
    case HTTP: return HttpPage(s);
    case ADMIN: return AdminPage(s);
    case TELEPHONY: return TelephonyPage(s);
    }
    return nullptr;
}

/* Leaving a page: its checks, with their boxes. */
bool Leave(Sheet *s, Page p)
{
    // Connection, Telephony, Welcome and Goodbye have no check; for them the kind that a new
    // QVL_Leave starts with decides.
    QVL_Leave leave;
    if (p == ALERTS)
        leave = s->alerts.Leave();
    else if (p == HTTP)
        leave = s->http.Leave(QVL_FindIpAddresses());
    else if (p == ADMIN)
        leave = s->admin.Leave(Text(s->password), Text(s->retyped), s->passwordTyped);
    // The flag is cleared only on success: after a refused password it stays set, so the next try
    // still counts as typed.
    if (leave.kind == QVL_Leave::Ok) {
        if (p == ADMIN)
            s->passwordTyped = false;  // stored: given to the service by the next save
        return true;
    }
    // A warning leaves the choice to the user: OK goes on, while Cancel or closing the box stays
    // on the page. An error below always stays.
    if (leave.kind == QVL_Leave::Warning)
        return QVL_MessageBox(s->Window(), "Warning", leave.text.c_str(), QVL_BOX_WARNING_OK_CANCEL);
    QVL_MessageBox(s->Window(), "Error", leave.text.c_str(), QVL_BOX_ERROR);
    return false;
}

// Opens the help for the focused control of the current page. Reached from the Help button and
// from F1.
void Help(Sheet *s)
{
    if (s->current < 0 || static_cast<size_t>(s->current) >= s->pages.size())
        return;
    // May be null when nothing has the focus; ControlOf then gives 0, as it does for a widget
    // without a number.
    GtkWidget *focus = gtk_window_get_focus(s->Window());
    Page page = s->pages[s->current];
    /* Welcome and Goodbye: the help's introduction. */
    const char *keyword =
        page == WELCOME || page == GOODBYE ? "Introduction" : QVL_HelpKeyword(Info(page).id, ControlOf(focus));
    QVL_ShowUri(s->Window(), QVL_HelpUrl(QVL_HelpDir(), keyword).c_str());
}

// The window is the owner of the boxes and dialogs that applying may open, so it must not be
// destroyed before this returns.
void Apply(Sheet *s)
{
    QVL_GtkHooks hooks(s->Window());
    QVL_ConfigApply(s->services, hooks);
}

GtkWidget *ActionButton(const char *label, const char *name)
{
    GtkWidget *b = gtk_button_new_with_mnemonic(label);
    gtk_widget_set_name(b, name);
    return b;
}

// Back is hidden on the first page, and Finish takes the place of Next on the last one.
void WizardButtons(Sheet *s)
{
    Page p = s->pages[s->current];
    gtk_widget_set_visible(s->back, p != WELCOME);
    gtk_widget_set_visible(s->next, p != GOODBYE);
    gtk_widget_set_visible(s->finish, p == GOODBYE);
}

// Builds the assistant and connects it but does not show or run it; QVL_PropertySheet does both.
void RunWizard(Sheet *s, GtkWindow *owner)
{
    GtkWidget *a = gtk_assistant_new();
    s->window = a;
    gtk_widget_set_name(a, "qvl-wizard");
    gtk_window_set_title(GTK_WINDOW(a), QVL_TITLE);
    gtk_window_set_default_size(GTK_WINDOW(a), 640, 420);
    if (owner != nullptr)
        gtk_window_set_transient_for(GTK_WINDOW(a), owner);
    s->pages = {WELCOME, ALERTS, CONNECTION, HTTP, ADMIN, TELEPHONY, GOODBYE};
    for (Page p : s->pages) {
        GtkWidget *content = BuildPage(s, p);
        PageInfo info = Info(p);
        // Puts the subtitle above the content in a new box, which then is the page handed to the
        // assistant.
        if (info.subtitle != 0) {
            GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
            GtkWidget *sub = Label(QVL_PageString(info.subtitle));
            gtk_widget_set_margin_start(sub, 12);
            gtk_widget_set_margin_top(sub, 6);
            gtk_box_pack_start(GTK_BOX(box), sub, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
            content = box;
        }
        // Pages are appended in the order of s->pages, so the assistant's page number can be used
        // as an index into it.
        gtk_assistant_append_page(GTK_ASSISTANT(a), content);
        // A custom page gets none of the assistant's own buttons; the action widgets added below
        // do all the navigation.
        gtk_assistant_set_page_type(GTK_ASSISTANT(a), content, GTK_ASSISTANT_PAGE_CUSTOM);
        gtk_assistant_set_page_title(GTK_ASSISTANT(a), content,
                                     QVL_PageString(info.header != 0 ? info.header : 93));
        gtk_assistant_set_page_complete(GTK_ASSISTANT(a), content, TRUE);
    }
    s->back = ActionButton("_Back", "qvl-back");
    s->next = ActionButton("_Next", "qvl-next");
    s->finish = ActionButton("_Finish", "qvl-finish");
    GtkWidget *cancel = ActionButton("_Cancel", "qvl-cancel");
    GtkWidget *help = ActionButton("_Help", "qvl-help");
    for (GtkWidget *b : {s->finish, s->next, s->back, cancel, help}) {  // packed from the right
        // Keeps gtk_widget_show_all from bringing back buttons that WizardButtons has hidden.
        gtk_widget_set_no_show_all(b, TRUE);
        gtk_assistant_add_action_widget(GTK_ASSISTANT(a), b);
        gtk_widget_show(b);
    }
    // Going back runs no check, so a user can leave a page with a wrong entry to correct an
    // earlier one.
    g_signal_connect(s->back, "clicked", G_CALLBACK(+[](GtkButton *, Sheet *sh) {
        gtk_assistant_previous_page(GTK_ASSISTANT(sh->window));
    }), s);
    // The page changes only when Leave agrees; its boxes have told the user why if it does not.
    g_signal_connect(s->next, "clicked", G_CALLBACK(+[](GtkButton *, Sheet *sh) {
        if (Leave(sh, sh->pages[sh->current]))
            gtk_assistant_next_page(GTK_ASSISTANT(sh->window));
    }), s);
    // No check is needed here: Finish shows only on Goodbye, and each page before it had to pass
    // Leave to get there. Applying comes first because its dialogs use the window as owner.
    g_signal_connect(s->finish, "clicked", G_CALLBACK(+[](GtkButton *, Sheet *sh) {
        Apply(sh);
        gtk_widget_destroy(sh->window);
    }), s);
    // Destroys the window without applying, which ends the loop in QVL_PropertySheet.
    g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(gtk_widget_destroy), a);
    g_signal_connect_swapped(help, "clicked", G_CALLBACK(Help), s);
    // Sent when the assistant is about to show a page, by Next or Back alike, so current and the
    // buttons follow from this one place.
    g_signal_connect(a, "prepare", G_CALLBACK(+[](GtkAssistant *as, GtkWidget *, Sheet *sh) {
        sh->current = gtk_assistant_get_current_page(as);
        WizardButtons(sh);
    }), s);
}

// Builds the notebook dialog and connects it. It is not run with gtk_dialog_run: it stays open
// after Apply or Help, until a handler destroys it.
void RunSheet(Sheet *s, GtkWindow *owner)
{
    GtkWidget *d = gtk_dialog_new();
    s->window = d;
    gtk_widget_set_name(d, "qvl-sheet");
    gtk_window_set_title(GTK_WINDOW(d), QVL_TITLE);
    gtk_window_set_default_size(GTK_WINDOW(d), 560, 380);
    if (owner != nullptr)
        gtk_window_set_transient_for(GTK_WINDOW(d), owner);
    s->notebook = gtk_notebook_new();
    gtk_widget_set_name(s->notebook, "qvl-notebook");
    s->pages = {ALERTS, CONNECTION, HTTP, ADMIN, TELEPHONY};
    for (Page p : s->pages)
        gtk_notebook_append_page(GTK_NOTEBOOK(s->notebook), BuildPage(s, p),
                                 gtk_label_new(QVL_PageString(Info(p).tab)));
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(d))), s->notebook, TRUE, TRUE, 0);
    GtkWidget *help = gtk_dialog_add_button(GTK_DIALOG(d), "_Help", GTK_RESPONSE_HELP);
    gtk_widget_set_name(help, "qvl-help");
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(d), "_OK", GTK_RESPONSE_OK), "qvl-ok");
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(d), "_Cancel", GTK_RESPONSE_CANCEL), "qvl-cancel");
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(d), "_Apply", GTK_RESPONSE_APPLY), "qvl-apply");
    // Connected after the pages are added, so the notebook's first selection runs no check. GTK
    // makes the switch after this handler, which is why a refusal has to be undone later.
    g_signal_connect(s->notebook, "switch-page", G_CALLBACK(+[](GtkNotebook *nb, GtkWidget *, guint page, Sheet *sh) {
        // Lets the switch back pass without a second check or box.
        if (sh->switching || static_cast<int>(page) == sh->current)
            return;
        int from = sh->current;
        // On a refusal current keeps its old value. Going from tab 0 to tab 2, for example, leaves
        // current at 0 while the notebook shows 2 until the idle call returns it.
        if (!Leave(sh, sh->pages[from])) {
            /* Back to the page that may not be left, once this switch is done. */
            sh->switching = true;
            g_idle_add(+[](gpointer data) -> gboolean {
                auto *shd = static_cast<Sheet *>(data);
                // This fires "switch-page" again, so the flag may be cleared only afterwards.
                gtk_notebook_set_current_page(GTK_NOTEBOOK(shd->notebook), shd->current);
                shd->switching = false;
                return G_SOURCE_REMOVE;
            }, sh);
            return;
        }
        sh->current = static_cast<int>(page);
        (void)nb;
    }), s);
    // OK and Apply share one path and differ only in whether the window closes. Cancel, and
    // closing the window, end it without applying.
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog *dlg, gint response, Sheet *sh) {
        if (response == GTK_RESPONSE_HELP) {
            Help(sh);
        } else if (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_APPLY) {
            // Only the page shown needs its check now, as the others had theirs when they were
            // left.
            if (!Leave(sh, sh->pages[sh->current]))
                return;
            Apply(sh);
            if (response == GTK_RESPONSE_OK)
                gtk_widget_destroy(GTK_WIDGET(dlg));
        } else {
            gtk_widget_destroy(GTK_WIDGET(dlg));
        }
    }), s);
}

}  // namespace

// Builds the window, then waits in a loop of its own until it is destroyed. The Sheet is freed on
// return, after the window whose handlers point at it.
void QVL_PropertySheet(GtkWindow *owner, bool wizard, QVL_ServiceLayer &services)
{
    auto s = std::make_unique<Sheet>(wizard, services);
    if (wizard)
        RunWizard(s.get(), owner);
    else
        RunSheet(s.get(), owner);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    s->loop = loop;
    // Every way of closing ends in the window's destruction, so this one connection stops the loop
    // for Finish, OK and Cancel alike.
    g_signal_connect_swapped(s->window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
    // The handler runs before the window passes the key on, so F1 works whichever control has the
    // focus. FALSE lets all other keys through.
    g_signal_connect(s->window, "key-press-event", G_CALLBACK(+[](GtkWidget *, GdkEventKey *ev, Sheet *sh) -> gboolean {
        if (ev->keyval != GDK_KEY_F1)
            return FALSE;
        Help(sh);
        return TRUE;
    }), s.get());
    gtk_window_set_modal(GTK_WINDOW(s->window), TRUE);
    gtk_widget_show_all(s->window);
    // Sets the buttons for the first page once everything is shown.
    if (wizard)
        WizardButtons(s.get());
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}
