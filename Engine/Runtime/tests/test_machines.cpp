/* Every protocol machine of the system against the pattern's rules: one row
 * per machine; each module that brings a machine adds its row here. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "email_imap.h"
#include "email_nntp.h"
#include "email_pop3.h"
#include "email_rss.h"
#include "modem_internal.h"
#include "smtp_conn.h"
#include "msn_internal.h"
#include "smsevent_internal.h"
#include "toc_internal.h"
#include "yahoo_internal.h"
#include "zq_machine.h"
#include "zq_status.h"

namespace {

// Expected shape of one machine. The numbers are kept by hand, apart from the machine's own
// tables, so a changed table fails the test until its row here is changed too.
struct MachineCase {
    // A pointer, so the case refers to the machine the module itself uses, not to a copy.
    const ZQ_Machine *machine;
    // States are numbered 1 to N; N + 1 is therefore the first unknown state that the recovery
    // test tries.
    int states;  /* N */
    int rows;    /* transition rows */
    // Action numbers run from 1 to K, and 1 is the recovery action. The actions listed in
    // kRowTables stay within K, for example up to 10 for the modem.
    int actions; /* K */
    // The highest event that any state of the machine has a row range for. A single state may stop
    // earlier, so this is a maximum over the states.
    int lastEvent;
};

// Read a row as states, transition rows, actions and last event: the Yahoo machine has 3 states,
// 13 rows, 4 actions, and no state with a range beyond event 6. The columns are plain integers, so
// two swapped numbers still compile and show up only as a failing test.
const MachineCase kMachines[] = {
    {&_Modem_Machine, 8, 55, 10, 11},
    {&_TOC_Machine, 12, 71, 14, 9},
    {&_Yahoo_Machine, 3, 13, 4, 6},
    {&_MSN_Machine, 15, 66, 13, 8},
    {&_MSN_SB_Machine, 10, 30, 9, 6},
    {&_POP3_Machine, 22, 56, 19, 8},
    {&_IMAP_Machine, 23, 62, 20, 9},
    {&_NNTP_Machine, 21, 67, 18, 9},
    {&_RSS_Machine, 10, 47, 13, 8},
    {&_ZQ_SMTP_Conn_Machine, 26, 65, 21, 11},
    {&_SMS_Machine, 10, 85, 11, 12},
};

// Both tests of this suite run once for each entry of kMachines, so 11 machines give 22 tests.
class Machines : public ::testing::TestWithParam<MachineCase> {};

// First lets ZQ_Machine_Check judge the tables by the pattern's general rules, then compares this
// machine's own counts. The second part catches a row added or lost in a way that still leaves the
// tables well formed.
TEST_P(Machines, TablesKeepThePattern)
{
    const MachineCase &c = GetParam();
    const ZQ_Machine &m = *c.machine;
    // Receives the explanation from ZQ_Machine_Check, which is printed if the check fails.
    char why[160];
    // EXPECT rather than ASSERT, so the counts below are compared even after a failed check and
    // one run shows all the differences.
    EXPECT_EQ(ZQ_Machine_Check(&m, why, sizeof why), ZQ_RSNoError) << why;
    EXPECT_EQ(m.states, c.states);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.actionCount, c.actions);
    // Nothing in the machine is read as its last event; the value is derived from the upper bounds
    // of the index rows.
    int highest = 0;
    // States count from 1 but the index table from 0. For the modem's 8 states the loop reads
    // entries 0 to 7 and must find 11 as the largest upper bound.
    for (int s = 1; s <= m.states; s++)
        highest = std::max(highest, m.indexTable[s - 1].upper);
    EXPECT_EQ(highest, c.lastEvent);
}

