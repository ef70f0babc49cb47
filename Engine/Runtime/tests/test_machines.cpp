/* Every protocol machine of the system against the pattern's rules: one row
 * per machine; each module that brings a machine adds its row here. */
#include <gtest/gtest.h>

#include <string>

#include "email_pop3.h"
#include "modem_internal.h"
#include "zq_machine.h"
#include "zq_status.h"

namespace {

struct MachineCase {
    const ZQ_Machine *machine;
    int states;  /* N */
    int rows;    /* transition rows */
    int actions; /* K */
    int lastEvent;
};

const MachineCase kMachines[] = {
    {&_Modem_Machine, 8, 43, 8, 9},
    {&_POP3_Machine, 22, 56, 19, 8},
};

class Machines : public ::testing::TestWithParam<MachineCase> {};

TEST_P(Machines, TablesKeepThePattern)
{
    const MachineCase &c = GetParam();
    const ZQ_Machine &m = *c.machine;
    char why[160];
    EXPECT_EQ(ZQ_Machine_Check(&m, why, sizeof why), ZQ_RSNoError) << why;
    EXPECT_EQ(m.states, c.states);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.actionCount, c.actions);
    int highest = 0;
    for (int s = 1; s <= m.states; s++)
        highest = std::max(highest, m.indexTable[s - 1].upper);
    EXPECT_EQ(highest, c.lastEvent);
}

TEST_P(Machines, UnknownStatesAndEventsRecoverToIdle)
{
    const ZQ_Machine &m = *GetParam().machine;
    auto expectRecovery = [&](int state, int event) {
        int action = 0, next = 0;
        ZQ_Machine_Lookup(&m, state, event, &action, &next);
        EXPECT_EQ(action, 1) << m.name << " " << state << "/" << event;
        EXPECT_EQ(next, 1) << m.name << " " << state << "/" << event;
    };
    expectRecovery(m.states + 1, 1);
    expectRecovery(-1, 1);
    for (int s = 1; s <= m.states; s++) {
        const ZQ_Machine_IndexRow &ix = m.indexTable[s - 1];
        if (ix.index == -1) {
            for (int e = 1; e <= GetParam().lastEvent + 1; e++)
                expectRecovery(s, e);
            continue;
        }
        expectRecovery(s, ix.lower - 1);
        expectRecovery(s, ix.upper + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Machines, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<MachineCase> &i) {
                             return std::string(i.param.machine->name);
                         });

/* Rows of the modem machine that its life depends on. */
TEST(ModemMachine, Rows)
{
    struct {
        int state, event, action, next;
    } rows[] = {
        {ModemStateUnregistered, ModemEventRegister, 3, ModemStateClosed},
        {ModemStateClosed, ModemEventListen, 4, ModemStateOpening},
        {ModemStateOpening, ModemEventOpened, 5, ModemStateInitializing},
        {ModemStateOpening, ModemEventError, 1, ModemStateClosed},
        {ModemStateInitializing, ModemEventError, 1, ModemStateFailed},
        {ModemStateInitializing, ModemEventInitialized, 3, ModemStateReady},
        {ModemStateReady, ModemEventListen, 6, ModemStateListening},
        {ModemStateListening, ModemEventGrab, 7, ModemStateGrabbed},
        {ModemStateGrabbed, ModemEventDeregister, 8, ModemStateUnregistered},
        {ModemStateGrabbed, ModemEventRelease, 3, ModemStateReady},
        {ModemStateGrabbed, ModemEventClose, 3, ModemStateClosed},
        {ModemStateFailed, ModemEventListen, 1, ModemStateUnregistered},
    };
    for (const auto &r : rows) {
        int action = 0, next = 0;
        _Modem_StateMachine(r.state, r.event, &action, &next);
        EXPECT_EQ(action, r.action) << r.state << "/" << r.event;
        EXPECT_EQ(next, r.next) << r.state << "/" << r.event;
    }
}

}  // namespace

/* Rows of the POP3 machine that a session's course depends on. */
TEST(Pop3Machine, Rows)
{
    struct {
        int state, event, action, next;
    } rows[] = {
        {Pop3StateIdle, Pop3EventStart, 2, Pop3StateResolving},
        {Pop3StateIdle, Pop3EventStop, 3, Pop3StateIdle},
        {Pop3StateIdle, Pop3EventOk, 3, Pop3StateIdle},
        {Pop3StateConnecting, Pop3EventOk, 6, Pop3StateGreeting},
        {Pop3StatePassSending, Pop3EventNoWork, 3, Pop3StateStray},
        {Pop3StateStray, Pop3EventOk, 1, Pop3StateIdle},
        {Pop3StateStatReply, Pop3EventNoWork, 11, Pop3StateQuitSending},
        {Pop3StateUidlReply, Pop3EventOk, 13, Pop3StateChoosing},
        {Pop3StateChoosing, Pop3EventFailed, 1, Pop3StateIdle},
        {Pop3StateChoosing, Pop3EventFetchHeader, 14, Pop3StateTopSending},
        {Pop3StateChoosing, Pop3EventFetchMessage, 15, Pop3StateRetrSending},
        {Pop3StateChoosing, Pop3EventDelete, 16, Pop3StateDeleSending},
        {Pop3StateRetrReading, Pop3EventOk, 18, Pop3StateChoosing},
        {Pop3StateRetrReading, Pop3EventFailed, 5, Pop3StateIdle},
        {Pop3StateRetrReading, Pop3EventStop, 1, Pop3StateIdle},
        {Pop3StateQuitReply, Pop3EventOk, 19, Pop3StateIdle},
    };
    for (const auto &r : rows) {
        int action = 0, next = 0;
        _POP3_StateMachine(r.state, r.event, &action, &next);
        EXPECT_EQ(action, r.action) << r.state << "/" << r.event;
        EXPECT_EQ(next, r.next) << r.state << "/" << r.event;
    }
}
