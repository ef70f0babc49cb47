/* The tray program's window side: an application indicator where the
 * desktop has a host for one (a StatusNotifierWatcher on the session bus),
 * else a status icon in the notification area; its menu, the start-up note,
 * and the one-second state poll. */
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "qvl.h"
#include "qvl_pages.h"
#include "qvl_tray.h"
#include "qvl_views.h"
#include "zq_program.h"
#ifdef QVL_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

struct Tray {
    QVL_TrayState state;
    QVL_TrayClicks clicks;
    std::string url;
    GtkStatusIcon *icon = nullptr; /* without an indicator */
#ifdef QVL_HAVE_APPINDICATOR
    AppIndicator *indicator = nullptr;
#endif
    GtkWidget *indicatorMenu = nullptr;
    GtkWidget *popup = nullptr; /* the status icon's menu while it is open */
    std::map<int, GtkWidget *> indicatorItems;
    std::string iconDir; /* the indicator's icon files */
    bool indicatorConnected = false; /* registered with the desktop's host */
    guint indicatorCheck = 0;
    GdkPixbuf *pixbuf = nullptr;
    std::string tip;
    GMainLoop *loop = nullptr;
    guint timer = 0;
    explicit Tray(QVL_ServiceLayer &s) : state(s) {}
};

Tray *tray = nullptr;
bool quitAsked = false;

/* The icon of a state: a filled circle, green running, red stopped, amber
 * otherwise. */
GdkPixbuf *IconPicture(int icon)
{
    const int size = 32;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t *cr = cairo_create(surface);
    double r = 0.85, g = 0.65, b = 0.1;
    if (icon == 102)
        r = 0.15, g = 0.65, b = 0.2;
    else if (icon == 103)
        r = 0.8, g = 0.15, b = 0.15;
    cairo_arc(cr, size / 2.0, size / 2.0, size / 2.0 - 2, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_destroy(cr);
    GdkPixbuf *p = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return p;
}

/* The indicator's menu follows the state: labels and greying. */
void UpdateIndicatorMenu()
{
    for (const QVL_MenuItem &m : QVL_TrayMenu(tray->state.Admin(), tray->state.State())) {
        auto item = tray->indicatorItems.find(m.id);
        if (m.id == 0 || item == tray->indicatorItems.end())
            continue;
        gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), m.label.c_str());
        gtk_widget_set_sensitive(item->second, m.enabled);
    }
}

void ShowState()
{
    uint32_t s = tray->state.State();
    if (tray->pixbuf != nullptr)
        g_object_unref(tray->pixbuf);
    tray->pixbuf = IconPicture(QVL_TrayIcon(s));
    tray->tip = QVL_TrayTip(s);
#ifdef QVL_HAVE_APPINDICATOR
    if (tray->indicator != nullptr) {
        QVL_IndicatorLook look = QVL_IndicatorLookOf(s);
        app_indicator_set_icon_full(tray->indicator, look.iconName.c_str(), look.description.c_str());
        app_indicator_set_title(tray->indicator, look.title.c_str());
        UpdateIndicatorMenu();
        return;
    }
#endif
    gtk_status_icon_set_from_pixbuf(tray->icon, tray->pixbuf);
    gtk_status_icon_set_tooltip_text(tray->icon, tray->tip.c_str());
}

void OpenBrowser()
{
    if (tray->state.State() == 4)
        QVL_ShowUri(nullptr, tray->url.c_str());
}

/* What the tray's state has to tell (a start that failed), in a box of
 * its own: the icon and its menu go on meanwhile. */
void TellFailure()
{
    std::string text = tray->state.Failure();
    if (text.empty())
        return;
    GtkWidget *box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_widget_set_name(box, "qvl-box");
    gtk_window_set_title(GTK_WINDOW(box), QVL_TITLE);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK), "qvl-ok");
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(box);
}

void Quit()
{
    quitAsked = true;
    if (tray != nullptr && tray->loop != nullptr && g_main_loop_is_running(tray->loop))
        g_main_loop_quit(tray->loop);
}

