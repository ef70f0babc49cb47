/* The configuration core of the desktop programs (tray program, applet,
 * wizard, remover): where the service's configuration file is found (the
 * value ConfigFile of the product key in the key store, zq_registry.h), how
 * it is read and completed with defaults, how a changed configuration is
 * saved under the next numbered name and announced, and how the address of
 * the web interface is derived.
 *
 * `config` is the one in-memory configuration of a program; every page and
 * dialog works on it. Functions answer 1 for success and 0 for failure as
 * their comments say; none shows anything itself except QVL_ConfigApply
 * (through its hooks). Toolkit-free; one thread. */
#ifndef QVL_COMMON_H
#define QVL_COMMON_H

#include <stddef.h>

#include <string>
#include <vector>

#include "zq_config.h"

#define QVL_TITLE "Quelvane"
#define QVL_CONFIG_NAME_MAX 259
/* The built-in administrator password, which the pages refuse to keep. */
#define QVL_DEFAULT_ADMIN_PASSWORD "quarzelpinbow"
/* The shortest administrator password the programs take: the web
 * interface's rule for every new password. */
#define QVL_ADMIN_PASSWORD_MIN 8

/* What a program that cannot go on for want of an installation says: why,
 * and what to do. */
#define QVL_INSTALL_HINT                                                                              \
    "Install the Quelvane service: as root, run 'qvl -i' in the folder that holds the Quelvane's " \
    "programs. Then start this program again."
#define QVL_NOT_INSTALLED_TEXT                                                                   \
    "The Quelvane is not installed: no installation folder is recorded, and there is no qvl " \
    "beside this program.\n\n" QVL_INSTALL_HINT

class QVL_ServiceLayer;

/* The program's configuration; NULL until read or created. */
ZQ_Config *QVL_Config(void);

/* The value ConfigFile (1 found and fitting the buffer, else 0). */
int QVL_ConfigFileName(size_t size, char *buffer);
/* The value ConfigFile when that file exists (1), else 0: a service
 * installed with qvl -i names a file its first start makes. */
int QVL_ConfigFileExisting(size_t size, char *buffer);
/* The installation folder (1 found and fitting the buffer, else 0): the
 * value Install_Dir, which qvl -i records; without it this program's own
 * folder when the service host qvl is there. */
int QVL_InstallDir(size_t size, char *buffer);
/* The installation of a program in `programDir`: that folder when the
 * service host qvl is there (1), else 0. */
int QVL_InstallBeside(const char *programDir, size_t size, char *buffer);
/* Loads the file into `config` (replacing what was loaded), then adds the
 * defaults; 0 when the file cannot be read (a missing file, too) or the
 * defaults cannot be made. */
int QVL_ConfigFileRead(const char *file);
/* Creates `config` when none is loaded and adds every missing default; 0
 * without Install_Dir or without memory. */
int QVL_ConfigInit(void);
/* "http://<host>:<port>" of the web interface; 0 when the buffer is too
 * small (it must hold the host and 9 characters more). */
int QVL_ConfigUrl(size_t size, char *buffer);
/* Closes `config` without saving; 0 when none is loaded. */
int QVL_ConfigFree(void);
/* The name after `current`: the digits before the file name's extension
 * counted up with the same count of digits (99 becomes 10), "_00" put
 * before the extension (or ".xml" appended) when there are none; the name
 * itself when it has more than 9 digits there or would grow past
 * QVL_CONFIG_NAME_MAX characters. */
std::string QVL_ConfigNextName(const std::string &current);
/* Saves a changed `config` under the next numbered name (the first one is
 * cfg/config_00.xml under Install_Dir, the directory made when missing; a
 * ConfigFile that does not exist yet is written under its own name),
 * and only when that file was written points ConfigFile at it. An
 * unchanged configuration is not written and ConfigFile stays. 1 when
 * saved (or nothing to save); 0 when no name could be made, the file could
 * not be written or ConfigFile could not be set; *error (when given)
 * receives a text for the user.
 *
 * The record of the administrator password the service took
 * (QVL_ADMIN_PASSWORD_TAKEN, which the service writes into its file) is
 * saved as the file ConfigFile names holds it at that moment, never as it
 * was when `config` was read: a program left open across a restart of
 * the service would otherwise give it back a password since replaced on
 * the web interface. After QVL_ConfigPasswordTyped it is saved empty
 * instead, which makes the service take the configured password at its
 * next start. */
int QVL_ConfigFileSafe(std::string *error = nullptr);

/* The administrator password the service last took from the
 * configuration, as a salted hash; an empty value makes it take the
 * configured one at its next start. */
#define QVL_ADMIN_PASSWORD_TAKEN "/module/users/admin_password_taken"
/* The administrator password in `config` was typed by the user: the next
 * save asks the service to take it. Forgotten by that save and by
 * QVL_ConfigFree. */
void QVL_ConfigPasswordTyped(void);

/* What an apply or a remove shows: implemented by the views (and by
 * tests). */
class QVL_DialogHooks {
public:
    virtual ~QVL_DialogHooks() = default;
    /* An error box titled "Quelvane". */
    virtual void Error(const char *text) = 0;
    /* Run the start dialog (QVL_StartDialog) or the remove dialog
     * (QVL_RemoveDialog) modally over the service layer. */
    virtual void StartDialog(QVL_ServiceLayer &services) = 0;
    virtual void RemoveDialog(QVL_ServiceLayer &services) = 0;
};

/* Apply: nothing when `config` is unchanged (1); without rights on the
 * service layer "You need to be an administrator to change the
 * configuration" (0); a failed save is shown (0) and never counts as saved;
 * else the start dialog runs (1). */
int QVL_ConfigApply(QVL_ServiceLayer &services, QVL_DialogHooks &hooks);

/* Remove: without rights "You need to be an administrator to remove the
 * Quelvane service" (0); without the service "The Quelvane service is not
 * installed: there is nothing to remove." (0); a service that cannot be
 * opened "Failed to access the Quelvane service" (0); else the remove
 * dialog runs (1). */
int QVL_ServiceRemove(QVL_ServiceLayer &services, QVL_DialogHooks &hooks);

/* The arguments a start of the service gets: "-c" and the file ConfigFile
 * names (none without it); a service record runs the host with them. */
std::vector<std::string> QVL_ServiceStartArgs(void);

/* UTF-8 and the UTF-16 of the configuration's wide strings. Bad input
 * sequences become '?'. */
std::u16string QVL_Utf16(const std::string &utf8);
std::string QVL_Utf8(const char16_t *utf16);

#endif
