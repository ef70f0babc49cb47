#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvl.h"
#include "qvl_cpl.h"
#include "qvl_pages.h"
#include "qvl_tray.h"
#include "qvl_views.h"
#include "foreign_window.h"
#include "http_client.h"
#include "qvl_start_failure.h"
#include "temp_dir.h"
#include "xvfb_env.h"
#include "zq_free_port.h"
#include "zq_registry.h"
#include "zq_service.h"
#include "zq_status.h"
#include "zq_text.h"

extern char **environ;

namespace {

XvfbEnvironment *xvfb = static_cast<XvfbEnvironment *>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

/* ---- finding and working widgets ---- */

GtkWidget *FindIn(GtkWidget *w, const std::string &name)
{
    if (name == gtk_widget_get_name(w))
        return w;
    if (!GTK_IS_CONTAINER(w))
        return nullptr;
    GtkWidget *found = nullptr;
    std::pair<const std::string *, GtkWidget **> arg(&name, &found);
    gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget *child, gpointer data) {
        auto *a = static_cast<std::pair<const std::string *, GtkWidget **> *>(data);
        if (*a->second == nullptr)
            *a->second = FindIn(child, *a->first);
    }, &arg);
    return found;
}

/* A visible top-level window by name. */
GtkWidget *Window(const std::string &name)
{
    GList *all = gtk_window_list_toplevels();
    GtkWidget *found = nullptr;
    for (GList *l = all; l != nullptr && found == nullptr; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_widget_get_mapped(GTK_WIDGET(l->data)) &&
            name == gtk_widget_get_name(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

/* A visible, sensitive control of a window (on the current page). */
GtkWidget *Control(GtkWidget *window, const std::string &name)
{
    GtkWidget *w = window != nullptr ? FindIn(window, name) : nullptr;
    return w != nullptr && gtk_widget_is_visible(w) && gtk_widget_is_sensitive(w) ? w : nullptr;
}

/* Clicks from a source of its own: a click that runs a modal window must
 * not hold up the driver, which works that window next. */
bool Click(GtkWidget *window, const std::string &name)
{
    GtkWidget *b = Control(window, name);
    if (b == nullptr)
        return false;
    g_idle_add([](gpointer button) -> gboolean {
        gtk_button_clicked(GTK_BUTTON(button));
        g_object_unref(button);
        return G_SOURCE_REMOVE;
    }, g_object_ref(b));
    return true;
}

bool Type(GtkWidget *window, const std::string &name, const std::string &text)
{
    GtkWidget *e = Control(window, name);
    if (e == nullptr)
        return false;
    gtk_entry_set_text(GTK_ENTRY(e), text.c_str());
    return true;
}

std::string Label(GtkWidget *window, const std::string &name)
{
    GtkWidget *l = window != nullptr ? FindIn(window, name) : nullptr;
    return l != nullptr ? gtk_label_get_text(GTK_LABEL(l)) : "";
}

void SavePng(GdkPixbuf *picture, const std::string &name)
{
    std::string path = std::string(QVL_SCREENSHOT_DIR) + "/" + name + ".png";
    ASSERT_NE(nullptr, picture) << name;
    ASSERT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr)) << path;
    EXPECT_GT(ReadFile(path).size(), 100u) << path;
}

/* True once the window has been drawn; the first call asks for a draw. A
 * picture taken before is blank. */
bool Drawn(GtkWidget *window)
{
    if (g_object_get_data(G_OBJECT(window), "qvl-drawn") != nullptr)
        return true;
    if (g_object_get_data(G_OBJECT(window), "qvl-draw-watched") == nullptr) {
        g_object_set_data(G_OBJECT(window), "qvl-draw-watched", GINT_TO_POINTER(1));
        g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget *w, cairo_t *, gpointer) -> gboolean {
            g_object_set_data(G_OBJECT(w), "qvl-drawn", GINT_TO_POINTER(1));
            return FALSE;
        }), nullptr);
        gtk_widget_queue_draw(window);
    }
    return false;
}

/* The addresses the views opened (help pages, the web interface). */
std::vector<std::string> shownUris;

/* A screenshot of a window as the X server shows it. */
void Screenshot(GtkWidget *window, const std::string &name)
{
    GdkWindow *w = gtk_widget_get_window(window);
    gdk_display_sync(gdk_window_get_display(w));
    GdkPixbuf *picture = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    SavePng(picture, name);
    if (picture != nullptr)
        g_object_unref(picture);
}

/* Steps that drive the views from the main loop while a modal run is
 * under way: each is tried every 50 ms until it says it is done (a step
 * seen done waits three ticks first, so that what it shows is drawn). */
class Driver {
public:
    using Step = std::function<bool()>;
    void Add(const std::string &what, Step step) { steps_.push_back({what, std::move(step)}); }
    void Start()
    {
        timer_ = g_timeout_add(50, [](gpointer d) -> gboolean { return static_cast<Driver *>(d)->Tick(); }, this);
    }
    void Stop()
    {
        if (timer_ != 0)
            g_source_remove(timer_);
        timer_ = 0;
    }
    /* A step that waits for a window, takes its picture and clicks. */
    void AddBox(const std::string &window, const std::string &title, const std::string &shot, const std::string &button,
                const std::string &text = "")
    {
        Add(shot, [=] {
            GtkWidget *box = Window(window);
            if (box == nullptr || !Drawn(box))
                return false;
            EXPECT_NE(std::string::npos, std::string(gtk_window_get_title(GTK_WINDOW(box))).find(title));
            if (!text.empty()) {
                gchar *shown = nullptr;
                g_object_get(box, "text", &shown, nullptr);
                EXPECT_EQ(text, shown != nullptr ? shown : "") << shot;
                g_free(shown);
            }
            Screenshot(box, shot);
            return Click(box, button);
        });
    }
    bool Done() const { return next_ == steps_.size(); }
    std::string Waiting() const { return Done() ? "" : steps_[next_].first; }
    ~Driver() { Stop(); }

private:
    gboolean Tick()
    {
        if (Done()) {
            timer_ = 0;
            return G_SOURCE_REMOVE;
        }
        if (++ticks_ > 20 * 120) {  // two minutes at the most
            timer_ = 0;
            for (GtkWidget *w : {Window("qvl-progress"), Window("qvl-wizard"), Window("qvl-sheet"), Window("qvl-box")})
                if (w != nullptr)
                    gtk_widget_destroy(w);  // nothing is left waiting on a failed run
            return G_SOURCE_REMOVE;
        }
        if (settle_ > 0) {
            settle_--;
            return G_SOURCE_CONTINUE;
        }
        if (steps_[next_].second()) {
            next_++;
            settle_ = 3;
        }
        return G_SOURCE_CONTINUE;
    }
    std::vector<std::pair<std::string, Step>> steps_;
    size_t next_ = 0;
    int ticks_ = 0, settle_ = 0;
    guint timer_ = 0;
};