// Probes just outside what the tables cover and expects action 1 with next state 1 each time.
// Pairs inside a state's range are left out, because there the answer depends on the machine; the
// row tests further down cover a choice of them.
TEST_P(Machines, UnknownStatesAndEventsRecoverToIdle)
{
    const ZQ_Machine &m = *GetParam().machine;
    auto expectRecovery = [&](int state, int event) {
        // Both start at 0, a value no expectation accepts, so a lookup that leaves them unwritten
        // fails instead of passing by chance.
        int action = 0, next = 0;
        ZQ_Machine_Lookup(&m, state, event, &action, &next);
        // The message names the machine, state and event, since one test makes many such calls and
        // the line number alone would not tell them apart.
        EXPECT_EQ(action, 1) << m.name << " " << state << "/" << event;
        EXPECT_EQ(next, 1) << m.name << " " << state << "/" << event;
    };
    // One past the last state, with an event that is ordinary elsewhere, so it is the state that
    // causes the recovery. For the Yahoo machine with 3 states this asks for state 4.
    expectRecovery(m.states + 1, 1);
    // A negative state must be caught before it is used as a table index, where it would read in
    // front of the table.
    expectRecovery(-1, 1);
    for (int s = 1; s <= m.states; s++) {
        const ZQ_Machine_IndexRow &ix = m.indexTable[s - 1];
        // An index of -1 marks a state without any rows. In the MSN switchboard the state reached
        // by a send while connecting is such a state.
        if (ix.index == -1) {
            // Without rows every event has to recover, including the one past the last. For the
            // switchboard, whose last event is 6, that means events 1 to 7.
            for (int e = 1; e <= GetParam().lastEvent + 1; e++)
                expectRecovery(s, e);
            // The bound checks below make sense only for a state that has a row range.
            continue;
        }
        // The event just below the range; for a state whose range starts at 1 this is event 0.
        expectRecovery(s, ix.lower - 1);
        // The event just above the range. If the lookup ignored the upper bound, it would land in
        // rows that belong to something else.
        expectRecovery(s, ix.upper + 1);
    }
}

// Names each test after its machine, so that a failure can be seen and filtered by name.
// googletest requires these names to be unique and made of letters, digits and underscores, which
// binds the name field of every machine listed above.
INSTANTIATE_TEST_SUITE_P(All, Machines, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<MachineCase> &i) {
                             return std::string(i.param.machine->name);
                         });

// One expected answer: in this state, this event runs this action and leads to this next state.
struct RowCase {
    // All four are plain integers, filled from different enumerations and literal numbers, so the
    // compiler does not notice values given in the wrong order.
    int state, event, action, next;
};

using Lookup = void (*)(int, int, int *, int *);

/* One row as the machine's lookup answers it. */
void expectRow(Lookup lookup, const RowCase &r)
{
    // Start at 0, which no listed row expects for the action, so an answer that was not written is
    // noticed.
    int action = 0, next = 0;
    lookup(r.state, r.event, &action, &next);
    // Action and next state are compared separately, and the state/event pair is printed, because
    // the rows share this one place in the code.
    EXPECT_EQ(action, r.action) << r.state << "/" << r.event;
    EXPECT_EQ(next, r.next) << r.state << "/" << r.event;
}

/* Each row as the machine's lookup answers it. */
void expectRows(Lookup lookup, const std::vector<RowCase> &rows)
{
    // A wrong row does not stop the loop; the remaining rows are still looked up and reported.
    for (const auto &r : rows)
        expectRow(lookup, r);
}

/* States one past the last of their machines (23 and 21 states). */
const int kImapPastLastState = 24;
// Must follow the NNTP machine's state count in kMachines, 21 + 1. If a state were added and this
// stayed at 22, the row using it would ask about a real state instead of an unknown one.
const int kNntpPastLastState = 22;

/* A machine's lookup and the rows of it that a session's course depends on. */
struct RowTable {
    // Becomes the last part of the test's name, so it has to be unique and free of spaces and
    // punctuation, as in "MSNSwitchboard".
    const char *name;
    // The module's own lookup function, not ZQ_Machine_Lookup with a machine, so these rows also
    // cover the way the module reaches its tables.
    Lookup lookup;
    std::vector<RowCase> rows;
};

