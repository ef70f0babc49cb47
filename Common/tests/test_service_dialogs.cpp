/*
 * Plays the user and the clock by hand against the dialogs that start, restart and remove the
 * service. A test queues states in a FakeServiceLayer, calls Init, then Button1, Button2 and Tick,
 * and reads the outcome from View(). Init uses up the first queued state and each Tick of a
 * waiting dialog the next, so {Stopped, StartPending, StartPending, Running} means one look and
 * three ticks. The fake's log holds the calls in the order they came, and its error fields make
 * single calls fail. Init has to come first, since it settles the question and which buttons are
 * offered.
 */
#include <gtest/gtest.h>

#include "common_env.h"
#include "fake_service_layer.h"
#include "qvl_service_dialogs.h"
#include "zq_service.h"

namespace {

const uint32_t Stopped = ZQ_SERVICE_STOPPED, StartPending = ZQ_SERVICE_START_PENDING,
               StopPending = ZQ_SERVICE_STOP_PENDING, Running = ZQ_SERVICE_RUNNING;

class StartDialogTest : public CommonEnv {
protected:
    void SetUp() override
    {
        CommonEnv::SetUp();
        ASSERT_EQ(1, QVL_ConfigInit());
        // This path is what the dialog passes on when it starts the service: it comes back in the
        // log behind "start -c".
        SetValue("ConfigFile", install + "/cfg/config_00.xml");
    }
    FakeServiceLayer services;
};

// A failed open with no service there leads on to the create call and is not shown to the user.
// Autostart switched off gives start type 3 in that call; left alone it gives 2, as
// StartRunsUntilTheServiceRuns sees.
TEST_F(StartDialogTest, AFirstConfigurationCreatesTheServiceAndOffersStart)
{
    services.exists = false;
    ZQ_Config_SetBool(QVL_Config(), "/engine/autostart", 0);
    QVL_StartDialog d(services, QVL_Config());
    d.Init();
    EXPECT_EQ("open failed\ncreate " + install + "/qvl 3\n", services.log);
    EXPECT_EQ("Do you want to start the Quelvane service?", d.View().text);
    EXPECT_EQ("Start", d.View().button1);
    EXPECT_EQ("Don't Start", d.View().button2);
    // Init only asks. The bar and the timer belong to a running operation, which begins with
    // Button1.
    EXPECT_FALSE(d.View().progressVisible);
    EXPECT_FALSE(d.View().timerArmed);
}

TEST_F(StartDialogTest, WithoutTheInstallationDirectoryNothingIsCreated)
{
    services.exists = false;
    // The program path in the create call is built on the installation directory, so without it
    // the log must end at the failed open.
    DeleteValue("Install_Dir");
    QVL_StartDialog d(services, QVL_Config());
    d.Init();
    EXPECT_EQ("open failed\n", services.log);
    EXPECT_EQ("The Quelvane was mot properly installed!", d.View().text);
    EXPECT_FALSE(d.View().button1Visible);
    EXPECT_EQ("Cancel", d.View().button2);
}

TEST_F(StartDialogTest, FailuresEndInTheStatusText)
{
    // Each case breaks one call of the chain open, create, change, query. An open that fails for
    // another reason than a missing service (EACCES here) is told with the same text as a failed
    // create.
    struct Case {
        const char *name;
        void (*arrange)(FakeServiceLayer &);
        const char *text;
    } cases[] = {
        {"open", [](FakeServiceLayer &s) { s.openError = EACCES; }, "Could not create the Quelvane service!"},
        {"create", [](FakeServiceLayer &s) { s.exists = false, s.createError = EIO; },
         "Could not create the Quelvane service!"},
        {"change", [](FakeServiceLayer &s) { s.changeError = EIO; }, "Could not change the Quelvane service!"},
        {"query", [](FakeServiceLayer &s) { s.queryError = EIO; }, "Operation on the Quelvane service failed!"},
    };
    for (const Case &c : cases) {
        // A fresh fake for each case, so that an error set by one cannot decide the next.
        FakeServiceLayer s;
        c.arrange(s);
        QVL_StartDialog d(s, QVL_Config());
        d.Init();
        EXPECT_EQ(c.text, d.View().text) << c.name;
        EXPECT_FALSE(d.View().button1Visible) << c.name;
        EXPECT_EQ("Cancel", d.View().button2) << c.name;
        EXPECT_FALSE(d.View().timerArmed) << c.name;
    }
}

TEST_F(StartDialogTest, StartRunsUntilTheServiceRuns)
{
    // Init takes Stopped, the three ticks take the rest.
    services.States({Stopped, StartPending, StartPending, Running});
    QVL_StartDialog d(services, QVL_Config());
    d.Init();
    EXPECT_EQ("open\nchange 2\n", services.log);  // automatic start by default
    d.Button1();
    EXPECT_EQ("open\nchange 2\nstart -c " + install + "/cfg/config_00.xml\n", services.log);
    EXPECT_EQ("Starting the Quelvane service", d.View().text);
    EXPECT_FALSE(d.View().button1Visible);
    EXPECT_EQ("Cancel", d.View().button2);
    EXPECT_TRUE(d.View().progressVisible);
    EXPECT_TRUE(d.View().timerArmed);
    d.Tick();
    EXPECT_EQ("Start Pending", d.View().text);
    // Each pending look of a start moves the bar by 5: 5, then 10. Running sets it to 100 at once,
    // whatever it had reached.
    EXPECT_EQ(5, d.View().progress);
    d.Tick();
    EXPECT_EQ(10, d.View().progress);
    d.Tick();
    EXPECT_EQ("The Quelvane service is running", d.View().text);
    EXPECT_EQ(100, d.View().progress);
    EXPECT_EQ("Done", d.View().button2);
    EXPECT_FALSE(d.View().timerArmed);
    d.Button2();
    EXPECT_TRUE(d.View().ended);
    // Button2 ends the start dialog with -1 whether it reads Done, as here, or Cancel, as in
    // AServiceThatNeverRunsKeepsTheDialogWaiting.
    EXPECT_EQ(-1, d.View().result);
}

// Running at Init turns the question into a restart. One press of Button1 covers both halves: the
// tick that sees Stopped issues the start itself, and the dialog goes on waiting.
TEST_F(StartDialogTest, RestartStopsThenStarts)
{
    services.States({Running, StopPending, Stopped, StartPending, Running});
    QVL_StartDialog d(services, QVL_Config());
    d.Init();
    EXPECT_EQ("Do you want to restart the Quelvane service?", d.View().text);
    EXPECT_EQ("Restart", d.View().button1);
    EXPECT_EQ("Don't Restart", d.View().button2);
    d.Button1();
    EXPECT_EQ("Stopping the Quelvane service", d.View().text);
    d.Tick();
    EXPECT_EQ("Stop Pending", d.View().text);
    // While stopping, a pending look counts 10, twice the step of a start.
    EXPECT_EQ(10, d.View().progress);
    d.Tick();  // stopped: started again
    EXPECT_EQ("Starting the Quelvane service", d.View().text);
    EXPECT_NE(std::string::npos, services.log.find("stop\nstart -c "));
    d.Tick();
    EXPECT_EQ("Start Pending", d.View().text);
    d.Tick();
    EXPECT_EQ("The Quelvane service is running", d.View().text);
    EXPECT_EQ("Done", d.View().button2);
}

TEST_F(StartDialogTest, AServiceThatNeverRunsKeepsTheDialogWaiting)
{
    // The fake goes on answering its last state, so all 50 ticks see StartPending. The bar has to
    // stay below 100, which is kept for a service that runs.
    services.States({Stopped, StartPending});
    QVL_StartDialog d(services, QVL_Config());
    d.Init();
    d.Button1();
    for (int i = 0; i < 50; i++)
        d.Tick();
    EXPECT_EQ("Start Pending", d.View().text);
    EXPECT_EQ(95, d.View().progress);  // 19 steps of 5, then the bar stands
    EXPECT_TRUE(d.View().timerArmed);
    EXPECT_EQ("Cancel", d.View().button2);
    d.Button2();
    EXPECT_TRUE(d.View().ended);
    EXPECT_EQ(-1, d.View().result);
}

// When the call itself is refused there is nothing to wait for, so the timer must not be armed.
// The second half needs Running at Init, since only then does Button1 stop the service.
TEST_F(StartDialogTest, AFailedStartOrStopEndsThere)
{
    services.startError = EIO;
    QVL_StartDialog d(services, QVL_Config());
    d.Init();
    d.Button1();
    EXPECT_EQ("Could not start the Quelvane service!", d.View().text);
    EXPECT_FALSE(d.View().timerArmed);

    FakeServiceLayer running;
    running.States({Running});
    running.stopError = EIO;
    QVL_StartDialog r(running, QVL_Config());
    r.Init();
    r.Button1();
    EXPECT_EQ("Could not stop the Quelvane service!", r.View().text);
    EXPECT_FALSE(r.View().timerArmed);
}

// A service found pending gets no question, as neither start nor stop fits yet. The dialog polls
// from Init on, and the second tick, which sees Stopped, brings the question and turns the timer
// off.
TEST_F(StartDialogTest, APendingServiceIsWaitedFor)
{
    services.States({StopPending, StopPending, Stopped});
    QVL_StartDialog d(services, QVL_Config());
    d.Init();
    EXPECT_EQ("Stop Pending", d.View().text);
    EXPECT_FALSE(d.View().button1Visible);
    EXPECT_TRUE(d.View().timerArmed);
    d.Tick();
    d.Tick();
    EXPECT_EQ("Do you want to start the Quelvane service?", d.View().text);
    EXPECT_TRUE(d.View().button1Visible);
    EXPECT_FALSE(d.View().timerArmed);
}

class RemoveDialogTest : public CommonEnv {
protected:
    FakeServiceLayer services;
};

// With no states queued the fake reports a stopped service, so Init deletes it and ends with
// result 1 without any button.
TEST_F(RemoveDialogTest, AStoppedServiceIsDeletedAtOnce)
{
    QVL_RemoveDialog d(services);
    d.Init();
    EXPECT_EQ("delete\n", services.log);
    EXPECT_TRUE(d.View().ended);
    EXPECT_EQ(1, d.View().result);
    EXPECT_FALSE(d.View().timerArmed);
}

TEST_F(RemoveDialogTest, ARunningServiceIsStoppedThenDeleted)
{
    services.States({Running, StopPending, StopPending, Stopped});
    QVL_RemoveDialog d(services);
    d.Init();
    EXPECT_EQ("Stopping the Quelvane service", d.View().text);
    EXPECT_EQ("stop\n", services.log);
    EXPECT_TRUE(d.View().timerArmed);
    d.Tick();
    EXPECT_EQ("Stop Pending", d.View().text);
    EXPECT_EQ(10, d.View().progress);
    // This tick takes the second StopPending, the next one Stopped. The delete may come only then,
    // which the log's order shows.
    d.Tick();
    d.Tick();
    EXPECT_EQ("The Quelvane service is stopped", d.View().text);
    EXPECT_EQ(100, d.View().progress);
    EXPECT_EQ("stop\ndelete\n", services.log);
    EXPECT_TRUE(d.View().ended);
    EXPECT_EQ(1, d.View().result);
}

// After a failure the dialog stays open so that the text can be read; Button1 then closes it with
// 0, against 1 for a service removed.
TEST_F(RemoveDialogTest, FailuresShowOk)
{
    services.States({Running});
    services.stopError = EIO;
    QVL_RemoveDialog d(services);
    d.Init();
    EXPECT_EQ("Failed to stop the Quelvane service!", d.View().text);
    EXPECT_TRUE(d.View().button1Visible);
    d.Button1();
    EXPECT_TRUE(d.View().ended);
    EXPECT_EQ(0, d.View().result);

    FakeServiceLayer stopped;
    stopped.deleteError = EIO;
    QVL_RemoveDialog s(stopped);
    s.Init();
    EXPECT_EQ("Failed to remove the Quelvane service!", s.View().text);
    EXPECT_FALSE(s.View().ended);
    EXPECT_TRUE(s.View().button1Visible);
}

// The checks run in a fixed order: access to the manager, then whether the service exists, then
// opening it. Each step mends one cause and sets the next, and the dialog is reached only when
// none is left. The hooks' log is cleared in between so that each comparison sees one call.
TEST_F(RemoveDialogTest, RemoveNeedsRightsAndTheService)
{
    RecordingHooks hooks;
    services.managerError = EACCES;
    EXPECT_EQ(0, QVL_ServiceRemove(services, hooks));
    EXPECT_EQ("error You need to be an administrator to remove the Quelvane service\n", hooks.log);
    services.managerError = 0;
    services.exists = false;
    hooks.log.clear();
    EXPECT_EQ(0, QVL_ServiceRemove(services, hooks));
    EXPECT_EQ("error The Quelvane service is not installed: there is nothing to remove.\n", hooks.log);
    services.exists = true;
    services.openError = EIO;
    hooks.log.clear();
    EXPECT_EQ(0, QVL_ServiceRemove(services, hooks));
    EXPECT_EQ("error Failed to access the Quelvane service\n", hooks.log);
    services.openError = 0;
    hooks.log.clear();
    EXPECT_EQ(1, QVL_ServiceRemove(services, hooks));
    EXPECT_EQ("remove dialog\n", hooks.log);
}

}  // namespace
