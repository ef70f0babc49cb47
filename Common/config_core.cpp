/*
 * Keeps one configuration store in memory and moves it between the files on disk and the product
 * key, whose ConfigFile value names the file in use. QVL_ConfigInit or QVL_ConfigFileRead must set
 * up the store before the other functions have something to work on. A save goes to a new numbered
 * file first and then points ConfigFile at it, so the start arguments follow the last save that
 * succeeded. QVL_ConfigApply wraps that save for a dialog and hands over to the service's start.
 * Text conversion and the lookup of the installation directory serve these steps.
 */
#include "qvl_common.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "qvl.h"
#include "qvl_service_layer.h"
#include "zq_dir.h"
#include "zq_iconv.h"
#include "zq_program.h"
#include "zq_registry.h"
#include "zq_status.h"

namespace {

// Null means that nothing is loaded. Owned here: QVL_ConfigFree closes it, and callers of
// QVL_Config only borrow it.
ZQ_Config *config = nullptr;
/* The administrator password in `config` was typed since the last save. */
bool passwordTyped = false;

/* A text value of the product key into the buffer; 0 when missing or too
 * long. */
int productValue(const char *name, size_t size, char *buffer)
{
    // With a zero size or a key that does not open, the buffer is left untouched; later failures
    // make it an empty string.
    ZQ_OS_RegKey *key;
    if (size == 0 || ZQ_OS_RegKeyOpen(QVL_PRODUCT_KEY, &key) != 0)
        return 0;
    // `got` goes in as the room in the buffer and comes back as the length of the value, so a
    // larger size is clamped to what 32 bits hold.
    uint32_t type = 0, got = static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
    int err = ZQ_OS_RegValueQuery(key, name, &type, buffer, &got);
    ZQ_OS_RegKeyClose(key);
    // The length must count the closing zero byte, which is why QVL_ConfigFileSafe stores size() +
    // 1 bytes. Testing `got == 0` first keeps buffer[got - 1] from reading before the buffer.
    if (err != 0 || type != ZQ_REG_SZ || got == 0 || buffer[got - 1] != '\0') {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

// One row of the table that QVL_ConfigInit walks. `type` decides which of the two values counts:
// `text` for both string types, `number` for booleans and integers, neither for a plain node.
struct Default {
    const char *name;
    int32_t type;
    const char *text;  // strings: appended to the installation directory when it begins with '/'
    int32_t number;
};

/* In the order they are made; parents first. */
const Default defaults[] = {
    {"/engine", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/modules", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/shared_files", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/alerts", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/dictionary", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/module", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/module/personal_files", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/module/csv", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/tcp", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/http", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/telephony", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/module/users", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/module/javascript", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/module/database", ZQ_CONFIG_TYPE_NONE, nullptr, 0},
    {"/engine/autostart", ZQ_CONFIG_TYPE_BOOL, nullptr, 1},
    {"/engine/modules/directory", ZQ_CONFIG_TYPE_STRING, "/", 0},
    {"/engine/modules/pattern", ZQ_CONFIG_TYPE_STRING, "zq_*_mod.so", 0},
    {"/engine/shared_files/directory", ZQ_CONFIG_TYPE_STRING, "/html", 0},
    {"/engine/alerts/log_format_file", ZQ_CONFIG_TYPE_STRING, "/cfg/alerts.xml", 0},
    {"/engine/alerts/log_to_file", ZQ_CONFIG_TYPE_BOOL, nullptr, 1},
    {"/engine/alerts/log_file_directory", ZQ_CONFIG_TYPE_STRING, "/log", 0},
    {"/engine/alerts/log_to_system", ZQ_CONFIG_TYPE_BOOL, nullptr, 1},
    {"/engine/alerts/log_level", ZQ_CONFIG_TYPE_INT, nullptr, 2},
    {"/engine/dictionary/dictionary_file", ZQ_CONFIG_TYPE_STRING, "/cfg/dictionary.xml", 0},
    {"/module/personal_files/directory", ZQ_CONFIG_TYPE_STRING, "/msg", 0},
    {"/module/csv/map_pattern", ZQ_CONFIG_TYPE_STRING, "/*.map", 0},
    {"/engine/tcp/monitor_address", ZQ_CONFIG_TYPE_BOOL, nullptr, 0},
    {"/engine/http/server_name", ZQ_CONFIG_TYPE_STRING, "", 0},
    {"/engine/http/listen_address", ZQ_CONFIG_TYPE_STRING, "0.0.0.0", 0},
    {"/engine/http/listen_port", ZQ_CONFIG_TYPE_INT, nullptr, 8080},
    {"/engine/telephony/country_code_file", ZQ_CONFIG_TYPE_STRING, "/qvl.tel", 0},
    {"/engine/telephony/country_code", ZQ_CONFIG_TYPE_STRING, "", 0},
    {"/engine/telephony/area_code", ZQ_CONFIG_TYPE_STRING, "", 0},
    {"/engine/telephony/international_prefix", ZQ_CONFIG_TYPE_STRING, "", 0},
    {"/engine/telephony/national_prefix", ZQ_CONFIG_TYPE_STRING, "", 0},
    {"/engine/telephony/local_prefix", ZQ_CONFIG_TYPE_STRING, "", 0},
    {"/module/users/admin_user", ZQ_CONFIG_TYPE_WSTRING, "Administrator", 0},
    {"/module/users/admin_password", ZQ_CONFIG_TYPE_WSTRING, QVL_DEFAULT_ADMIN_PASSWORD, 0},
    {"/module/javascript/script_pattern", ZQ_CONFIG_TYPE_STRING, "/js/*.js", 0},
    {"/module/database/home_directory", ZQ_CONFIG_TYPE_STRING, "/db", 0},
};

/* Converts with the charset facade; a sequence it rejects becomes one '?'
 * (outUnit bytes wide) and the input goes on after one unit. */
std::string convert(const char *to, const char *from, const void *in, size_t bytes, size_t inUnit, size_t outUnit)
{
    std::string result;
    zq_iconv_t cd = zq_iconv_open(to, from);
    if (cd == reinterpret_cast<zq_iconv_t>(-1) || cd == nullptr)
        return result;
    const char *src = static_cast<const char *>(in);
    size_t left = bytes;
    char buff[512];
    // Each pass starts with an empty `buff` and appends what was produced, even when the call
    // ended in an error. E2BIG only means that `buff` was full, so the loop simply goes round
    // again with the rest of the input.
    while (left > 0) {
        char *out = buff;
        size_t room = sizeof buff;
        size_t n = zq_iconv(cd, &src, &left, &out, &room);
        result.append(buff, static_cast<size_t>(out - buff));
        if (n == ZQ_ICONV_ERROR && errno != E2BIG) {
            if (errno != EILSEQ && errno != EINVAL)
                break;
            // The length is given because the UTF-16LE form of '?' is the bytes 3F 00, and a plain
            // literal would end at the zero.
            result.append(outUnit == 2 ? std::string("?\0", 2) : std::string("?"));
            // Input that ends in the middle of a unit has fewer bytes left than `inUnit`; without
            // this limit `left` would wrap around to a huge number.
            size_t skip = left < inUnit ? left : inUnit;
            src += skip;
            left -= skip;
        }
    }
    zq_iconv_close(cd);
    return result;
}

/* The record of the password the service took, as the file holds it now:
 * the service writes it there, after `config` may have been read. A file
 * without the record leaves `config` without it too; a file that cannot be
 * read leaves `config` as it is. A typed password gets an empty record
 * (taken at the next start). */
void takenRecordRefresh(const char *current)
{
    // A newly typed password makes the record in the file out of date, so the file is not even
    // looked at here.
    if (passwordTyped) {
        ZQ_Config_None(config, "/module");
        ZQ_Config_None(config, "/module/users");
        ZQ_Config_SetString(config, QVL_ADMIN_PASSWORD_TAKEN, "");
        return;
    }
    struct stat st;
    if (current == nullptr || stat(current, &st) != 0) {
        /* No file yet: nothing was taken from it. */
        ZQ_Config_Remove(config, QVL_ADMIN_PASSWORD_TAKEN);
        return;
    }
    ZQ_Config *now = nullptr;
    if (ZQ_Config_Open(&now, current, nullptr) != ZQ_RSNoError)
        return;
    const char *text = nullptr;
    if (ZQ_Config_GetString(now, QVL_ADMIN_PASSWORD_TAKEN, &text) && text != nullptr) {
        ZQ_Config_None(config, "/module");
        ZQ_Config_None(config, "/module/users");
        ZQ_Config_SetString(config, QVL_ADMIN_PASSWORD_TAKEN, text);
    } else {
        ZQ_Config_Remove(config, QVL_ADMIN_PASSWORD_TAKEN);
    }
    // `text` was obtained from `now`, so `now` is closed only after the value has been passed on.
    ZQ_Config_Close(now, FALSE);
}

}  // namespace

// To be called after a new password is put in the store. The mark lasts until a save succeeds or
// the loaded store is freed.
void QVL_ConfigPasswordTyped(void)
{
    passwordTyped = true;
}

// Null before a configuration is loaded. The pointer must not be kept across QVL_ConfigFree or
// QVL_ConfigFileRead, since both close the store behind it.
ZQ_Config *QVL_Config(void)
{
    return config;
}

std::u16string QVL_Utf16(const std::string &utf8)
{
    // The result's bytes are copied as they are into char16_t units, which presumes a
    // little-endian machine.
    std::string bytes = convert("UTF-16LE", "UTF-8", utf8.data(), utf8.size(), 1, 2);
    std::u16string text(bytes.size() / 2, u'\0');
    memcpy(&text[0], bytes.data(), text.size() * 2);
    return text;
}

std::string QVL_Utf8(const char16_t *utf16)
{
    if (utf16 == nullptr)
        return std::string();
    // Counts units up to the zero, so the text must be terminated; n * 2 is its length in bytes.
    size_t n = 0;
    while (utf16[n] != 0)
        n++;
    return convert("UTF-8", "UTF-16LE", utf16, n * 2, 2, 1);
}

int QVL_ConfigFileName(size_t size, char *buffer)
{
    return productValue("ConfigFile", size, buffer);
}

int QVL_InstallDir(size_t size, char *buffer)
{
    if (productValue("Install_Dir", size, buffer))
        return 1;
    /* Not installed with qvl -i: an installation beside this program. */
    return QVL_InstallBeside(ZQ_Program_Dir(), size, buffer);
}

// The directory counts as an installation only when it holds the host program and this process may
// execute it. The buffer is written only on success, closing zero included.
int QVL_InstallBeside(const char *programDir, size_t size, char *buffer)
{
    if (programDir == nullptr || access((std::string(programDir) + "/" QVL_HOST_PROGRAM).c_str(), X_OK) != 0 ||
        strlen(programDir) + 1 > size)
        return 0;
    memcpy(buffer, programDir, strlen(programDir) + 1);
    return 1;
}

// On 0 the buffer may still hold the configured name, when the value is there but its file is not.
int QVL_ConfigFileExisting(size_t size, char *buffer)
{
    struct stat st;
    return QVL_ConfigFileName(size, buffer) && stat(buffer, &st) == 0 ? 1 : 0;
}

// Works on a store just loaded as well as on none, in which case it creates one. The installation
// directory is looked up first, so a failure there leaves `config` as it was.
int QVL_ConfigInit(void)
{
    char dir[QVL_PATH_BUFFER];
    if (!QVL_InstallDir(sizeof dir, dir))
        return 0;
    std::string install = dir;
    // The defaults bring their own slash: "/opt/qvl/" is cut to "/opt/qvl", and "/cfg/alerts.xml"
    // becomes "/opt/qvl/cfg/alerts.xml". A lone "/" is kept.
    while (install.size() > 1 && install.back() == '/')
        install.pop_back();
    if (config == nullptr && ZQ_Config_Create(&config) != ZQ_RSNoError) {
        config = nullptr;
        return 0;
    }
    for (const Default &d : defaults) {
        switch (d.type) {
        case ZQ_CONFIG_TYPE_NONE: ZQ_Config_None(config, d.name); break;
        case ZQ_CONFIG_TYPE_BOOL: ZQ_Config_Bool(config, d.name, static_cast<uint8_t>(d.number)); break;
        case ZQ_CONFIG_TYPE_INT: ZQ_Config_Int(config, d.name, d.number); break;
        case ZQ_CONFIG_TYPE_STRING:
            ZQ_Config_String(config, d.name, (d.text[0] == '/' ? install + d.text : std::string(d.text)).c_str());
            break;
        case ZQ_CONFIG_TYPE_WSTRING: {
            std::u16string w = QVL_Utf16(d.text);
            ZQ_Config_WString(config, d.name, w.c_str());
            break;
        }
        }
    }
    return 1;
}

// The previous store is closed before the new file is tried, so after a failed open nothing is
// loaded and unsaved changes are gone.
int QVL_ConfigFileRead(const char *file)
{
    QVL_ConfigFree();
    /* A missing file would open as an empty store: that is no configuration. */
    FILE *f = file != nullptr ? fopen(file, "re") : nullptr;
    if (f == nullptr)
        return 0;
    fclose(f);
    if (ZQ_Config_Open(&config, file, nullptr) != ZQ_RSNoError) {
        config = nullptr;
        return 0;
    }
    return QVL_ConfigInit();
}

int QVL_ConfigUrl(size_t size, char *buffer)
{
    if (config == nullptr || buffer == nullptr)
        return 0;
    int32_t port = 8080;
    ZQ_Config_GetInt(config, "/engine/http/listen_port", &port);
    std::string host = "localhost";
    uint8_t monitor = 0;
    const char *text = nullptr;
    if (ZQ_Config_GetBool(config, "/engine/tcp/monitor_address", &monitor) && monitor)
        host = "localhost";
    else if (ZQ_Config_GetString(config, "/engine/http/server_name", &text) && text != nullptr && text[0] != '\0')
        host = text;
    else if (ZQ_Config_GetString(config, "/engine/http/listen_address", &text) && text != nullptr)
        host = strcmp(text, "0.0.0.0") == 0 ? "localhost" : text;
    if (size < host.size() + 9)
        return 0;
    int n = snprintf(buffer, size, "http://%s:%d", host.c_str(), static_cast<int>(port));
    return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

int QVL_ConfigFree(void)
{
    if (config == nullptr)
        return 0;
    ZQ_Config_Close(config, FALSE);
    config = nullptr;
    passwordTyped = false;
    return 1;
}

// Works on the name alone and does not look at the disk. "config_00.xml" gives "config_01.xml",
// "config.xml" gives "config_00.xml" and "config" gives "config_00.xml". Where no new name can be
// made, `current` itself comes back and a save goes to the same file.
std::string QVL_ConfigNextName(const std::string &current)
{
    size_t slash = current.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = current.rfind('.');
    // A dot before the last slash belongs to a directory, as in "/etc/qvl.d/config", and is no
    // extension.
    if (dot == std::string::npos || dot < base) {
        std::string next = current + "_00.xml";
        return next.size() <= QVL_CONFIG_NAME_MAX ? next : current;
    }
    /* The digits directly before the dot; the name's first character is
     * never one of them. */
    size_t first = dot;
    // Stopping at base + 1 leaves the first character out: "7.xml" has no counter and becomes
    // "7_00.xml".
    while (first > base + 1 && current[first - 1] >= '0' && current[first - 1] <= '9')
        first--;
    size_t digits = dot - first;
    if (digits == 0) {
        std::string next = current.substr(0, dot) + "_00" + current.substr(dot);
        return next.size() <= QVL_CONFIG_NAME_MAX ? next : current;
    }
    // Nine digits at most keep the sum within a 32-bit unsigned long and the printed number, ten
    // characters at the longest, within `text`.
    if (digits > 9)
        return current;
    unsigned long number = std::stoul(current.substr(first, digits)) + 1;
    char text[16];
    snprintf(text, sizeof text, "%0*lu", static_cast<int>(digits), number);
    std::string next = current;
    next.replace(first, digits, std::string(text, digits));  // 99 + 1 keeps "10"
    return next;
}

// Returns 1 without writing when nothing has changed. On 0 `error`, if given, holds a sentence fit
// to show to the user.
int QVL_ConfigFileSafe(std::string *error)
{
    auto fail = [error](const std::string &text) {
        if (error != nullptr)
            *error = text;
        return 0;
    };
    if (config == nullptr)
        return fail("No configuration is loaded.");
    if (!ZQ_Config_Changed(config))
        return 1;
    char name[QVL_PATH_BUFFER];
    std::string next;
    struct stat st;
    const bool named = QVL_ConfigFileName(sizeof name, name) != 0;
    // Must run before the save, so that the new file carries the record from the file it replaces.
    takenRecordRefresh(named ? name : nullptr);
    if (named) {
        /* The file the service was installed with, until it exists. */
        next = stat(name, &st) == 0 ? QVL_ConfigNextName(name) : std::string(name);
    } else {
        char dir[QVL_PATH_BUFFER];
        // "/cfg/config_00.xml" adds 18 characters, so the longest directory let through, 241,
        // gives a name of 259, or 260 bytes with its closing zero.
        if (!QVL_InstallDir(sizeof dir, dir) || strlen(dir) + 1 > 242)
            return fail("The Quelvane was not properly installed!");
        std::string cfg = std::string(dir) + "/cfg";
        if (ZQ_Dir_Create(cfg.c_str()) != ZQ_RSNoError)
            return fail("Could not create the directory " + cfg + ".");
        next = cfg + "/config_00.xml";
    }
    /* The new file first: the key store names it only once it is written. */
    ZQ_RS rs = ZQ_Config_Safe(config, next.c_str());
    if (rs != ZQ_RSNoError)
        return fail("Could not write the configuration file " + next + ".");
    ZQ_OS_RegKey *key;
    int err = ZQ_OS_RegKeyCreate(QVL_PRODUCT_KEY, &key);
    if (err == 0) {
        err = ZQ_OS_RegValueSet(key, "ConfigFile", ZQ_REG_SZ, next.c_str(), static_cast<uint32_t>(next.size() + 1));
        ZQ_OS_RegKeyClose(key);
    }
    // The new file stays on disk in this case, but the save counts as failed and a typed password
    // keeps its mark.
    if (err != 0)
        return fail("The configuration was written to " + next + ", but the service could not be pointed at it (" +
                    strerror(err) + ").");
    passwordTyped = false;
    return 1;
}

// Returns 1 when there was nothing to apply or the configuration was saved; how the start dialog
// went is not part of the result.
int QVL_ConfigApply(QVL_ServiceLayer &services, QVL_DialogHooks &hooks)
{
    if (config == nullptr || !ZQ_Config_Changed(config))
        return 1;
    // Opening the manager first finds out about missing rights before a file is written. Once it
    // is open, both ways out close it again.
    if (services.OpenManager() != 0) {
        hooks.Error("You need to be an administrator to change the configuration");
        return 0;
    }
    std::string error;
    if (!QVL_ConfigFileSafe(&error)) {
        hooks.Error(error.c_str());
        services.Close();
        return 0;
    }
    hooks.StartDialog(services);
    services.Close();
    return 1;
}

// Empty when the product key names no file. Whether the named file exists is not checked.
std::vector<std::string> QVL_ServiceStartArgs(void)
{
    char file[QVL_PATH_BUFFER];
    if (!QVL_ConfigFileName(sizeof file, file))
        return {};
    return {"-c", file};
}
