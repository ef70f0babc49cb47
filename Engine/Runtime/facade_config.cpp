/* The engine's configuration store. It starts first and stops last, so
 * every other component can read and create its keys. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "zq_alert.h"
#include "zq_dir.h"
#include "zq_file_replace.h"
#include "zq_facade.h"
#include "zq_thread.h"
#include "zq_mem.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "facade_internal.h"

namespace {

ZQ_Config *cfg = nullptr;
bool moduleInitialized = false;
/* Keys whose value in the file was found unusable: each is told once. */
std::set<std::string> reported;

/* The configuration file as the engine last read or wrote it. The engine
 * writes its keys back only over that same file: one that another program
 * (the set-up programs) wrote meanwhile stays as that program wrote it, for
 * the next start to read. */
std::string fileName;
struct stat fileSeen;
bool fileExisted = false;
bool fileTold = false; /* that it is left as another program wrote it */

void fileRemember()
{
    fileExisted = !fileName.empty() && stat(fileName.c_str(), &fileSeen) == 0;
}

bool fileChangedElsewhere()
{
    if (fileName.empty())
        return false;
    struct stat now;
    const bool exists = stat(fileName.c_str(), &now) == 0;
    if (exists != fileExisted)
        return true;
    return exists && (now.st_dev != fileSeen.st_dev || now.st_ino != fileSeen.st_ino ||
                      now.st_size != fileSeen.st_size || now.st_mtim.tv_sec != fileSeen.st_mtim.tv_sec ||
                      now.st_mtim.tv_nsec != fileSeen.st_mtim.tv_nsec);
}

/* Whether the engine may write the file now; says once why not. */
bool fileOurs()
{
    if (!fileChangedElsewhere())
        return true;
    if (!fileTold)
        ZQ_Engine_AlertDirect(ZQ_ALERT_WARNING, "Configuration",
                              "The configuration file '%s' was changed by another program while the engine ran: "
                              "it is left as that program wrote it, and read at the next start",
                              fileName.c_str());
    fileTold = true;
    return false;
}

/* Every key the engine library reads, with its default. They are all
 * created when the store opens, so the file written back lists each of
 * them even before the component that reads it runs. */