// Read {ModemStateClosed, ModemEventListen, 4, ModemStateOpening} as: a listen in the closed state
// runs action 4 and moves to opening. The rows are separate lookups and not a played session, so
// their order has no effect and no action is carried out. They are a selection: the modem has 17
// rows here against 55 in its machine. Action 1 does not imply one fixed target, since the modem
// goes to failed after an error in ready but to closed after one in opening. The SMS machine is
// absent because its own test covers every pair.
const RowTable kRowTables[] = {
    /* Rows of the modem machine that its life depends on. */
    {"Modem", _Modem_StateMachine, {
        {ModemStateUnregistered, ModemEventRegister, 3, ModemStateClosed},
        {ModemStateClosed, ModemEventListen, 4, ModemStateOpening},
        {ModemStateOpening, ModemEventOpened, 5, ModemStateInitializing},
        {ModemStateOpening, ModemEventError, 1, ModemStateClosed},
        {ModemStateInitializing, ModemEventError, 9, ModemStateFailed},
        {ModemStateInitializing, ModemEventInitialized, 3, ModemStateReady},
        {ModemStateReady, ModemEventListen, 6, ModemStateListening},
        {ModemStateListening, ModemEventGrab, 7, ModemStateGrabbed},
        {ModemStateGrabbed, ModemEventDeregister, 8, ModemStateUnregistered},
        {ModemStateGrabbed, ModemEventRelease, 3, ModemStateReady},
        {ModemStateGrabbed, ModemEventClose, 3, ModemStateClosed},
        {ModemStateFailed, ModemEventListen, 2, ModemStateFailed},
        {ModemStateFailed, ModemEventGrab, 2, ModemStateFailed},
        {ModemStateFailed, ModemEventDeregister, 1, ModemStateUnregistered},
        {ModemStateFailed, ModemEventRetry, 3, ModemStateClosed},
        {ModemStateReady, ModemEventError, 1, ModemStateFailed},
        {ModemStateGrabbed, ModemEventReopen, 10, ModemStateFailed},
    }},
    /* Rows of the TOC session: the sign-on road, a send before the session is
     * online (waits), and how an online session ends. */
    {"TOC", _TOC_StateMachine, {
        {TOCStateIdle, TOCEventStart, 2, TOCStateLookingUp},
        {TOCStateIdle, TOCEventSend, 3, TOCStateIdle},
        {TOCStateLookingUp, TOCEventDone, 4, TOCStateConnecting},
        {TOCStateConnecting, TOCEventDone, 5, TOCStateSendingFlapon},
        {TOCStateSendingFlapon, TOCEventDone, 6, TOCStateAwaitFlapon},
        {TOCStateAwaitFlapon, TOCEventDone, 8, TOCStateSendingSignonFrame},
        {TOCStateSendingSignonFrame, TOCEventDone, 9, TOCStateSendingSignon},
        {TOCStateSendingSignon, TOCEventDone, 6, TOCStateAwaitSignOn},
        {TOCStateAwaitSignOn, TOCEventSend, 3, TOCStateAwaitSignOn},
        {TOCStateAwaitSignOn, TOCEventFailed, 1, TOCStateIdle},
        {TOCStateAwaitSignOn, TOCEventDone, 10, TOCStateSendingBuddies},
        {TOCStateSendingBuddies, TOCEventDone, 11, TOCStateSendingInitDone},
        {TOCStateSendingInitDone, TOCEventDone, 12, TOCStateSendingCaps},
        {TOCStateSendingCaps, TOCEventDone, 6, TOCStateOnline},
        {TOCStateSendingCaps, TOCEventDisconnected, 1, TOCStateIdle},
        {TOCStateOnline, TOCEventSend, 14, TOCStateOnline},
        {TOCStateOnline, TOCEventStop, 1, TOCStateIdle},
        {TOCStateOnline, TOCEventDisconnected, 7, TOCStateIdle},
        {TOCStateOnline, TOCEventPause, 13, TOCStateAwaitFlapon},
        {TOCStateOnline, TOCEventKeepAliveMissed, 1, TOCStateIdle},
    }},
    /* The Yahoo stub connects and drops the connection at once: a completed
     * connect lies outside the connecting state's events and aborts. */
    {"Yahoo", _Yahoo_StateMachine, {
        {YahooStateIdle, YahooEventStart, 2, YahooStateLookup},
        {YahooStateIdle, YahooEventStop, 3, YahooStateIdle},
        {YahooStateLookup, YahooEventOk, 4, YahooStateConnect},
        {YahooStateLookup, YahooEventStop, 1, YahooStateIdle},
        {YahooStateConnect, YahooEventSend, 3, YahooStateConnect},
        {YahooStateConnect, YahooEventOk, 1, YahooStateIdle},
        {YahooStateConnect, YahooEventFail, 1, YahooStateIdle},
    }},
    /* The MSN sessions: a transfer during sign-on connects again, a stop while
     * online resets; a switchboard's send while connecting has no rows and
     * closes it. */
    {"MSN", _MSN_StateMachine, {
        {MsnStateIdle, MsnEventStart, 2, MsnStateLookup},
        {MsnStateReadUSRI, MsnEventTransfer, 4, MsnStateConnect},
        {MsnStateReadUSRI, MsnEventChallenge, 9, MsnStateWriteUSRS},
        {MsnStateReadUSRI, MsnEventOk, 1, MsnStateIdle},
        {MsnStateReadCHG, MsnEventOk, 11, MsnStateOnline},
        {MsnStateReadINF, MsnEventStop, 1, MsnStateIdle},
        {MsnStateOnline, MsnEventStop, 13, MsnStateIdle},
        {MsnStateOnline, MsnEventSend, 12, MsnStateOnline},
        {MsnStateOnline, MsnEventTransfer, 4, MsnStateConnect},
        {MsnStateOnline, MsnEventChallenge, 1, MsnStateIdle},
    }},
    {"MSNSwitchboard", _MSN_SB_StateMachine, {
        {MsnSbStateIdle, MsnSbEventCall, 2, MsnSbStateConnectCall},
        {MsnSbStateIdle, MsnSbEventAnswer, 2, MsnSbStateConnectAnswer},
        {MsnSbStateIdle, MsnSbEventClose, 3, MsnSbStateIdle},
        {MsnSbStateConnectCall, MsnSbEventSend, 3, MsnSbStateSendWhileConnect},
        {MsnSbStateSendWhileConnect, MsnSbEventOk, 1, MsnSbStateIdle},
        {MsnSbStateCall, MsnSbEventOk, 7, MsnSbStateOpen},
        {MsnSbStateOpen, MsnSbEventSend, 9, MsnSbStateOpen},
        {MsnSbStateAnswer, MsnSbEventOk, 7, MsnSbStateOpen},
    }},
    /* Rows of the POP3 machine that a session's course depends on. */
    {"POP3", _POP3_StateMachine, {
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
    }},
    /* Rows of the IMAP machine that a session's course depends on. */
    {"IMAP", _IMAP_StateMachine, {
        {ImapStateIdle, ImapEventStart, 2, ImapStateResolving},
        {ImapStateIdle, ImapEventStop, 3, ImapStateIdle},
        {ImapStateConnecting, ImapEventOk, 6, ImapStateGreeting},
        {ImapStateGreeting, ImapEventOk, 7, ImapStateLoginSending},
        {ImapStateLoginReply, ImapEventOk, 9, ImapStateSelectSending},
        {ImapStateSelectReply, ImapEventNoWork, 11, ImapStateLogoutSending},
        {ImapStateSelectReply, ImapEventStop, 1, ImapStateIdle},
        {ImapStateSelectReply, ImapEventOk, 10, ImapStateSearchSending},
        {ImapStateSearchReply, ImapEventNoWork, 11, ImapStateLogoutSending},
        {ImapStateSearchReply, ImapEventOk, 12, ImapStateIdsSending},
        {ImapStateIdsReply, ImapEventOk, 13, ImapStateChoosing},
        {ImapStateIdsReply, ImapEventMoreIds, 12, ImapStateIdsSending},
        {ImapStateChoosing, ImapEventNoWork, 17, ImapStateCloseSending},
        {ImapStateChoosing, ImapEventFailed, 1, ImapStateIdle},
        {ImapStateChoosing, ImapEventMoreIds, 1, ImapStateIdle},
        {ImapStateChoosing, ImapEventFetchHeader, 14, ImapStateHeaderSending},
        {ImapStateChoosing, ImapEventFetchMessage, 15, ImapStateMessageSending},
        {ImapStateChoosing, ImapEventDelete, 16, ImapStateDeleteSending},
        {ImapStateHeaderSending, ImapEventOk, 18, ImapStateHeaderReading},
        {ImapStateMessageReading, ImapEventOk, 19, ImapStateChoosing},
        {ImapStateMessageReading, ImapEventFailed, 5, ImapStateIdle},
        {ImapStateMessageReading, ImapEventStop, 1, ImapStateIdle},
        {ImapStateDeleteSending, ImapEventOk, 8, ImapStateDeleteReply},
        {ImapStateCloseReply, ImapEventOk, 11, ImapStateLogoutSending},
        {ImapStateLogoutReply, ImapEventOk, 20, ImapStateIdle},
        {kImapPastLastState, ImapEventOk, 1, ImapStateIdle},
    }},
    /* Rows of the NNTP machine that a run's course depends on: the greeting
     * leads to MODE READER, and AUTHINFO (user, then password) on to GROUP. */
    {"NNTP", _NNTP_StateMachine, {
        {NntpStateIdle, NntpEventStart, 2, NntpStateResolving},
        {NntpStateIdle, NntpEventStop, 3, NntpStateIdle},
        {NntpStateConnecting, NntpEventOk, 6, NntpStateGreeting},
        {NntpStateGreeting, NntpEventOk, 16, NntpStateModeSending},
        {NntpStateModeSending, NntpEventOk, 6, NntpStateModeReply},
        {NntpStateModeReply, NntpEventOk, 7, NntpStateGroupSending},
        {NntpStateModeReply, NntpEventAuthenticate, 17, NntpStateUserSending},
        {NntpStateModeReply, NntpEventStop, 1, NntpStateIdle},
        {NntpStateUserReply, NntpEventOk, 7, NntpStateGroupSending},
        {NntpStateUserReply, NntpEventAuthenticate, 18, NntpStatePassSending},
        {NntpStateUserReply, NntpEventFailed, 5, NntpStateIdle},
        {NntpStatePassSending, NntpEventOk, 6, NntpStatePassReply},
        {NntpStatePassReply, NntpEventOk, 7, NntpStateGroupSending},
        {NntpStatePassReply, NntpEventAuthenticate, 1, NntpStateIdle},
        {NntpStateGroupReply, NntpEventNoWork, 9, NntpStateQuitSending},
        {NntpStateGroupReply, NntpEventStop, 1, NntpStateIdle},
        {NntpStateGroupReply, NntpEventOk, 8, NntpStateXhdrSending},
        {NntpStateXhdrReply, NntpEventOk, 11, NntpStateChoosing},
        {NntpStateChoosing, NntpEventFailed, 1, NntpStateIdle},
        {NntpStateChoosing, NntpEventFetchHead, 12, NntpStateHeadSending},
        {NntpStateChoosing, NntpEventFetchArticle, 13, NntpStateArticleSending},
        {NntpStateHeadReading, NntpEventNext, 12, NntpStateHeadSending},
        {NntpStateHeadReading, NntpEventOk, 9, NntpStateQuitSending},
        {NntpStateArticleReading, NntpEventNext, 13, NntpStateArticleSending},
        {NntpStateArticleReading, NntpEventFetchHead, 1, NntpStateIdle},
        {NntpStateArticleReading, NntpEventStop, 1, NntpStateIdle},
        {NntpStateQuitReply, NntpEventOk, 15, NntpStateIdle},
        {kNntpPastLastState, NntpEventOk, 1, NntpStateIdle},
    }},
    /* Rows of the feed machine that a run's course depends on: the normal run,
     * a redirection, a further one, one more than the limit (its lookup answers
     * with the redirect event), and the failure and stop ends. */
    {"RSS", _RSS_StateMachine, {
        {RssStateIdle, RssEventStart, 2, RssStateLookup},
        {RssStateIdle, RssEventStop, 3, RssStateIdle},
        {RssStateIdle, RssEventOk, 1, RssStateIdle},
        {RssStateLookup, RssEventOk, 4, RssStateOpen},
        {RssStateLookup, RssEventFail, 5, RssStateIdle},
        {RssStateOpen, RssEventOk, 6, RssStateRead},
        {RssStateOpen, RssEventRedirect, 7, RssStateLookupRedir},
        {RssStateOpen, RssEventStop, 1, RssStateIdle},
        {RssStateRead, RssEventOk, 9, RssStateSelect},
        {RssStateRead, RssEventFail, 5, RssStateIdle},
        {RssStateLookupRedir, RssEventOk, 4, RssStateOpenRedir},
        {RssStateOpenRedir, RssEventOk, 6, RssStateRead},
        {RssStateOpenRedir, RssEventRedirect, 7, RssStateLookupRedir},
        {RssStateLookupRedir, RssEventRedirect, 8, RssStateIdle},
        {RssStateSelect, RssEventDone, 11, RssStateIdle},
        {RssStateSelect, RssEventFail, 1, RssStateIdle},
        {RssStateSelect, RssEventRetrieve, 10, RssStateLookupArticle},
        {RssStateReadArticle, RssEventNextArticle, 12, RssStateOpenArticle},
        {RssStateReadArticle, RssEventOk, 11, RssStateIdle},
    }},
    /* Rows of the SMTP connection: the road to Ready with and without
     * authentication, the parts, the hold and its reuse, the idle end. */
    {"SMTP", _ZQ_SMTP_Conn_StateMachine, {
        {SmtpStateClosed, SmtpEventStart, 2, SmtpStateLookingUp},
        {SmtpStateLookingUp, SmtpEventDone, 3, SmtpStateConnecting},
        {SmtpStateLookingUp, SmtpEventFailed, 4, SmtpStateClosed},
        {SmtpStateConnecting, SmtpEventDone, 5, SmtpStateAwaitGreeting},
        {SmtpStateAwaitGreeting, SmtpEventDone, 6, SmtpStateSendingEhlo},
        {SmtpStateAwaitEhloReply, SmtpEventDone, 7, SmtpStateSendingMail},
        {SmtpStateAwaitEhloReply, SmtpEventAuthenticate, 8, SmtpStateSendingAuth},
        {SmtpStateAwaitAuthReply, SmtpEventDone, 9, SmtpStateSendingUser},
        {SmtpStateAwaitAuthReply, SmtpEventAuthenticate, 7, SmtpStateSendingMail},
        {SmtpStateAwaitUserReply, SmtpEventDone, 10, SmtpStateSendingPassword},
        {SmtpStateAwaitPasswordReply, SmtpEventDone, 7, SmtpStateSendingMail},
        {SmtpStateSendingMail, SmtpEventDone, 5, SmtpStateAwaitMailReply},
        {SmtpStateAwaitMailReply, SmtpEventDone, 11, SmtpStateSendingRcpt},
        {SmtpStateAwaitRcptReply, SmtpEventDone, 12, SmtpStateSendingData},
        {SmtpStateAwaitDataReply, SmtpEventDone, 13, SmtpStateSendingHeaders},
        {SmtpStateSendingHeaders, SmtpEventDone, 14, SmtpStateReady},
        {SmtpStateReady, SmtpEventText, 15, SmtpStateSendingPart},
        {SmtpStateReady, SmtpEventData, 16, SmtpStateSendingPart},
        {SmtpStateReady, SmtpEventFile, 17, SmtpStateSendingPart},
        {SmtpStateReady, SmtpEventFinish, 18, SmtpStateSendingFinish},
        {SmtpStateReady, SmtpEventAbort, 4, SmtpStateClosed},
        {SmtpStateReady, SmtpEventDone, 1, SmtpStateClosed},
        {SmtpStateSendingPart, SmtpEventDone, 14, SmtpStateReady},
        {SmtpStateSendingPart, SmtpEventText, 1, SmtpStateClosed},
        {SmtpStateAwaitFinishReply, SmtpEventDone, 19, SmtpStateHeld},
        {SmtpStateHeld, SmtpEventStart, 7, SmtpStateSendingMail},
        {SmtpStateHeld, SmtpEventText, 1, SmtpStateClosed},
        {SmtpStateHeld, SmtpEventFailed, 1, SmtpStateClosed},
        {SmtpStateHeld, SmtpEventIdleTimeout, 20, SmtpStateSendingQuit},
        {SmtpStateHeld, SmtpEventClose, 21, SmtpStateClosed},
        {SmtpStateAwaitQuitReply, SmtpEventDone, 21, SmtpStateClosed},
        {SmtpStateAwaitQuitReply, SmtpEventFailed, 4, SmtpStateClosed},
        {SmtpStateAwaitGreeting, SmtpEventAbort, 1, SmtpStateClosed},
    }},
};