QVL_CplAppletFunc LoadApplet(void **lib)
{
    *lib = dlopen(QVL_BIN_DIR "/" QVL_CPL_FILE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, *lib) << dlerror();
    return *lib != nullptr ? reinterpret_cast<QVL_CplAppletFunc>(dlsym(*lib, "CPlApplet")) : nullptr;
}

bool Listening(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/* Runs the main loop until the condition holds (two minutes at the most). */
bool WaitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 1200; i++) {
        if (condition())
            return true;
        while (gtk_events_pending())
            gtk_main_iteration();
        g_usleep(100 * 1000);
    }
    return condition();
}

/* Starts a program with its arguments in this process's environment (or
 * the one given), its standard error into `errors` when named; -1 when it
 * cannot be started. */
pid_t Spawn(const std::vector<std::string> &args, char *const *env = environ, const std::string &errors = "")
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errors.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int err = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

/* The exit status of a program (two minutes at the most), -1 when it did
 * not end normally. */
int Wait(pid_t pid)
{
    if (pid <= 0) /* never started: no waiting for, or killing, any other */
        return -1;
    int status = 0;
    for (int i = 0; i < 1200; i++) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        while (gtk_events_pending())
            gtk_main_iteration();
        g_usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

/* True once the process has ended (it is left to Wait). */
bool Ended(pid_t pid)
{
    if (pid <= 0)
        return true;
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

/* The window of the process with the title, once it is shown; 0 when the
 * process ended first. */
unsigned long WaitForWindow(pid_t pid, const std::string &title)
{
    unsigned long w = 0;
    WaitFor([&] { return (w = ForeignWindow(pid, title)) != 0 || Ended(pid); });
    return w;
}

/* A screenshot of another process's window, once it shows more than its
 * background. */
void ForeignScreenshot(unsigned long xid, const std::string &name)
{
    GdkPixbuf *picture = nullptr;
    WaitFor([&] {
        if (picture != nullptr)
            g_object_unref(picture);
        picture = ForeignPicture(xid);
        return picture != nullptr && !Plain(picture);
    });
    SavePng(picture, name);
    if (picture != nullptr)
        g_object_unref(picture);
}

/* ---- the web interface of the service, as a browser uses it ---- */

std::string Base64(const std::string &in)
{
    std::string out(in.size() / 3 * 4 + 8, '\0');
    uint32_t used = 0;
    if (ZQ_UU_EncodeLine(static_cast<uint32_t>(in.size()), in.data(), static_cast<uint32_t>(out.size()), &out[0],
                         &used) != ZQ_RSNoError)
        return std::string();
    out.resize(used);
    return out;
}

/* One request to the web interface on 127.0.0.1, signed on as the
 * administrator with the password; the whole answer. */
std::string Request(uint16_t port, const std::string &password, const std::string &head, const std::string &body = "")
{
    int fd = http_client::connectTo(port);
    if (fd < 0)
        return "no connection";
    std::string request = head + "\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\nAuthorization: Basic " +
                          Base64("Administrator:" + password) + "\r\n";
    if (!body.empty())
        request += "Referer: http://127.0.0.1/password\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n";
    http_client::sendAll(fd, request + "\r\n" + body);
    std::string answer = http_client::readAll(fd);
    close(fd);
    return answer;
}

/* The status code of the home page signed on with the password. */
std::string SignOn(uint16_t port, const std::string &password)
{
    std::string answer = Request(port, password, "GET / HTTP/1.1");
    return answer.compare(0, 5, "HTTP/") == 0 ? answer.substr(9, 3) : answer;
}

/* The administrator's own password changed on the Password page. */
std::string ChangePassword(uint16_t port, const std::string &old, const std::string &fresh)
{
    std::string page = Request(port, old, "GET /password HTTP/1.1");
    EXPECT_NE(std::string::npos, page.find("action='/password'")) << page;
    return Request(port, old, "POST /password HTTP/1.1",
                   "op=own&old=" + old + "&new=" + fresh + "&again=" + fresh);
}

/* A socket that holds the port on 127.0.0.1, as another program would. */
class PortHolder {
public:
    explicit PortHolder(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 1) == 0;
    }
    ~PortHolder()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;
    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

/* The text of a message box. */
std::string BoxText(GtkWidget *box)
{
    gchar *shown = nullptr;
    g_object_get(box, "text", &shown, nullptr);
    std::string text = shown != nullptr ? shown : "";
    g_free(shown);
    return text;
}

/* A text value of the product key as stored; empty when missing. */
std::string KeyValue(const char *name)
{
    ZQ_OS_RegKey *key;
    char buff[QVL_PATH_BUFFER] = {};
    uint32_t size = sizeof buff - 1;
    if (ZQ_OS_RegKeyOpen(QVL_PRODUCT_KEY, &key) != 0)
        return "";
    int err = ZQ_OS_RegValueQuery(key, name, nullptr, buff, &size);
    ZQ_OS_RegKeyClose(key);
    return err == 0 ? buff : "";
}

/* A machine of the test's own: the key store, a service record beside the
 * units, and an installation folder as the build's programs make one: the
 * host (a copy: it knows its installation by its own path) with the engine
 * library, the modules, the country codes, the address-book maps, the site
 * scripts and the help beside it. Nothing is installed yet. */
class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        install = dir / "opt";
        mkdir(install.c_str(), 0755);
        std::error_code ec;
        std::filesystem::copy_file(QVL_BIN_DIR "/qvl", install + "/qvl", ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(0, chmod((install + "/qvl").c_str(), 0755));
        std::vector<std::string> beside = {QVL_BIN_DIR "/libzq_engine.so", QVL_BIN_DIR "/qvl.tel", QVL_BIN_DIR "/help",
                                           QVL_SITE_SCRIPTS,
                                           ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE,
                                           ZQ_RULE_MODULE, ZQ_PROFILE_MODULE, ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE,
                                           ZQ_FILE_MODULE, ZQ_DEVICE_MODULE, ZQ_JS_MODULE, ZQ_CSV_MODULE,
                                           ZQ_ISDN_MODULE, ZQ_EMAIL_MODULE, ZQ_SMTP_MODULE};
        for (const auto &entry : std::filesystem::directory_iterator(QVL_BIN_DIR))
            if (entry.path().extension() == ".map")
                beside.push_back(entry.path().string());
        for (const std::string &file : beside) {
            std::string name = std::filesystem::path(file).filename().string();
            ASSERT_EQ(0, symlink(file.c_str(), (install + "/" + name).c_str())) << file;
        }
        mkdir((dir / "units").c_str(), 0755);
        mkdir((dir / "run").c_str(), 0700);
        setenv("QVL_REGISTRY", (dir / "registry.xml").c_str(), 1);
        setenv(ZQ_SVC_UNIT_DIR_ENV, (dir / "units").c_str(), 1);
        setenv(ZQ_SVC_RECORD_ENV, "1", 1);
        setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        port = zqFreePort();
        ASSERT_NE(0, port);
        shownUris.clear();
        QVL_ShowUri = [](GtkWindow *, const char *uri) { shownUris.push_back(uri); };
    }
    void TearDown() override
    {
        QVL_OsServiceLayer services;
        uint32_t state;
        if (services.Open() == 0 && services.Query(&state) == 0 && state != ZQ_SERVICE_STOPPED) {
            services.Stop();
            WaitFor([&] { return services.Query(&state) != 0 || state == ZQ_SERVICE_STOPPED; });
        }
    }
    /* qvl -i in the installation folder, as root would run it. */
    void Install()
    {
        ASSERT_EQ(0, Wait(Spawn({install + "/qvl", "-i", "-q"})));
    }
    std::string ConfigFile()
    {
        char buff[QVL_PATH_BUFFER];
        return QVL_ConfigFileName(sizeof buff, buff) ? buff : "";
    }
    uint32_t State()
    {
        QVL_OsServiceLayer services;
        uint32_t state = 0;
        if (services.Open() != 0 || services.Query(&state) != 0)
            return 0;
        return state;
    }
    /* The configuration the wizard would write after qvl -i: the web
     * interface on 127.0.0.1 and `port`, the administrator's password
     * typed; then the service started with it, once it answers. */
    void Configure(const std::string &password)
    {
        ASSERT_EQ(1, QVL_ConfigInit());
        QVL_HttpPage http(QVL_Config());
        http.SetListenAddress("127.0.0.1");
        ASSERT_TRUE(http.SetPort(std::to_string(port)));
        ASSERT_EQ(QVL_Leave::Ok, QVL_AdminPage(QVL_Config()).Leave(password, password).kind);
        ASSERT_EQ(1, QVL_ConfigFileSafe());
        QVL_ConfigFree();
    }
    void StartService()
    {
        QVL_OsServiceLayer services;
        ASSERT_EQ(0, services.Open());
        ASSERT_EQ(0, services.Start(QVL_ServiceStartArgs()));
        ASSERT_TRUE(WaitFor([&] { return State() == ZQ_SERVICE_RUNNING && Listening(port); }))
            << "the service does not answer on " << port;
    }

    TempDir dir;
    std::string install;
    uint16_t port = 0;
};

/* "Getting started" on a new machine: qvl -i, then the wizard from Welcome
 * to Finish with the service started from its start dialog; then the
 * applet on the configuration written, and the tray following the
 * service. Nothing is written into the key store by hand. */
TEST_F(Desktop, AfterQvlInstallTheWizardStartsTheServiceTheAppletOpensItsConfigurationTheTrayFollowsIt)
{
    Install();
    /* The installation is the host's folder; the configuration it names is
     * made by the first save (or the service's first start). */
    EXPECT_EQ(install, KeyValue("Install_Dir"));
    std::string file = install + "/qvl.cfg";
    ASSERT_EQ(file, KeyValue("ConfigFile"));
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(ZQ_SERVICE_STOPPED, State());

    std::string portText = std::to_string(port);
    Driver wizard;
    GtkWidget *w = nullptr;
    auto page = [&](const char *control) {
        w = Window("qvl-wizard");
        return Control(w, control) != nullptr;
    };
    /* The first thing shown is the wizard itself, no "configuration exists". */
    wizard.Add("welcome", [&] {
        EXPECT_EQ(nullptr, Window("qvl-box"));
        if (!page("999") || !Drawn(w))
            return false;
        Screenshot(w, "wizard_welcome");
        return Click(w, "qvl-next");
    });
    wizard.Add("alerts", [&] { return page("1006") && Click(w, "qvl-next"); });
    wizard.Add("connection", [&] {
        if (!page("1022"))
            return false;
        EXPECT_EQ(QVL_ConnectionNote(), Label(w, "1022"));  // no settings: the system dials
        EXPECT_EQ(nullptr, FindIn(w, "1023"));
        Screenshot(w, "wizard_connection");
        return Click(w, "qvl-next");
    });
    wizard.Add("http", [&] { return page("1003") && Type(w, "1003", portText) && Type(w, "1001", "127.0.0.1"); });
    wizard.Add("resolve", [&] { return Type(w, "1000", "localhost") && Click(w, "1004"); });
    wizard.Add("resolved", [&] {
        GtkWidget *box = Window("qvl-dns");
        if (box == nullptr || Control(box, "qvl-ok") == nullptr)
            return false;  // still resolving
        gchar *text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        EXPECT_STREQ(QVL_PageString(53), text);  // localhost is this machine
        g_free(text);
        Screenshot(box, "wizard_dns_check");
        return Click(box, "qvl-ok");
    });
    wizard.Add("http shown", [&] {
        Screenshot(w, "wizard_http");
        return Click(w, "qvl-next");
    });
    /* The password fields are empty: the built-in password is not offered. */
    wizard.Add("no password offered", [&] {
        if (!page("1015") || !Drawn(w))
            return false;
        EXPECT_STREQ("", gtk_entry_get_text(GTK_ENTRY(Control(w, "1015"))));
        EXPECT_STREQ("", gtk_entry_get_text(GTK_ENTRY(Control(w, "1016"))));
        Screenshot(w, "wizard_admin");
        return Click(w, "qvl-next");
    });
    wizard.AddBox("qvl-box", "Error", "wizard_admin_no_password", "qvl-ok",
                  "Choose a password for the administrator and type it in both password fields.");
    wizard.Add("built-in password typed", [&] {
        return page("1015") && Type(w, "1015", QVL_DEFAULT_ADMIN_PASSWORD) &&
               Type(w, "1016", QVL_DEFAULT_ADMIN_PASSWORD) && Click(w, "qvl-next");
    });
    wizard.AddBox("qvl-box", "Error", "wizard_admin_default_password", "qvl-ok",
                  "The administrator password is still the built-in default. Choose a password of your own.");
    wizard.Add("admin", [&] {
        return page("1015") && Type(w, "1015", "s3cret-pass") && Type(w, "1016", "s3cret-pass") &&
               Click(w, "qvl-next");
    });
    wizard.Add("telephony", [&] { return page("1017") && Type(w, "1017", "49"); });
    /* Help on the area code opens its place in the installation's help. */
    wizard.Add("telephony help", [&] {
        GtkWidget *area = Control(w, "1018");
        if (area == nullptr)
            return false;
        gtk_widget_grab_focus(area);
        return Click(w, "qvl-help");
    });
    wizard.Add("telephony help shown", [&] { return !shownUris.empty() && Click(w, "qvl-next"); });
    wizard.Add("goodbye", [&] {
        if (!page("qvl-finish"))
            return false;
        Screenshot(w, "wizard_goodbye");
        return Click(w, "qvl-finish");
    });
    GtkWidget *progress = nullptr;
    wizard.Add("start dialog", [&] {
        progress = Window("qvl-progress");
        if (Label(progress, "1030") != "Do you want to start the Quelvane service?")
            return false;
        Screenshot(progress, "start_dialog");
        return Click(progress, "button1");
    });
    wizard.Add("service running", [&] {
        progress = Window("qvl-progress");
        if (Label(progress, "1030") != "The Quelvane service is running")
            return false;
        Screenshot(progress, "start_dialog_running");
        return Click(progress, "button2");
    });
    wizard.Start();
    QVL_OsServiceLayer services;
    EXPECT_EQ(0, QVL_WizardMain(services));
    ASSERT_TRUE(wizard.Done()) << "the wizard stopped at: " << wizard.Waiting();
    ASSERT_EQ(1u, shownUris.size());
    EXPECT_EQ("file://" + install + "/help/telephony.html#area_code", shownUris[0]);
    EXPECT_NE(std::string::npos, ReadFile(install + "/help/telephony.html").find("id=\"area_code\""));

    /* The first configuration is the file the service was installed with,
     * and the service runs the installation's modules from it. */
    ASSERT_EQ(file, ConfigFile());
    std::string text = ReadFile(file);
    EXPECT_NE(std::string::npos, text.find("<listen_port type='int' value='" + portText + "'/>")) << text;
    EXPECT_NE(std::string::npos, text.find("<country_code type='string' value='49'/>")) << text;
    EXPECT_NE(std::string::npos, text.find("<directory type='string' value='" + install + "/'/>")) << text;
    EXPECT_EQ(std::string::npos, text.find("quarzelpinbow")) << text;
    EXPECT_EQ(ZQ_SERVICE_RUNNING, State());
    ASSERT_TRUE(WaitFor([&] { return Listening(port); })) << "qvl -d does not answer on " << port;
    /* A machine without ISDN starts without a failure in the alert log. */
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(install + "/log"))
        log += ReadFile(entry.path().string());
    EXPECT_NE(std::string::npos, log.find("<log ")) << log;
    EXPECT_EQ(std::string::npos, log.find("type=\"failure\"")) << log;

    /* qvl -i again on the installation the wizard made: refused with what
     * to do, and nothing recorded changes. */
    const std::string recorded = ReadFile(dir / "registry.xml");
    EXPECT_EQ(1, Wait(Spawn({install + "/qvl", "-i", "-q"}, environ, dir / "install.err")));
    EXPECT_NE(std::string::npos, ReadFile(dir / "install.err").find("service is already installed; nothing was "
                                                                    "changed"))
        << ReadFile(dir / "install.err");
    EXPECT_EQ(recorded, ReadFile(dir / "registry.xml"));
    EXPECT_EQ(ZQ_SERVICE_RUNNING, State());

    /* The applet, as its host loads it. */
    void *lib = nullptr;
    QVL_CplAppletFunc applet = LoadApplet(&lib);
    ASSERT_NE(nullptr, applet);
    ASSERT_EQ(1, applet(nullptr, QVL_CPL_INIT, 0, 0));
    EXPECT_EQ(1, applet(nullptr, QVL_CPL_GETCOUNT, 0, 0));
    QVL_CplInfo info = {};
    applet(nullptr, QVL_CPL_INQUIRE, 0, reinterpret_cast<intptr_t>(&info));
    EXPECT_EQ(101, info.idIcon);
    EXPECT_EQ(91, info.idName);
    Driver sheet;
    std::string shownPort, shownPassword;
    sheet.Add("sheet", [&] {
        w = Window("qvl-sheet");
        GtkWidget *nb = w != nullptr ? FindIn(w, "qvl-notebook") : nullptr;
        if (nb == nullptr)
            return false;
        gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 2);
        return true;
    });
    sheet.Add("http tab", [&] {
        GtkWidget *e = Control(w, "1003");
        if (e == nullptr)
            return false;
        shownPort = gtk_entry_get_text(GTK_ENTRY(e));
        Screenshot(w, "applet_sheet_http");
        gtk_notebook_set_current_page(GTK_NOTEBOOK(FindIn(w, "qvl-notebook")), 3);
        return true;
    });
    /* The user's own password is shown again (hidden). */
    sheet.Add("admin tab", [&] {
        GtkWidget *e = Control(w, "1015");
        if (e == nullptr)
            return false;
        shownPassword = gtk_entry_get_text(GTK_ENTRY(e));
        return Click(w, "qvl-cancel");
    });
    sheet.Start();
    applet(nullptr, QVL_CPL_DBLCLK, 0, 0);
    ASSERT_TRUE(sheet.Done()) << "the applet stopped at: " << sheet.Waiting();
    EXPECT_EQ(portText, shownPort);
    EXPECT_EQ("s3cret-pass", shownPassword);
    applet(nullptr, QVL_CPL_EXIT, 0, 0);
    dlclose(lib);

    /* The tray program, in this process: "running" while qvl -d runs,
     * "stopped" once it ended. */
    Driver tray;
    tray.Add("running", [&] {
        GtkWidget *note = Window("qvl-note");
        if (std::string(QVL_TrayShownTip()) != "Quelvane: Running" || note == nullptr || !Drawn(note))
            return false;
        /* No indicator host on a session bus here: the status icon. */
        EXPECT_FALSE(QVL_TrayShownAsIndicator());
        Screenshot(note, "tray_startup_note");
        SavePng(QVL_TrayShownIcon(), "tray_icon_running");
        QVL_OsServiceLayer other;  // stopped from outside: the tray's poll sees it
        EXPECT_EQ(0, other.Open());
        EXPECT_EQ(0, other.Stop());
        return true;
    });
    tray.Add("stopped", [&] {
        if (std::string(QVL_TrayShownTip()) != "Quelvane: Stopped")
            return false;
        SavePng(QVL_TrayShownIcon(), "tray_icon_stopped");
        QVL_TrayQuit();
        return true;
    });
    tray.Start();
    QVL_OsServiceLayer trayServices;
    EXPECT_EQ(0, QVL_TrayMain(trayServices, true));
    ASSERT_TRUE(tray.Done()) << "the tray stopped at: " << tray.Waiting();
    EXPECT_FALSE(Listening(port));
    EXPECT_EQ(ZQ_SERVICE_STOPPED, State());
}