void Command(int id)
{
    switch (id) {
    case 301: OpenBrowser(); break;
    case 302: {
        /* The applet's host program beside this one. */
        const char *dir = ZQ_Program_Dir();
        std::string program = std::string(dir != nullptr ? dir : ".") + "/qvl_cpl";
        char *argv[] = {&program[0], nullptr};
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
        break;
    }
    case 303:
        if (tray->state.Status())
            ShowState();
        TellFailure();
        break;
    case 304: Quit(); break;
    case 305:
    case 306: QVL_ShowUri(nullptr, QVL_HelpUrl(QVL_HelpDir(), QVL_TrayHelpKeyword(id)).c_str()); break;
    }
}

/* The menu for the state; its items by command into *items when given. */
GtkWidget *Menu(std::map<int, GtkWidget *> *items)
{
    GtkWidget *menu = gtk_menu_new();
    gtk_widget_set_name(menu, "qvl-tray-menu");
    for (const QVL_MenuItem &m : QVL_TrayMenu(tray->state.Admin(), tray->state.State())) {
        GtkWidget *item = m.id == 0 ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.label.c_str());
        gtk_widget_set_sensitive(item, m.id == 0 || m.enabled);
        if (m.id != 0) {
            gtk_widget_set_name(item, std::to_string(m.id).c_str());
            g_signal_connect_swapped(item, "activate", G_CALLBACK(+[](gpointer id) { Command(GPOINTER_TO_INT(id)); }),
                                     GINT_TO_POINTER(m.id));
            if (items != nullptr)
                (*items)[m.id] = item;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

/* The menu at the cursor. A right click pops it up from its own event; a
 * single left click from the timer half a second later, where no event
 * names a window to place it by: there it goes where the pointer is. */
void PopupMenu()
{
    GtkWidget *menu = Menu(nullptr);
    tray->popup = menu;
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget *w) {
        if (tray != nullptr && tray->popup == w)
            tray->popup = nullptr;
        g_idle_add(+[](gpointer m) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(m));
            return G_SOURCE_REMOVE;
        }, w);
    }), nullptr);
    GdkEvent *event = gtk_get_current_event();
    if (event != nullptr && event->any.window != nullptr)
        gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
    else
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
    if (event != nullptr)
        gdk_event_free(event);
}

gboolean OnTick(gpointer)
{
    if (tray->clicks.Tick())
        PopupMenu();
    if (tray->state.Poll())
        ShowState();
    TellFailure();
    tray->timer = g_timeout_add(1000, OnTick, nullptr);
    return G_SOURCE_REMOVE;
}

void RestartTimer(guint ms)
{
    if (tray->timer != 0)
        g_source_remove(tray->timer);
    tray->timer = g_timeout_add(ms, OnTick, nullptr);
}

void IndicatorDestroy();
void StatusIconCreate();
/* How long the indicator's host may take to take it. */
constexpr guint kIndicatorWaitSeconds = 5;

/* A host of application indicators: a StatusNotifierWatcher on a session
 * bus that is there already (none is started to ask). */
bool IndicatorHostPresent()
{
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string runtimeBus = runtime != nullptr ? std::string(runtime) + "/bus" : "";
    if ((address == nullptr || address[0] == '\0') &&
        (runtimeBus.empty() || !g_file_test(runtimeBus.c_str(), G_FILE_TEST_EXISTS)))
        return false;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return false;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    gboolean has = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has != FALSE;
}

/* The indicator, its icons written as files into a folder of its own
 * (its host reads them by name from there); false when it cannot be made. */