// Takes a whole RowTable as its parameter, so each machine is one test, however many rows it
// lists.
class MachineRows : public ::testing::TestWithParam<RowTable> {};

TEST_P(MachineRows, AnswerAsListed)
{
    // The lookups change no session, so a table can be checked without starting the engine or a
    // connection.
    expectRows(GetParam().lookup, GetParam().rows);
}

// A table added to kRowTables is picked up here without further changes.
INSTANTIATE_TEST_SUITE_P(All, MachineRows, ::testing::ValuesIn(kRowTables),
                         [](const ::testing::TestParamInfo<RowTable> &i) {
                             return std::string(i.param.name);
                         });

/* The SMS account machine, every state against every event 0..13: the rows
 * that act are listed (actions 1 Fail, 2 Select, 3 Open, 4 Ignore, 5 Noop,
 * 6 OpenDelay, 7 Listen, 8 Send, 9 Timer, 10 Deafen, 11 Close); every other
 * pair, in range or not, fails to Closed. In SendDelay a failure runs Fail
 * (it closes the channel that was opened). */
TEST(SmsMachine, EveryStateAgainstEveryEvent)
{
    // Holds the pairs with an action other than 1. A row with action 1 must not be added: it would
    // be counted as failing below and upset the total.
    const std::vector<RowCase> acting = {
        {SMSStateClosed, SMSEventWork, 2, SMSStateClosed},
        {SMSStateClosed, SMSEventListenWanted, 3, SMSStateOpening},
        {SMSStateClosed, SMSEventDeafenWanted, 4, SMSStateClosed},
        {SMSStateClosed, SMSEventSendWanted, 3, SMSStateOpening},
        {SMSStateClosed, SMSEventNothingQueued, 5, SMSStateClosed},
        {SMSStateClosed, SMSEventClose, 5, SMSStateClosed},
        {SMSStateOpening, SMSEventWork, 5, SMSStateOpening},
        {SMSStateOpening, SMSEventOpened, 6, SMSStateSendDelay},
        {SMSStateSendDelay, SMSEventWork, 5, SMSStateSendDelay},
        {SMSStateSendDelay, SMSEventTimeUp, 2, SMSStateSelecting},
        {SMSStateSelecting, SMSEventListenWanted, 7, SMSStateListenStarting},
        {SMSStateSelecting, SMSEventDeafenWanted, 4, SMSStateSelecting},
        {SMSStateSelecting, SMSEventSendWanted, 8, SMSStateSending},
        {SMSStateSelecting, SMSEventNothingQueued, 9, SMSStateCloseDelay},
        {SMSStateListenStarting, SMSEventWork, 5, SMSStateListenStarting},
        {SMSStateListenStarting, SMSEventFailed, 2, SMSStateSelecting},
        {SMSStateListenStarting, SMSEventListeningStarted, 2, SMSStateListening},
        {SMSStateSending, SMSEventWork, 5, SMSStateSending},
        {SMSStateSending, SMSEventFailed, 2, SMSStateSelecting},
        {SMSStateSending, SMSEventSent, 2, SMSStateSelecting},
        {SMSStateCloseDelay, SMSEventWork, 2, SMSStateSelecting},
        {SMSStateCloseDelay, SMSEventClose, 11, SMSStateClosed},
        {SMSStateCloseDelay, SMSEventTimeUp, 11, SMSStateClosed},
        {SMSStateListening, SMSEventWork, 2, SMSStateListening},
        {SMSStateListening, SMSEventListenWanted, 4, SMSStateListening},
        {SMSStateListening, SMSEventDeafenWanted, 10, SMSStateDeafening},
        {SMSStateListening, SMSEventSendWanted, 8, SMSStateListeningSending},
        {SMSStateListening, SMSEventNothingQueued, 5, SMSStateListening},
        {SMSStateListening, SMSEventClose, 11, SMSStateClosed},
        {SMSStateDeafening, SMSEventWork, 5, SMSStateDeafening},
        {SMSStateDeafening, SMSEventFailed, 2, SMSStateListening},
        {SMSStateDeafening, SMSEventListeningStopped, 2, SMSStateSelecting},
        {SMSStateListeningSending, SMSEventWork, 5, SMSStateListeningSending},
        {SMSStateListeningSending, SMSEventFailed, 2, SMSStateListening},
        {SMSStateListeningSending, SMSEventSent, 2, SMSStateListening},
    };
    // Counts the pairs expected to fail, as a check on the list above rather than on the machine.
    int failing = 0;
    // Runs from 0 to one past the last state, and likewise for events, so both unknown ends are
    // included: states 0 to 11 and events 0 to 13. The bounds name the last state and the last
    // event, so a value added after either of them has to be put in here.
    for (int state = 0; state <= SMSStateListeningSending + 1; state++)
        for (int event = 0; event <= SMSEventListeningStopped + 1; event++) {
            // Every pair is first taken to fail to Closed; a matching row then replaces this. A
            // pair forgotten in the list is therefore tested as failing and shows up as a
            // mismatch, not as a gap.
            RowCase want = {state, event, 1, SMSStateClosed};
            // The search does not stop at a match, so of two rows for the same pair the later one
            // would be used.
            for (const RowCase &r : acting)
                if (r.state == state && r.event == event)
                    want = r;
            // Adds 1 for a failing pair and 0 otherwise, since the comparison converts to an
            // integer.
            failing += want.action == 1;
            expectRow(_SMS_StateMachine, want);
        }
    /* 12 x 14 pairs, 35 of them acting. */
    EXPECT_EQ(failing, 12 * 14 - 35);
}

}  // namespace