/* The applet left open across its own Apply and Restart: a password
 * changed on the web interface since stays when the same window saves
 * again (only the log level changed) and restarts the service; the
 * replaced password no longer signs on. */
TEST_F(Desktop, TheAppletLeftOpenAcrossARestartKeepsAPasswordChangedOnTheWeb)
{
    Install();
    Configure("first-pass-0");
    StartService();
    EXPECT_EQ("200", SignOn(port, "first-pass-0"));

    void *lib = nullptr;
    QVL_CplAppletFunc applet = LoadApplet(&lib);
    ASSERT_NE(nullptr, applet);
    ASSERT_EQ(1, applet(nullptr, QVL_CPL_INIT, 0, 0));
    Driver sheet;
    GtkWidget *w = nullptr, *progress = nullptr;
    auto notebook = [&](int page) { gtk_notebook_set_current_page(GTK_NOTEBOOK(FindIn(w, "qvl-notebook")), page); };
    auto dialogSays = [&](const std::string &text) {
        progress = Window("qvl-progress");
        return Label(progress, "1030") == text;
    };
    sheet.Add("sheet", [&] {
        w = Window("qvl-sheet");
        if (w == nullptr || FindIn(w, "qvl-notebook") == nullptr)
            return false;
        notebook(3);
        return true;
    });
    /* A new password typed here, taken at the restart. */
    sheet.Add("password typed", [&] {
        if (!Type(w, "1015", "second-pass") || !Type(w, "1016", "second-pass"))
            return false;
        notebook(0);
        return Click(w, "qvl-apply");
    });
    sheet.Add("restart offered", [&] {
        return dialogSays("Do you want to restart the Quelvane service?") && Click(progress, "button1");
    });
    sheet.Add("restarted", [&] {
        if (!dialogSays("The Quelvane service is running") || !Listening(port))
            return false;
        EXPECT_EQ("200", SignOn(port, "second-pass"));
        EXPECT_EQ("401", SignOn(port, "first-pass-0"));
        /* Changed on the web interface while the window stays open. */
        std::string changed = ChangePassword(port, "second-pass", "third-pass");
        EXPECT_NE(std::string::npos, changed.find("Your password is changed.")) << changed;
        EXPECT_EQ("200", SignOn(port, "third-pass"));
        return Click(progress, "button2");
    });
    /* The same window: the Administrator page looked at, nothing typed
     * there, and the log level changed. */
    sheet.Add("administrator page again", [&] {
        if (Window("qvl-progress") != nullptr)
            return false;
        notebook(3);
        return true;
    });
    sheet.Add("log level", [&] {
        if (Control(w, "1015") == nullptr)
            return false;
        notebook(0);
        return Click(w, "1012");
    });
    sheet.Add("applied again", [&] { return Click(w, "qvl-apply"); });
    sheet.Add("restart offered again", [&] {
        return dialogSays("Do you want to restart the Quelvane service?") && Click(progress, "button1");
    });
    sheet.Add("restarted again", [&] {
        if (!dialogSays("The Quelvane service is running") || !Listening(port))
            return false;
        Screenshot(progress, "applet_restart_keeps_web_password");
        return Click(progress, "button2");
    });
    sheet.Add("closed", [&] { return Window("qvl-progress") == nullptr && Click(w, "qvl-cancel"); });
    sheet.Start();
    applet(nullptr, QVL_CPL_DBLCLK, 0, 0);
    ASSERT_TRUE(sheet.Done()) << "the applet stopped at: " << sheet.Waiting();
    applet(nullptr, QVL_CPL_EXIT, 0, 0);
    dlclose(lib);
    EXPECT_EQ("200", SignOn(port, "third-pass")) << "the password set on the web interface stays";
    EXPECT_EQ("401", SignOn(port, "second-pass")) << "the replaced password does not come back";
    std::string text = ReadFile(ConfigFile());
    EXPECT_NE(std::string::npos, text.find("<log_level type='int' value='3'/>")) << text;
}

