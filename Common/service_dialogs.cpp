/*
 * Runs the start and remove dialogs as small state machines over the service layer, and guards the
 * way into the remove dialog. Init looks at the service and fills the view, Init or a button press
 * sends a request, and later ticks query the state and move the dialog on. Neither dialog blocks
 * until the service has changed: a request only arms the timer, and the outcome is read from the
 * polled state. Between calls the start dialog remembers its step in `actions_`, the remove dialog
 * in `stopSent_`. The remove dialog needs a layer that is already open, which QVL_ServiceRemove
 * provides and closes again.
 */
#include "qvl_service_dialogs.h"

#include <errno.h>

#include "qvl.h"
#include "qvl_common.h"
#include "zq_service.h"

QVL_StartDialog::QVL_StartDialog(QVL_ServiceLayer &services, ZQ_Config *config)
    : services_(services), config_(config)
{
    view_.text = "Starting";
    view_.button1 = "Start";
    view_.button2 = "Don't Start";
}

// Leaves Cancel as the only way on: with the first button hidden and the timer off, Button1 and
// Tick do nothing more. The text is copied into the view, so the caller may pass a temporary.
void QVL_StartDialog::Fail(const char *text)
{
    view_.text = text;
    view_.button2 = "Cancel";
    view_.button1Visible = false;
    view_.timerArmed = false;
}

// Chooses by the state what the first button will do. It runs from Init and again from Tick once a
// pending state has ended, so it sets the buttons and the timer anew each time.
void QVL_StartDialog::Offer(uint32_t state)
{
    view_.timerArmed = false;
    if (state == ZQ_SERVICE_STOPPED) {
        actions_ = 1;
        // Tick takes 19 of the 20 steps and holds at 95, so 100 appears only when the service
        // runs.
        left_ = 20;
        step_ = 5;
        view_.text = "Do you want to start the Quelvane service?";
        view_.button1 = "Start";
        view_.button2 = "Don't Start";
        view_.button1Visible = true;
    } else if (state == ZQ_SERVICE_RUNNING) {
        actions_ = 2;
        // One supply for both halves of a restart: nine steps of 10 cover the stop and the start
        // together and hold at 90.
        left_ = 10;
        step_ = 10;
        view_.text = "Do you want to restart the Quelvane service?";
        view_.button1 = "Restart";
        view_.button2 = "Don't Restart";
        view_.button1Visible = true;
    } else {
        /* A pending state has no action of its own: wait until it ends. */
        actions_ = 0;
        view_.text = QVL_ServiceStateName(state);
        view_.button1Visible = false;
        view_.button2 = "Cancel";
        view_.timerArmed = true;
    }
}

void QVL_StartDialog::Init()
{
    // Without a configuration the service is set to start on demand.
    uint32_t startType = config_ != nullptr && ZQ_Config_Bool(config_, "/engine/autostart", 0)
                             ? ZQ_SERVICE_AUTO_START
                             : ZQ_SERVICE_DEMAND_START;
    int err = services_.Open();
    // Only a missing service is created, with the start type given at once; an existing one gets
    // its start type changed instead. Any other error ends the attempt, as there is no opened
    // service to work on.
    if (err == ENOENT) {
        char dir[QVL_PATH_BUFFER];
        if (!QVL_InstallDir(sizeof dir, dir))
            return Fail("The Quelvane was mot properly installed!");
        std::string program = dir;
        // Makes "/opt/q/" into "/opt/q" before the program name is joined on; a lone "/" is kept.
        while (program.size() > 1 && program.back() == '/')
            program.pop_back();
        if (services_.Create(program + "/" QVL_HOST_PROGRAM, startType) != 0)
            return Fail("Could not create the Quelvane service!");
    } else if (err != 0) {
        return Fail("Could not create the Quelvane service!");
    } else if (services_.ChangeStartType(startType) != 0) {
        return Fail("Could not change the Quelvane service!");
    }
    uint32_t state;
    if (services_.Query(&state) != 0)
        return Fail("Operation on the Quelvane service failed!");
    Offer(state);
}

bool QVL_StartDialog::StartService()
{
    // Begin must come before the request: it notes the time by which the alert log of this start
    // is found, and clears the looks of an earlier one.
    watch_.Begin();
    if (services_.Start(QVL_ServiceStartArgs()) != 0) {
        Fail("Could not start the Quelvane service!");
        return false;
    }
    view_.text = "Starting the Quelvane service";
    return true;
}

void QVL_StartDialog::Button1()
{
    // Hidden means that no action is on offer: the state is pending, an action is already under
    // way, or the dialog has failed or finished. This also keeps a second press from sending the
    // request twice.
    if (!view_.button1Visible)
        return;
    view_.button1Visible = false;
    view_.button2 = "Cancel";
    if (actions_ == 1) {
        if (!StartService())
            return;
    } else if (actions_ == 2) {
        // A restart sends only the stop here; Tick sends the start once it sees the service
        // stopped.
        if (services_.Stop() != 0)
            return Fail("Could not stop the Quelvane service!");
        view_.text = "Stopping the Quelvane service";
    }
    view_.progressVisible = true;
    view_.timerArmed = true;
}

