/* The GTK 3 views of the desktop programs: thin windows over the logic of
 * qvl_common. Every widget a user acts on is named (gtk_widget_set_name)
 * after its control number ("1014", "1030", "button1" ...) or its role
 * ("qvl-next", "qvl-back", "qvl-finish", "qvl-cancel", "qvl-ok",
 * "qvl-apply"), so that tests can find it.
 *
 * Modal runs nest a main loop and return when the window closes. GTK must
 * have been initialised. */
#ifndef QVL_VIEWS_H
#define QVL_VIEWS_H

#include <stdint.h>

#include "qvl_common.h"
#include "qvl_service_layer.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

enum QVL_BoxKind { QVL_BOX_ERROR, QVL_BOX_WARNING_OK_CANCEL, QVL_BOX_INFO };
/* A message box; true for OK. Named "qvl-box", its buttons "qvl-ok" and
 * "qvl-cancel". */
bool QVL_MessageBox(GtkWindow *owner, const char *title, const char *text, QVL_BoxKind kind);

/* The dialogs an apply or remove runs, as GTK windows. */
class QVL_GtkHooks : public QVL_DialogHooks {
public:
    explicit QVL_GtkHooks(GtkWindow *owner) : owner_(owner) {}
    void Error(const char *text) override;
    void StartDialog(QVL_ServiceLayer &services) override;
    void RemoveDialog(QVL_ServiceLayer &services) override;

private:
    GtkWindow *owner_;
};

/* The start dialog ("Progress") over the service layer; its result. */
int QVL_RunStartDialog(GtkWindow *owner, QVL_ServiceLayer &services);
int QVL_RunRemoveDialog(GtkWindow *owner, QVL_ServiceLayer &services);

/* Opens an address (a help page, the web interface) with the desktop's
 * handler; a test puts in its own. */
extern void (*QVL_ShowUri)(GtkWindow *owner, const char *uri);

/* The configuration pages as a sheet (notebook dialog with OK, Cancel and
 * Apply) or, with Welcome and Goodbye pages, as a wizard (GtkAssistant);
 * returns when it closes. Applying runs QVL_ConfigApply. */
void QVL_PropertySheet(GtkWindow *owner, bool wizard, QVL_ServiceLayer &services);

/* The wizard program: 0 normal end, 1 no display, 4 Abort, 5 no defaults
 * (no installation), 6 the current configuration cannot be read; 5 and 6
 * after a box saying why and what to do. */
int QVL_WizardMain(QVL_ServiceLayer &services);
/* The remover program: ends the tray program, removes the service; 0. */
int QVL_RemoverMain(QVL_ServiceLayer &services);
/* The tray program: 0 normal end or another instance runs, 1 no lock
 * file, 3 no service (1 and 3 after a box saying why and what to do,
 * unless SIGTERM came first); runs until Exit or SIGTERM. */
int QVL_TrayMain(QVL_ServiceLayer &services, bool admin);

/* What the tray shows now (for its tests): the tip, and the icon's
 * picture. NULL / empty while no tray runs. */
const char *QVL_TrayShownTip(void);
/* True when the tray is an application indicator, false for the status
 * icon (no indicator host on the session bus). */
bool QVL_TrayShownAsIndicator(void);
struct _GdkPixbuf *QVL_TrayShownIcon(void);
/* Ends the running tray program as its Exit does. */
void QVL_TrayQuit(void);
/* Runs the tray's Status command (start or stop). */
void QVL_TrayStatusCommand(void);
/* A mouse button released on the status icon (1 left, 3 right), as the
 * notification area passes it on; nothing while the tray is an indicator. */
void QVL_TrayButtonUp(unsigned button);
/* The status icon's menu while it is shown, else NULL. */
GtkWidget *QVL_TrayShownMenu(void);

#endif