/* The wizard's new configuration from scratch ("Retry") over an
 * installation whose service runs: the password typed on its
 * Administrator page is taken at the restart, though the new
 * configuration was not read from the file where the service keeps the
 * password it took. */
TEST_F(Desktop, TheWizardsNewConfigurationTakesItsTypedPassword)
{
    Install();
    Configure("first-pass-0");
    StartService();
    EXPECT_EQ("200", SignOn(port, "first-pass-0"));
    const std::string portText = std::to_string(port);
    Driver wizard;
    GtkWidget *w = nullptr, *progress = nullptr;
    auto page = [&](const char *control) {
        w = Window("qvl-wizard");
        return Control(w, control) != nullptr;
    };
    wizard.AddBox("qvl-box", "Quelvane Configuration Wizard", "wizard_retry", "qvl-retry");
    wizard.Add("welcome", [&] { return page("999") && Click(w, "qvl-next"); });
    wizard.Add("alerts", [&] { return page("1006") && Click(w, "qvl-next"); });
    wizard.Add("connection", [&] { return page("1022") && Click(w, "qvl-next"); });
    wizard.Add("http", [&] {
        return page("1003") && Type(w, "1003", portText) && Type(w, "1001", "127.0.0.1") && Click(w, "qvl-next");
    });
    wizard.Add("admin", [&] {
        return page("1015") && Type(w, "1015", "second-pass") && Type(w, "1016", "second-pass") &&
               Click(w, "qvl-next");
    });
    wizard.Add("telephony", [&] { return page("1017") && Click(w, "qvl-next"); });
    wizard.Add("goodbye", [&] { return page("qvl-finish") && Click(w, "qvl-finish"); });
    wizard.Add("restart offered", [&] {
        progress = Window("qvl-progress");
        return Label(progress, "1030") == "Do you want to restart the Quelvane service?" && Click(progress, "button1");
    });
    wizard.Add("restarted", [&] {
        progress = Window("qvl-progress");
        return Label(progress, "1030") == "The Quelvane service is running" && Click(progress, "button2");
    });
    wizard.Start();
    QVL_OsServiceLayer services;
    EXPECT_EQ(0, QVL_WizardMain(services));
    ASSERT_TRUE(wizard.Done()) << "the wizard stopped at: " << wizard.Waiting();
    ASSERT_EQ(install + "/qvl_00.cfg", ConfigFile());
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }));
    EXPECT_EQ("200", SignOn(port, "second-pass"));
    EXPECT_EQ("401", SignOn(port, "first-pass-0"));
}