// Only ends the dialog; a start or stop already asked for is not taken back. Since the start of a
// restart is sent from Tick, ending before the service has stopped means that no start follows.
void QVL_StartDialog::Button2()
{
    view_.timerArmed = false;
    view_.ended = true;
    view_.result = -1;
}

void QVL_StartDialog::Tick()
{
    if (!view_.timerArmed || view_.ended)
        return;
    uint32_t state;
    if (services_.Query(&state) != 0)
        return Fail("Operation on the Quelvane service failed!");
    if (actions_ == 0) {
        if (state == ZQ_SERVICE_STOPPED || state == ZQ_SERVICE_RUNNING)
            Offer(state);
        else
            view_.text = QVL_ServiceStateName(state);
        // While waiting, nothing was asked for, so neither the watch nor the progress may move.
        return;
    }
    if (actions_ == 2 && state == ZQ_SERVICE_STOPPED) {
        // From here the restart is followed like a plain start.
        actions_ = 1;
        if (left_ > 10) {
            view_.progress = 50;
            left_ = 10;
        }
        StartService();
        // The state in hand was read before the start was sent. Going on would count it as a
        // stopped look of the new start.
        return;
    }
    /* Stopped again after it was starting (or for a few looks, in case it
     * ended before the first): the start failed, and its alert log says
     * why. */
    if (actions_ == 1 && watch_.Look(state) == QVL_StartWatch::Failed) {
        view_.progressVisible = false;
        return Fail(QVL_StartFailureText(watch_.Since()).c_str());
    }
    if (actions_ == 1 && state == ZQ_SERVICE_RUNNING) {
        view_.progress = 100;
        view_.text = "The Quelvane service is running";
        view_.button2 = "Done";
        view_.timerArmed = false;
        return;
    }
    if (left_ > 1) {
        view_.progress += step_;
        left_--;
    }
    view_.text = QVL_ServiceStateName(state);
}

QVL_RemoveDialog::QVL_RemoveDialog(QVL_ServiceLayer &services) : services_(services)
{
    view_.text = "Removing";
    view_.progressVisible = true;
    view_.button1 = "OK";
    view_.button1Visible = false;
}

void QVL_RemoveDialog::Fail(const char *text)
{
    view_.text = text;
    view_.button1Visible = true;
    view_.timerArmed = false;
}

// The last step of both ways, from Init for a stopped service and from Tick after a stop. Result 1
// is set only after Delete succeeded; a failure shows OK instead, which ends with 0.
void QVL_RemoveDialog::Remove()
{
    if (services_.Delete() != 0)
        return Fail("Failed to remove the Quelvane service!");
    view_.timerArmed = false;
    view_.ended = true;
    view_.result = 1;
}

void QVL_RemoveDialog::Init()
{
    uint32_t state;
    if (services_.Query(&state) != 0)
        return Fail("Operation on the Quelvane service failed!");
    if (state == ZQ_SERVICE_STOPPED)
        return Remove();
    left_ = 10;
    step_ = 10;
    if (state == ZQ_SERVICE_RUNNING) {
        view_.text = "Stopping the Quelvane service";
        if (services_.Stop() != 0)
            return Fail("Failed to stop the Quelvane service!");
        stopSent_ = true;
    } else {
        /* Pending: wait for it to end; a start is stopped once it runs. */
        view_.text = QVL_ServiceStateName(state);
    }
    view_.timerArmed = true;
}

void QVL_RemoveDialog::Button1()
{
    if (!view_.button1Visible)
        return;
    view_.timerArmed = false;
    view_.ended = true;
    view_.result = 0;
}

void QVL_RemoveDialog::Tick()
{
    // A tick that still arrives after the end or a failure must not query or delete again.
    if (!view_.timerArmed || view_.ended)
        return;
    uint32_t state;
    if (services_.Query(&state) != 0)
        return Fail("Operation on the Quelvane service failed!");
    if (state == ZQ_SERVICE_STOPPED) {
        view_.progress = 100;
        view_.text = "The Quelvane service is stopped";
        return Remove();
    }
    // Reached when a start was pending at Init and has now come up. `stopSent_` keeps the stop to
    // a single request, as the service may still read as running for some ticks after it.
    if (state == ZQ_SERVICE_RUNNING && !stopSent_) {
        if (services_.Stop() != 0)
            return Fail("Failed to stop the Quelvane service!");
        stopSent_ = true;
    }
    if (left_ > 1) {
        view_.progress += step_;
        left_--;
    }
    view_.text = QVL_ServiceStateName(state);
}

int QVL_ServiceRemove(QVL_ServiceLayer &services, QVL_DialogHooks &hooks)
{
    // The manager is opened apart from the service so that missing rights and a missing service
    // get different messages.
    if (services.OpenManager() != 0) {
        hooks.Error("You need to be an administrator to remove the Quelvane service");
        return 0;
    }
    int err = services.Open();
    if (err == ENOENT) {
        hooks.Error("The Quelvane service is not installed: there is nothing to remove.");
        services.Close();
        return 0;
    }
    if (err != 0) {
        hooks.Error("Failed to access the Quelvane service");
        services.Close();
        return 0;
    }
    // The hook must not return before its dialog has ended, because the layer is closed right
    // after it. The 1 tells that the dialog was reached, not that the service was removed.
    hooks.RemoveDialog(services);
    services.Close();
    return 1;
}