enum KeyType { kNone, kBool, kInt, kString };
struct EngineKey {
    const char *name;
    KeyType type;
    int32_t number;
    const char *text;
    bool port = false; /* a TCP port: a number from 1 to 65535 or the start fails */
};
const EngineKey engineKeys[] = {
    {"/engine", kNone, 0, nullptr},
    {"/engine/alerts", kNone, 0, nullptr},
    {"/engine/alerts/log_level", kInt, 2, nullptr},
    {"/engine/alerts/log_to_stderr", kBool, 0, nullptr},
    {"/engine/alerts/log_to_file", kBool, 1, nullptr},
    {"/engine/alerts/log_to_system", kBool, 0, nullptr},
    {"/engine/alerts/log_file_directory", kString, 0, "."},
    {"/engine/alerts/log_file_prefix", kString, 0, "qvl_"},
    {"/engine/alerts/log_file_suffix", kString, 0, "log"},
    {"/engine/alerts/log_format_file", kString, 0, "qvl.fmt"},
    {"/engine/dictionary", kNone, 0, nullptr},
    {"/engine/dictionary/dictionary_file", kString, 0, "qvl.dic"},
    {"/engine/dictionary/default_language", kString, 0, "en"},
    {"/engine/telephony", kNone, 0, nullptr},
    {"/engine/telephony/country_code_file", kString, 0, "qvl.tel"},
    {"/engine/telephony/country_code", kString, 0, "31"},
    {"/engine/telephony/area_code", kString, 0, "30"},
    {"/engine/telephony/international_prefix", kString, 0, "00"},
    {"/engine/telephony/national_prefix", kString, 0, "0"},
    {"/engine/telephony/local_prefix", kString, 0, ""},
    {"/engine/modules", kNone, 0, nullptr},
    {"/engine/modules/directory", kString, 0, "./"},
    {"/engine/modules/pattern", kString, 0, "zq_*_mod.so"},
    {"/engine/threads", kNone, 0, nullptr},
    {"/engine/threads/stack_size", kInt, ZQ_ENGINE_THREAD_STACK_DEFAULT, nullptr},
    {"/engine/signals", kNone, 0, nullptr},
    {"/engine/signals/session_expiry_secs", kInt, 300, nullptr},
    {"/engine/notifications", kNone, 0, nullptr},
    {"/engine/notifications/session_expiry_secs", kInt, 300, nullptr},
    {"/engine/notifications/notify_delay_minimum_secs", kInt, 10, nullptr},
    {"/engine/modems", kNone, 0, nullptr},
    {"/engine/modems/retry_delay_secs", kInt, 10, nullptr},
    {"/engine/tcp", kNone, 0, nullptr},
    {"/engine/tcp/monitor_address", kBool, 0, nullptr},
    {"/engine/tcp/last_known_address", kString, 0, ""},
    {"/engine/tcp/monitor_address_secs", kInt, 600, nullptr},
    {"/engine/ssl", kNone, 0, nullptr},
    {"/engine/ssl/certficate_file", kString, 0, ""},
    {"/engine/ssl/privatekey_file", kString, 0, ""},
    {"/engine/ssl/handshake_timeout_secs", kInt, 5, nullptr},
    {"/engine/http", kNone, 0, nullptr},
    {"/engine/http/listen_port", kInt, 8080, nullptr, true},
    {"/engine/http/secure_listen_port", kInt, 8443, nullptr, true},
    {"/engine/http/listen_address", kString, 0, "0.0.0.0"},
    {"/engine/http/secure_listen_address", kString, 0, "0.0.0.0"},
    {"/engine/http/session_expiry_secs", kInt, 300, nullptr},
    {"/engine/http/connection_timeout_secs", kInt, 5, nullptr},
    {"/engine/http/connections_max", kInt, 0, nullptr},
    {"/engine/http/sessions_max", kInt, ZQ_ENGINE_SESSION_LIMIT, nullptr},
    {"/engine/http/signon_addresses_file", kString, 0, "qvl.signons"},
    {"/engine/http/default_charset", kString, 0, "UTF-8"},
    {"/engine/http/form_fields_max", kInt, 128, nullptr},
    {"/engine/shared_files", kNone, 0, nullptr},
    {"/engine/shared_files/directory", kString, 0, "shared"},
    {"/module", kNone, 0, nullptr},
};

void createEngineKeys()
{
    for (const EngineKey &k : engineKeys) {
        switch (k.type) {
        case kNone:
            ZQ_Config_None(cfg, k.name);
            break;
        case kBool:
            ZQ_Config_Bool(cfg, k.name, (uint8_t)k.number);
            break;
        case kInt:
            ZQ_Config_Int(cfg, k.name, k.number);
            break;
        case kString:
            ZQ_Config_String(cfg, k.name, k.text);
            break;
        }
    }
}

/* A port that the file gives as anything but a number from 1 to 65535 would
 * make the server listen somewhere else than meant (0: a port of the
 * system's choice): such a file is refused. */
ZQ_RS checkPorts(const char *file)
{
    for (const EngineKey &k : engineKeys) {
        int32_t port = 0;
        if (!k.port || (ZQ_Config_GetInt(cfg, k.name, &port) && port >= 1 && port <= 65535))
            continue;
        char text[64];
        if (!ZQ_Config_Mismatch(cfg, k.name, ZQ_CONFIG_TYPE_INT, text, sizeof text))
            snprintf(text, sizeof text, "%d", port);
        ZQ_Engine_AlertDirect(ZQ_ALERT_FATAL, "Configuration",
                              "Invalid value '%s' of %s in configuration file '%s': a port is a number from 1 to "
                              "65535",
                              text, k.name, file);
        return ZQ_RSInvalidValue;
    }
    return ZQ_RSNoError;
}

/* Why a file could not be read, in plain words where the status says
 * little. */
std::string readFailure(const char *file, ZQ_RS rs)
{
    struct stat sb;
    if (rs == ZQ_RSOSCallFailed && file && stat(file, &sb) == 0) {
        if (S_ISDIR(sb.st_mode))
            return "it is a directory";
        if (sb.st_size == 0)
            return "the file is empty";
        if (access(file, R_OK) != 0)
            return strerror(errno);
    }
    return ZQ_RS_ToString(rs);
}

/* Tells once per key that the file gives it a value that is not of the type
 * its reader asks for; the reader gets its default. */