/* The tray's Start of a service that cannot start says so, why (from the
 * alert log of that start) and where that log is: the HTTP port held by
 * another program, then an administrator password the service refuses,
 * written into the configuration by hand. The icon stays red. */
TEST_F(Desktop, TheTraysStartSaysWhyTheServiceDidNotStart)
{
    Install();
    Configure("first-pass-0");
    ASSERT_TRUE(QVL_DialogOnStartupSet(false));
    auto holder = std::make_unique<PortHolder>(port);
    ASSERT_TRUE(holder->Held());
    const std::string logs = install + "/log/qvl_";
    Driver tray;
    std::string told;
    auto startFromTheMenu = [&] {
        if (std::string(QVL_TrayShownTip()) != "Quelvane: Stopped" || Window("qvl-box") != nullptr)
            return false;
        QVL_TrayStatusCommand();
        return true;
    };
    auto toldWhy = [&](const std::string &shot) {
        GtkWidget *box = Window("qvl-box");
        if (box == nullptr || !Drawn(box))
            return false;
        told = BoxText(box);
        EXPECT_EQ("Quelvane: Stopped", std::string(QVL_TrayShownTip()));
        Screenshot(box, shot);
        return Click(box, "qvl-ok");
    };
    tray.Add("start", startFromTheMenu);
    tray.Add("port held", [&] {
        if (!toldWhy("tray_start_failed_port_held"))
            return false;
        EXPECT_EQ(0u, told.find(QVL_StartFailedText)) << told;
        EXPECT_NE(std::string::npos, told.find("Its alert log says why:\nTCP: could not bind to 127.0.0.1:" +
                                               std::to_string(port) + "; Address already in use"))
            << told;
        EXPECT_NE(std::string::npos, told.find("The alert log: " + logs)) << told;
        holder.reset();
        /* A password of 257 characters, which no page takes. */
        std::string text = ReadFile(ConfigFile());
        size_t at = text.find("value='first-pass-0'");
        EXPECT_NE(std::string::npos, at) << text;
        if (at != std::string::npos)
            text.replace(at, 20, "value='" + std::string(257, 'p') + "'");
        WriteFile(ConfigFile(), text);
        return true;
    });
    tray.Add("start again", [&] { return Window("qvl-box") == nullptr && startFromTheMenu(); });
    tray.Add("password refused", [&] {
        if (!toldWhy("tray_start_failed_password"))
            return false;
        EXPECT_EQ(0u, told.find(QVL_StartFailedText)) << told;
        EXPECT_NE(std::string::npos,
                  told.find("Users: parameter /module/users/admin_password has invalid value '(not shown; longer "
                            "than 256 characters)'"))
            << told;
        EXPECT_EQ(std::string::npos, told.find(std::string(257, 'p'))) << "no password shown";
        EXPECT_NE(std::string::npos, told.find("The alert log: " + logs)) << told;
        QVL_TrayQuit();
        return true;
    });
    tray.Start();
    QVL_OsServiceLayer trayServices;
    EXPECT_EQ(0, QVL_TrayMain(trayServices, true));
    ASSERT_TRUE(tray.Done()) << "the tray stopped at: " << tray.Waiting();
    EXPECT_EQ(ZQ_SERVICE_STOPPED, State());
}

