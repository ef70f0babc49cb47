/* The account machine "SMS": its tables, lookup and driver. */
#include "smsevent_internal.h"
#include "zq_account_sched.h"

namespace {

// Numbered from 1 in the order of _SMS_Actions, so action n is element n - 1 there; a new action
// has to go in at the same place in both.
enum { Fail = 1, Select, Open, Ignore, Noop, OpenDelay, Listen, Send, Timer, Deafen, Close };

// Each row holds the offset of the state's first transition, its first event and its last event.
// State 4 with event 4 gives 23 + (4 - 2) = 25, which is {Send, 6}. Adding a transition to one
// state shifts the offsets of all states after it.
const ZQ_Machine_IndexRow _SMS_IndexTable[] = {
    {0, 1, 6},   /* 1 Closed */
    {6, 1, 8},   /* 2 Opening */
    {14, 1, 9},  /* 3 SendDelay */
    {23, 2, 5},  /* 4 Selecting */
    {27, 1, 11}, /* 5 ListenStarting */
    {38, 1, 10}, /* 6 Sending */
    {48, 1, 9},  /* 7 CloseDelay */
    {57, 1, 6},  /* 8 Listening */
    {63, 1, 12}, /* 9 Deafening */
    {75, 1, 10}, /* 10 ListeningSending */
};

/* Events: 1 Work, 2 ListenWanted, 3 DeafenWanted, 4 SendWanted,
 * 5 NothingQueued, 6 Close, 7 Opened, 8 Failed, 9 TimeUp, 10 Sent,
 * 11 ListeningStarted, 12 ListeningStopped. */
const ZQ_Machine_Row _SMS_TransitionTable[] = {
    /* 1 Closed */
    {Select, 1}, {Open, 2}, {Ignore, 1}, {Open, 2}, {Noop, 1}, {Noop, 1},
    /* 2 Opening */
    {Noop, 2}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {OpenDelay, 3}, {Fail, 1},
    /* 3 SendDelay: a failure closes the channel that was opened */
    {Noop, 3}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Select, 4},
    /* 4 Selecting */
    {Listen, 5}, {Ignore, 4}, {Send, 6}, {Timer, 7},
    /* 5 ListenStarting */
    {Noop, 5}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Select, 4}, {Fail, 1},
    {Fail, 1}, {Select, 8},
    /* 6 Sending */
    {Noop, 6}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Select, 4}, {Fail, 1},
    {Select, 4},
    /* 7 CloseDelay */
    {Select, 4}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Close, 1}, {Fail, 1}, {Fail, 1}, {Close, 1},
    /* 8 Listening */
    {Select, 8}, {Ignore, 8}, {Deafen, 9}, {Send, 10}, {Noop, 8}, {Close, 1},
    /* 9 Deafening */
    {Noop, 9}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Select, 8}, {Fail, 1},
    {Fail, 1}, {Fail, 1}, {Select, 4},
    /* 10 ListeningSending */
    {Noop, 10}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Fail, 1}, {Select, 8}, {Fail, 1},
    {Select, 8},
};

const ZQ_Machine_Action _SMS_Actions[] = {
    _SMS_Fail, _SMS_Select, _SMS_Open,   _SMS_Ignore, _SMS_Noop,  _SMS_OpenDelay,
    _SMS_Listen, _SMS_Send, _SMS_Timer, _SMS_Deafen, _SMS_Close,
};

}  // namespace

const ZQ_Machine _SMS_Machine =
    zq_account::machineOf("SMS", _SMS_IndexTable, _SMS_TransitionTable, {Fail, 1}, _SMS_Actions);

// Takes no account, so it can only report the action number and next state, not act on a record.
void _SMS_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_SMS_Machine, state, event, action, nextState);
}

int _SMS_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    return ZQ_Machine_Run(&_SMS_Machine, state, event, eventContext, resultState);
}

// Completions and timers enter the machine here. With a send queued, Work in state 1 runs Select,
// whose SendWanted leads to {Open, 2}; Open answers 0, and OpenComplete later feeds Opened.
void ZQ_SMSEvent_Feed(ZQ_SMSEvent_Account *account, int event)
{
    // Kept so that a nested call does not clear the mark while the outer run goes on.
    const uint8_t outer = account->running;
    // Set before any action runs, because deferred() reads it to requeue a completion that arrives
    // inside a provider call.
    account->running = 1;
    _SMS_Start(account->state, event, account, &account->state);
    account->running = outer;
}