void checkValue(const char *name, int32_t type)
{
    char text[256];
    if (!cfg || !name || !ZQ_Config_Mismatch(cfg, name, type, text, sizeof text))
        return;
    if (!reported.insert(name).second)
        return;
    /* A password written with the wrong type is not copied into the log. */
    const char *leaf = strrchr(name, '/');
    if (leaf && strstr(leaf, "password"))
        snprintf(text, sizeof text, "%s", "(not shown)");
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("Configuration", 104, ZQ_Engine_AlertParamString(name),
                                              ZQ_Engine_AlertParamString(text)));
}

}  // namespace

void ZQ_Engine_ConfigError(const char *file, int line, int col, const char *msg)
{
    ZQ_Engine_AlertDirect(ZQ_ALERT_FATAL, "Configuration",
                          "Syntax error in configuration file '%s', line %d, column %d: %s", file, line, col, msg);
}

ZQ_RS _ZQ_Engine_ConfigLibStart(const char *file)
{
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Config", "ConfigLibStart %s", file ? file : "(null)");
    ZQ_RS rs = ZQ_Config_Open(&cfg, file, ZQ_Engine_ConfigError);
    if (rs != ZQ_RSNoError) {
        cfg = nullptr;
        ZQ_Engine_AlertDirect(ZQ_ALERT_FATAL, "Configuration", "Could not read configuration file '%s'; %s",
                              file ? file : "", readFailure(file, rs).c_str());
        ZQ_TRACE_FAIL("Engine:Config", "ConfigLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    /* A file of an earlier installation loses the other users' access. */
    if (file != nullptr)
        ZQ_Dir_FileOwnerOnly(file);
    /* Copies of the file that a rewrite cut short left beside it (they
     * may hold earlier passwords) go before anything is written. */
    uint32_t leftovers = 0;
    if (file != nullptr && ZQ_File_ReplaceLeftoversRemove(file, &leftovers) != ZQ_RSNoError)
        ZQ_TRACE_WARN("Engine:Config", "ConfigLibStart: not every unfinished copy of '%s' removed", file);
    if (leftovers != 0)
        ZQ_TRACE_INFO("Engine:Config", "ConfigLibStart: %u unfinished copies of '%s' removed", leftovers, file);
    fileName = file != nullptr ? file : "";
    fileTold = false;
    fileRemember();
    createEngineKeys();
    rs = checkPorts(file ? file : "");
    if (rs != ZQ_RSNoError) {
        /* Nothing is written: the file stays as the user wrote it. */
        ZQ_Config_Close(cfg, FALSE);
        cfg = nullptr;
        ZQ_TRACE_FAIL("Engine:Config", "ConfigLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    reported.clear();
    moduleInitialized = true;
    ZQ_TRACE_INFO("Engine:Config", "ConfigLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ConfigLibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Config", "ConfigLibStop");
    ZQ_RS rs = ZQ_Config_Close(cfg, fileOurs() ? TRUE : FALSE);
    if (rs != ZQ_RSNoError) {
        /* The store is kept: a later stop may still save it. */
        ZQ_Engine_AlertDirect(ZQ_ALERT_WARNING, "Configuration", "Could not close/safe the configuration; %s",
                              ZQ_RS_ToString(rs));
        ZQ_TRACE_FAIL("Engine:Config", "ConfigLibStop: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    cfg = nullptr;
    moduleInitialized = false;
    reported.clear();
    ZQ_TRACE_INFO("Engine:Config", "ConfigLibStop: success");
    return ZQ_RSNoError;
}

void ZQ_Engine_ConfigNone(const char *name)
{
    if (cfg)
        ZQ_Config_None(cfg, name);
}

uint8_t ZQ_Engine_ConfigBool(const char *name, uint8_t value)
{
    checkValue(name, ZQ_CONFIG_TYPE_BOOL);
    return cfg ? ZQ_Config_Bool(cfg, name, value) : value;
}

int32_t ZQ_Engine_ConfigInt(const char *name, int32_t value)
{
    checkValue(name, ZQ_CONFIG_TYPE_INT);
    return cfg ? ZQ_Config_Int(cfg, name, value) : value;
}

const char *ZQ_Engine_ConfigString(const char *name, const char *value)
{
    checkValue(name, ZQ_CONFIG_TYPE_STRING);
    return cfg ? ZQ_Config_String(cfg, name, value) : value;
}

const ZQ_WCHAR *ZQ_Engine_ConfigWString(const char *name, const ZQ_WCHAR *value)
{
    checkValue(name, ZQ_CONFIG_TYPE_WSTRING);
    return cfg ? ZQ_Config_WString(cfg, name, value) : value;
}

ZQ_BOOL ZQ_Engine_ConfigAddNone(const char *name)
{
    return cfg ? ZQ_Config_AddNone(cfg, name) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigAddBool(const char *name, uint8_t value)
{
    return cfg ? ZQ_Config_AddBool(cfg, name, value) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigAddInt(const char *name, int32_t value)
{
    return cfg ? ZQ_Config_AddInt(cfg, name, value) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigAddString(const char *name, const char *value)
{
    return cfg ? ZQ_Config_AddString(cfg, name, value) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigAddWString(const char *name, const ZQ_WCHAR *value)
{
    return cfg ? ZQ_Config_AddWString(cfg, name, value) : FALSE;
}

void ZQ_Engine_ConfigRemove(const char *name)
{
    if (cfg)
        ZQ_Config_Remove(cfg, name);
}

void ZQ_Engine_ConfigDestroy(void)
{
    if (cfg)
        ZQ_Config_Remove(cfg, "/");
}

void ZQ_Engine_ConfigSetGeneric(const char *name, int32_t type, ZQ_Config_Value value)
{
    if (cfg) {
        ZQ_Config_SetGeneric(cfg, name, type, value);
    } else if (type == ZQ_CONFIG_TYPE_STRING || type == ZQ_CONFIG_TYPE_WSTRING) {
        /* A string value is handed over to the store: without one it is
         * freed, as the store does for a missing node. */
        ZQ_Mem_Free(value.generic);
    }
}

void ZQ_Engine_ConfigSetBool(const char *name, uint8_t value)
{
    if (cfg)
        ZQ_Config_SetBool(cfg, name, value);
}

void ZQ_Engine_ConfigSetInt(const char *name, int32_t value)
{
    if (cfg)
        ZQ_Config_SetInt(cfg, name, value);
}

void ZQ_Engine_ConfigSetString(const char *name, const char *value)
{
    if (cfg)
        ZQ_Config_SetString(cfg, name, value);
}

void ZQ_Engine_ConfigSetWString(const char *name, const ZQ_WCHAR *value)
{
    if (cfg)
        ZQ_Config_SetWString(cfg, name, value);
}

ZQ_BOOL ZQ_Engine_ConfigGetGeneric(const char *name, int32_t *type, ZQ_Config_Value *val)
{
    return cfg ? ZQ_Config_GetGeneric(cfg, name, type, val) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigGetBool(const char *name, uint8_t *val)
{
    return cfg ? ZQ_Config_GetBool(cfg, name, val) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigGetInt(const char *name, int32_t *val)
{
    return cfg ? ZQ_Config_GetInt(cfg, name, val) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigGetString(const char *name, const char **val)
{
    return cfg ? ZQ_Config_GetString(cfg, name, val) : FALSE;
}

ZQ_BOOL ZQ_Engine_ConfigGetWString(const char *name, const ZQ_WCHAR **val)
{
    return cfg ? ZQ_Config_GetWString(cfg, name, val) : FALSE;
}

ZQ_RS ZQ_Engine_ConfigRegisterCallback(const char *name, ZQ_Config_CallbackFunc func, void *data, uint32_t *id)
{
    return cfg ? ZQ_Config_RegisterCallback(cfg, name, func, data, id) : ZQ_RSNotInitialized;
}

void ZQ_Engine_ConfigDeregisterCallback(uint32_t id)
{
    if (cfg)
        ZQ_Config_DeregisterCallback(cfg, id);
}

ZQ_RS ZQ_Engine_ConfigSafe(const char *file)
{
    if (!cfg)
        return ZQ_RSNotInitialized;
    if (file == nullptr && !fileOurs())
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Config_Safe(cfg, file);
    if (rs == ZQ_RSNoError && file == nullptr)
        fileRemember();
    return rs;
}

ZQ_RS ZQ_Engine_ConfigLoad(const char *path, ZQ_Config_ErrorFunc error)
{
    return cfg ? ZQ_Config_Load(cfg, path, error) : ZQ_RSNotInitialized;
}