/* The applet's restart of a service that then cannot start (its new port
 * is held by another program) says so, why and where the alert log is. */
TEST_F(Desktop, TheAppletsRestartSaysWhyTheServiceDidNotStart)
{
    Install();
    Configure("first-pass-0");
    StartService();
    const uint16_t held = zqFreePort();
    ASSERT_NE(0, held);
    PortHolder holder(held);
    ASSERT_TRUE(holder.Held());

    void *lib = nullptr;
    QVL_CplAppletFunc applet = LoadApplet(&lib);
    ASSERT_NE(nullptr, applet);
    ASSERT_EQ(1, applet(nullptr, QVL_CPL_INIT, 0, 0));
    Driver sheet;
    GtkWidget *w = nullptr, *progress = nullptr;
    std::string shown;
    sheet.Add("sheet", [&] {
        w = Window("qvl-sheet");
        if (w == nullptr || FindIn(w, "qvl-notebook") == nullptr)
            return false;
        gtk_notebook_set_current_page(GTK_NOTEBOOK(FindIn(w, "qvl-notebook")), 2);
        return true;
    });
    sheet.Add("port", [&] { return Type(w, "1003", std::to_string(held)) && Click(w, "qvl-apply"); });
    sheet.Add("restart offered", [&] {
        progress = Window("qvl-progress");
        return Label(progress, "1030") == "Do you want to restart the Quelvane service?" && Click(progress, "button1");
    });
    sheet.Add("failed", [&] {
        progress = Window("qvl-progress");
        shown = Label(progress, "1030");
        return shown.find(QVL_StartFailedText) != std::string::npos;
    });
    sheet.Add("failure shown", [&] {
        Screenshot(progress, "applet_restart_failed");
        return Click(progress, "button2");
    });
    sheet.Add("closed", [&] { return Window("qvl-progress") == nullptr && Click(w, "qvl-cancel"); });
    sheet.Start();
    applet(nullptr, QVL_CPL_DBLCLK, 0, 0);
    ASSERT_TRUE(sheet.Done()) << "the applet stopped at: " << sheet.Waiting();
    applet(nullptr, QVL_CPL_EXIT, 0, 0);
    dlclose(lib);
    EXPECT_EQ(0u, shown.find(QVL_StartFailedText)) << shown;
    EXPECT_NE(std::string::npos, shown.find("Its alert log says why:\nTCP: could not bind to 127.0.0.1:" +
                                            std::to_string(held) + "; Address already in use"))
        << shown;
    EXPECT_NE(std::string::npos, shown.find("The alert log: " + install + "/log/qvl_")) << shown;
    EXPECT_EQ(ZQ_SERVICE_STOPPED, State());
}