bool IndicatorCreate()
{
#ifdef QVL_HAVE_APPINDICATOR
    gchar *dir = g_dir_make_tmp("qvl_cpr-XXXXXX", nullptr);
    if (dir == nullptr)
        return false;
    tray->iconDir = dir;
    g_free(dir);
    for (int icon : {101, 102, 103}) {
        GdkPixbuf *p = IconPicture(icon);
        std::string file = tray->iconDir + "/" + QVL_IndicatorIconName(icon) + ".png";
        gdk_pixbuf_save(p, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(p);
    }
    QVL_IndicatorLook look = QVL_IndicatorLookOf(tray->state.State());
    tray->indicator = app_indicator_new_with_path("quelvane", look.iconName.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->iconDir.c_str());
    tray->indicatorMenu = Menu(&tray->indicatorItems);
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->indicatorMenu));
    app_indicator_set_secondary_activate_target(tray->indicator, tray->indicatorItems[301]);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(tray->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator *, gboolean connected, gpointer) {
                         tray->indicatorConnected = connected != FALSE;
                     }),
                     nullptr);
    /* An indicator the host has not taken within a few seconds shows
     * nowhere: the status icon instead. */
    tray->indicatorCheck = g_timeout_add_seconds(kIndicatorWaitSeconds, +[](gpointer) -> gboolean {
        tray->indicatorCheck = 0;
        if (!tray->indicatorConnected) {
            IndicatorDestroy();
            StatusIconCreate();
            ShowState();
        }
        return G_SOURCE_REMOVE;
    }, nullptr);
    return true;
#else
    return false;
#endif
}

void IndicatorDestroy()
{
    if (tray->indicatorCheck != 0) {
        g_source_remove(tray->indicatorCheck);
        tray->indicatorCheck = 0;
    }
#ifdef QVL_HAVE_APPINDICATOR
    if (tray->indicator != nullptr) {
        app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(tray->indicator);
        tray->indicator = nullptr;
    }
#endif
    if (!tray->iconDir.empty()) {
        for (int icon : {101, 102, 103})
            g_unlink((tray->iconDir + "/" + QVL_IndicatorIconName(icon) + ".png").c_str());
        g_rmdir(tray->iconDir.c_str());
        tray->iconDir.clear();
    }
}

void ButtonUp(guint button)
{
    if (button == 1) {
        tray->clicks.LeftUp();
        RestartTimer(500);
    } else if (button == 3) {
        tray->clicks.RightUp();
        PopupMenu();
    }
}

/* Without an indicator: the status icon, which tells one click (the menu,
 * half a second later), a double click (the browser) and a right click
 * (the menu at once). */
void StatusIconCreate()
{
    tray->icon = gtk_status_icon_new();
    gtk_status_icon_set_title(tray->icon, "Quelvane Control Program");
    g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon *, GdkEventButton *ev) -> gboolean {
        ButtonUp(ev->button);
        return TRUE;
    }), nullptr);
    g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(+[](GtkStatusIcon *, GdkEventButton *ev) -> gboolean {
        if (ev->button == 1 && ev->type == GDK_2BUTTON_PRESS) {
            tray->clicks.DoubleClick();
            OpenBrowser();
        }
        return FALSE;
    }), nullptr);
}

void StartupNote()
{
    GtkWidget *note = gtk_dialog_new();
    gtk_widget_set_name(note, "qvl-note");
    gtk_window_set_title(GTK_WINDOW(note), QVL_TITLE);
    gtk_window_set_position(GTK_WINDOW(note), GTK_WIN_POS_CENTER);
    GtkWidget *area = gtk_dialog_get_content_area(GTK_DIALOG(note));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 10);
    GtkWidget *picture = gtk_image_new_from_pixbuf(tray->pixbuf);
    gtk_box_pack_start(GTK_BOX(area), picture, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area),
                       gtk_label_new("You can access the functions of the Quelvane through its icon in the system tray."),
                       FALSE, FALSE, 0);
    GtkWidget *check = gtk_check_button_new_with_label("Show this dialog on starup");
    gtk_widget_set_name(check, "1040");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), TRUE);
    gtk_box_pack_start(GTK_BOX(area), check, FALSE, FALSE, 0);
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(note), "OK", GTK_RESPONSE_OK), "qvl-ok");
    g_signal_connect(note, "response", G_CALLBACK(+[](GtkDialog *d, gint, GtkWidget *c) {
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c)))
            QVL_DialogOnStartupSet(false);
        gtk_widget_destroy(GTK_WIDGET(d));
    }), check);
    gtk_widget_show_all(note);
}

}  // namespace

