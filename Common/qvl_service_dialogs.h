/* The logic of the two service dialogs, toolkit-free: the start dialog,
 * which creates or updates the service "QVL" after a configuration change
 * and offers to start or restart it, and the remove dialog, which stops the
 * service and deletes it. Both reach the service only through the service
 * layer and poll its state once a second (the view calls Tick while the
 * view's `timerArmed` is set, and ends the dialog when `ended` is set). */
#ifndef QVL_SERVICE_DIALOGS_H
#define QVL_SERVICE_DIALOGS_H

#include <stdint.h>

#include <string>

#include "qvl_service_layer.h"
#include "qvl_start_failure.h"
#include "zq_config.h"

/* What a dialog shows. */
struct QVL_DialogView {
    std::string text;
    bool button1Visible = true;
    std::string button1;
    std::string button2;
    bool progressVisible = false;
    int progress = 0; /* 0 to 100 */
    bool timerArmed = false;
    bool ended = false;
    int result = 0;
};

/* The start dialog never says that a service runs that stopped again while
 * it started (a module it cannot do without failed, say): it says that the
 * start failed, why, and where the alert log is (QVL_StartFailureText). */
class QVL_StartDialog {
public:
    /* `config` gives the start type ("/engine/autostart", default false). */
    QVL_StartDialog(QVL_ServiceLayer &services, ZQ_Config *config);
    void Init();
    /* Start or Restart. */
    void Button1();
    /* Don't Start, Cancel or Done: ends with -1. */
    void Button2();
    void Tick();
    const QVL_DialogView &View() const { return view_; }

private:
    void Fail(const char *text);
    void Offer(uint32_t state);
    bool StartService();
    QVL_ServiceLayer &services_;
    ZQ_Config *config_;
    QVL_DialogView view_;
    int actions_ = 0; /* 1 start, 2 restart, 0 waiting for a pending state to end */
    int left_ = 0;    /* progress steps left */
    int step_ = 0;
    QVL_StartWatch watch_; /* the start asked for */
};

class QVL_RemoveDialog {
public:
    explicit QVL_RemoveDialog(QVL_ServiceLayer &services);
    void Init();
    /* OK after a failure: ends with 0. */
    void Button1();
    void Tick();
    const QVL_DialogView &View() const { return view_; }

private:
    void Fail(const char *text);
    void Remove();
    QVL_ServiceLayer &services_;
    QVL_DialogView view_;
    bool stopSent_ = false;
    int left_ = 0;
    int step_ = 0;
};

#endif