/* Gtk's critical messages while a test runs. */
int gtkCriticals = 0;
void CountCritical(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    gtkCriticals++;
    ADD_FAILURE() << "Gtk-CRITICAL " << message;
}

/* The status icon's clicks as the notification area passes them on: one
 * left click shows the menu half a second later, at the pointer, and
 * nothing complains; a right click shows it at once. */
TEST_F(Desktop, OneLeftClickOnTheStatusIconShowsItsMenu)
{
    Install();
    const guint handler = g_log_set_handler("Gtk", G_LOG_LEVEL_CRITICAL, CountCritical, nullptr);
    gtkCriticals = 0;
    Driver tray;
    gint64 clicked = 0;
    tray.Add("shown", [&] {
        if (std::string(QVL_TrayShownTip()) != "Quelvane: Stopped")
            return false;
        EXPECT_FALSE(QVL_TrayShownAsIndicator());
        EXPECT_EQ(nullptr, QVL_TrayShownMenu());
        QVL_TrayButtonUp(1);
        clicked = g_get_monotonic_time();
        return true;
    });
    tray.Add("menu after a left click", [&] {
        GtkWidget *menu = QVL_TrayShownMenu();
        if (menu == nullptr || !Drawn(gtk_widget_get_toplevel(menu)))
            return false;
        EXPECT_GE(g_get_monotonic_time() - clicked, 500 * 1000) << "half a second after the click";
        /* The administrator's menu for a stopped service. */
        EXPECT_NE(nullptr, FindIn(menu, "303"));
        EXPECT_FALSE(gtk_widget_is_sensitive(FindIn(menu, "301"))) << "Open is greyed while stopped";
        EXPECT_EQ("Start", std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(FindIn(menu, "303")))));
        Screenshot(gtk_widget_get_toplevel(menu), "tray_menu_left_click");
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
        return true;
    });
    tray.Add("closed", [&] {
        if (QVL_TrayShownMenu() != nullptr)
            return false;
        QVL_TrayButtonUp(3);
        return true;
    });
    tray.Add("menu after a right click", [&] {
        GtkWidget *menu = QVL_TrayShownMenu();
        if (menu == nullptr)
            return false;
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
        QVL_TrayQuit();
        return true;
    });
    tray.Start();
    QVL_OsServiceLayer trayServices;
    EXPECT_EQ(0, QVL_TrayMain(trayServices, true));
    ASSERT_TRUE(tray.Done()) << "the tray stopped at: " << tray.Waiting();
    g_log_remove_handler("Gtk", handler);
    EXPECT_EQ(0, gtkCriticals);
}

/* A program that cannot go on says why and what to do, and ends only once
 * its box is closed: before qvl -i (this test program has no qvl beside
 * it) the wizard, the applet and the tray; after it the applet without a
 * configuration; and the wizard's Abort when a configuration exists. */