bool QVL_TrayShownAsIndicator(void)
{
#ifdef QVL_HAVE_APPINDICATOR
    return tray != nullptr && tray->indicator != nullptr;
#else
    return false;
#endif
}

const char *QVL_TrayShownTip(void)
{
    return tray != nullptr ? tray->tip.c_str() : "";
}

GdkPixbuf *QVL_TrayShownIcon(void)
{
    return tray != nullptr ? tray->pixbuf : nullptr;
}

void QVL_TrayQuit(void)
{
    Quit();
}

void QVL_TrayButtonUp(unsigned button)
{
    if (tray != nullptr && tray->icon != nullptr)
        ButtonUp(button);
}

GtkWidget *QVL_TrayShownMenu(void)
{
    return tray != nullptr && tray->popup != nullptr && gtk_widget_get_mapped(tray->popup) ? tray->popup : nullptr;
}

void QVL_TrayStatusCommand(void)
{
    if (tray != nullptr)
        Command(303);
}

int QVL_TrayMain(QVL_ServiceLayer &services, bool admin)
{
    /* The remover's close, from the moment the lock names this process. */
    quitAsked = false;
    guint term = g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
        Quit();
        /* Boxes shown before the loop runs end too. */
        GList *all = gtk_window_list_toplevels();
        for (GList *l = all; l != nullptr; l = l->next)
            if (GTK_IS_DIALOG(l->data))
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
        g_list_free(all);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    std::string lockPath = QVL_TrayLockPath();
    int instance = QVL_SingleInstance(lockPath);
    if (instance < 0 && !quitAsked) {
        std::string text = "The lock file " + lockPath +
                           " cannot be made, which keeps this program to one per user.\n\nSet XDG_RUNTIME_DIR to "
                           "a folder of your own, then start this program again.";
        QVL_MessageBox(nullptr, QVL_TITLE, text.c_str(), QVL_BOX_ERROR);
    }
    if (instance <= 0) {
        g_source_remove(term);
        return instance == 0 ? 0 : 1;
    }
    auto t = std::make_unique<Tray>(services);
    tray = t.get();
    /* Without the service there is nothing to show: that alone is said. A
     * close asked for while a box is open ends the program without more. */
    if (!tray->state.Open(admin)) {
        if (!quitAsked)
            QVL_MessageBox(nullptr, QVL_TITLE, tray->state.Error().c_str(), QVL_BOX_ERROR);
        g_source_remove(term);
        tray = nullptr;
        return 3;
    }
    std::string error;
    tray->url = QVL_TrayUrl(&error);
    if (!error.empty() && !quitAsked)
        QVL_MessageBox(nullptr, QVL_TITLE, error.c_str(), QVL_BOX_ERROR);
    tray->state.Poll();
    if (!IndicatorHostPresent() || !IndicatorCreate())
        StatusIconCreate();
    ShowState();
    if (QVL_DialogOnStartupQuery() && !quitAsked)
        StartupNote();
    tray->loop = g_main_loop_new(nullptr, FALSE);
    tray->timer = g_timeout_add(1000, OnTick, nullptr);
    if (!quitAsked)
        g_main_loop_run(tray->loop);
    g_source_remove(term);
    if (tray->timer != 0)
        g_source_remove(tray->timer);
    g_main_loop_unref(tray->loop);
    IndicatorDestroy();
    if (tray->icon != nullptr)
        g_object_unref(tray->icon);
    g_object_unref(tray->pixbuf);
    services.Close();
    tray = nullptr;
    return 0;
}

G_GNUC_END_IGNORE_DEPRECATIONS