TEST_F(Desktop, WhatStopsAProgramIsSaidWithWhatToDo)
{
    void *lib = nullptr;
    QVL_CplAppletFunc applet = LoadApplet(&lib);
    ASSERT_NE(nullptr, applet);
    Driver notInstalled;
    notInstalled.AddBox("qvl-box", "Failure", "applet_not_installed", "qvl-ok", QVL_NOT_INSTALLED_TEXT);
    notInstalled.Start();
    EXPECT_EQ(0, applet(nullptr, QVL_CPL_INIT, 0, 0));
    EXPECT_TRUE(notInstalled.Done());

    Driver wizardRefused;
    wizardRefused.AddBox("qvl-box", "Quelvane Configuration Wizard", "wizard_not_installed", "qvl-ok",
                         QVL_NOT_INSTALLED_TEXT);
    wizardRefused.Start();
    QVL_OsServiceLayer services;
    EXPECT_EQ(5, QVL_WizardMain(services));
    EXPECT_TRUE(wizardRefused.Done());
    EXPECT_EQ(nullptr, Window("qvl-wizard"));

    Driver trayRefused;
    trayRefused.AddBox("qvl-box", "Quelvane", "tray_not_installed", "qvl-ok",
                       "Could not access the Quelvane service!\n\nThe service is not installed. " QVL_INSTALL_HINT);
    trayRefused.Start();
    QVL_OsServiceLayer trayServices;
    EXPECT_EQ(3, QVL_TrayMain(trayServices, true));
    EXPECT_TRUE(trayRefused.Done());

    Install();
    Driver noConfiguration;
    noConfiguration.AddBox("qvl-box", "Failure", "applet_without_configuration", "qvl-ok",
                           "You must create an intial configuration using the Quelvane Configuration Wizard\n\n"
                           "Run qvl_wiz, then start this program again.");
    noConfiguration.Start();
    EXPECT_EQ(0, applet(nullptr, QVL_CPL_INIT, 0, 0));
    EXPECT_TRUE(noConfiguration.Done());

    WriteFile(install + "/qvl.cfg", "<configuration><engine>");
    Driver unreadable;
    unreadable.AddBox("qvl-box", "Failure", "applet_configuration_unreadable", "qvl-ok",
                      "The configuration file " + install +
                          "/qvl.cfg cannot be read.\n\nRun the Quelvane Configuration Wizard (qvl_wiz) and select "
                          "'Retry' there to create a new configuration from scratch.");
    unreadable.Start();
    EXPECT_EQ(0, applet(nullptr, QVL_CPL_INIT, 0, 0));
    EXPECT_TRUE(unreadable.Done());
    dlclose(lib);
    Driver ignored;
    ignored.AddBox("qvl-box", "Quelvane Configuration Wizard", "wizard_configuration_exists", "qvl-ignore");
    ignored.AddBox("qvl-box", "Quelvane Configuration Wizard", "wizard_configuration_unreadable", "qvl-ok",
                   "The current configuration, " + install +
                       "/qvl.cfg, cannot be read.\n\nStart the wizard again and select 'Retry' to create a new "
                       "configuration from scratch.");
    ignored.Start();
    EXPECT_EQ(6, QVL_WizardMain(services));
    EXPECT_TRUE(ignored.Done());

    Driver abort;
    abort.AddBox("qvl-box", "Quelvane Configuration Wizard", "wizard_configuration_exists_abort", "qvl-abort");
    abort.Start();
    EXPECT_EQ(4, QVL_WizardMain(services));
    EXPECT_TRUE(abort.Done());
}

/* The programs as processes, saying why they cannot go on: the wizard in
 * a folder without an installation ends when its box is closed; the tray
 * program without a service ends on the remover's SIGTERM while its box is
 * open. */
TEST_F(Desktop, AProgramThatCannotGoOnEndsWhenItsBoxIsClosedOrOnSigterm)
{
    std::string bare = dir / "bare";
    mkdir(bare.c_str(), 0755);
    std::error_code ec;
    std::filesystem::copy_file(QVL_BIN_DIR "/qvl_wiz", bare + "/qvl_wiz", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(0, chmod((bare + "/qvl_wiz").c_str(), 0755));
    ASSERT_EQ(0, symlink(QVL_BIN_DIR "/libzq_engine.so", (bare + "/libzq_engine.so").c_str()));
    pid_t wizard = Spawn({bare + "/qvl_wiz"});
    ASSERT_GT(wizard, 0);
    unsigned long box = WaitForWindow(wizard, "Quelvane Configuration Wizard");
    ASSERT_NE(0u, box) << "qvl_wiz ended with " << Wait(wizard) << " showing nothing";
    ForeignScreenshot(box, "qvl_wiz_not_installed");
    EXPECT_FALSE(Ended(wizard));
    CloseForeign(box);
    EXPECT_EQ(5, Wait(wizard));

    /* Beside the host's program, but the service is not installed. */
    pid_t tray = Spawn({QVL_BIN_DIR "/qvl_cpr"});
    ASSERT_GT(tray, 0);
    box = WaitForWindow(tray, "Quelvane");
    ASSERT_NE(0u, box) << "qvl_cpr ended with " << Wait(tray) << " showing nothing";
    ForeignScreenshot(box, "qvl_cpr_no_service");
    ASSERT_EQ(0, kill(tray, SIGTERM));
    EXPECT_EQ(3, Wait(tray));
}

/* Without a display there is nothing to show a box on: each program says
 * so on standard error. */
TEST_F(Desktop, WithoutADisplayEachProgramSaysSoOnStandardError)
{
    std::vector<std::string> kept;
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            kept.push_back(*e);
    std::vector<char *> env;
    for (std::string &e : kept)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    struct Case {
        const char *program;
        int status;
    } cases[] = {{"qvl_wiz", 1}, {"qvl_cpl", 1}, {"qvl_cpr", 2}, {"qvl_rem", 1}};
    for (const Case &k : cases) {
        std::string program = std::string(QVL_BIN_DIR "/") + k.program, errors = dir / "errors.txt";
        EXPECT_EQ(k.status, Wait(Spawn({program}, env.data(), errors))) << k.program;
        EXPECT_EQ(program + ": cannot open the display (DISPLAY is not set): the Quelvane's desktop programs need a "
                            "graphical desktop\n",
                  ReadFile(errors))
            << k.program;
    }
}

/* The programs as processes: one tray program at a time, and the remover
 * ending it before it removes the service. */
TEST_F(Desktop, TheRemoverEndsTheTrayProgramAndRemovesTheService)
{
    Install();
    ASSERT_TRUE(Exists(dir / "units/qvl.service"));
    ASSERT_EQ(1, QVL_ConfigInit());
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    QVL_ConfigFree();
    std::string lock = QVL_TrayLockPath();
    pid_t tray = Spawn({QVL_BIN_DIR "/qvl_cpr"});
    ASSERT_GT(tray, 0);
    ASSERT_TRUE(WaitFor([&] { return QVL_TrayPid(lock) == tray; }));
    EXPECT_EQ(0, Wait(Spawn({QVL_BIN_DIR "/qvl_cpr"})));  // a second one ends at once
    pid_t remover = Spawn({QVL_BIN_DIR "/qvl_rem"});
    EXPECT_EQ(0, Wait(tray));
    EXPECT_EQ(0, Wait(remover));
    EXPECT_FALSE(Exists(dir / "units/qvl.service"));
}

}  // namespace
