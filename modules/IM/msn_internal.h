/* The MSN client: the notification-server session of an account and its
 * switchboard sessions (msn_acts.cpp, msn_sb_acts.cpp). */
#ifndef MSN_INTERNAL_H
#define MSN_INTERNAL_H

#include "im_internal.h"

/* Shared declarations of the two MSN state machines: their states and events, the switchboard
   session record and the actions. An account owns a list of sessions, and each session has its own
   socket, buffers, state and message queue. Asynchronous completions refer to a session by a tag
   made from its handle and feed events back into its machine. */
#define ZQ_IM_MSN_PORT 1863

/* The values are positions in the index table of msn_am.cpp, so a state can't be inserted here
   alone. */
enum {
    MsnStateIdle = 1, MsnStateLookup, MsnStateConnect, MsnStateWriteVER, MsnStateReadVER, MsnStateWriteINF,
    MsnStateReadINF, MsnStateWriteUSRI, MsnStateReadUSRI, MsnStateWriteUSRS, MsnStateReadUSRS, MsnStateReadExtra,
    MsnStateWriteCHG, MsnStateReadCHG, MsnStateOnline,
};
/* Fail is 5 and Ok is 6 here, the reverse of the switchboard events; the two sets must not be
   mixed. */
enum {
    MsnEventStart = 1, MsnEventStop, MsnEventSend, MsnEventAbort, MsnEventFail, MsnEventOk, MsnEventTransfer,
    MsnEventChallenge,
};
enum {
    MsnSbStateIdle = 1, MsnSbStateConnectCall, MsnSbStateConnectAnswer, MsnSbStateWriteUSR,
    MsnSbStateSendWhileConnect, MsnSbStateReadUSR, MsnSbStateSendWhileSignIn, MsnSbStateCall, MsnSbStateOpen,
    MsnSbStateAnswer,
};
/* An action returns one of these to go on at once, or 0 to wait. */
enum { MsnSbEventCall = 1, MsnSbEventAnswer, MsnSbEventSend, MsnSbEventClose, MsnSbEventOk, MsnSbEventFail };

struct ZQ_IM_MSNSession;
/* Judges one reply line, which is not zero-terminated, and returns the event to feed. */
typedef int (*ZQ_IM_MSNParseFunc)(void *context, const char *line, uint32_t length);

/* One switchboard session ("IM Session"). */
typedef struct ZQ_IM_MSNSession {
    /* Source of the session's tag, so it stays fixed for the record's life. */
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_IM_Account *account;
    char alias[64];
    /* Set when IRO or JOI names the expected user; until then messages stay queued. */
    uint8_t aliasOk;
    /* The message being written stays at the head until its write completes. */
    ZQ_ListTag messageList;
    /* Raised before each numbered command, so it holds the number of the last one. */
    uint32_t tid;
    char cki[32];
    char session[16];
    ZQ_IP_Address sb;
    /* {0, 0} means no socket, and completions then ignore the session. */
    ZQ_Res_Handle socket;
    /* 0 lies outside the machine's states and marks a released record. */
    int32_t state;
    /* Used for one reply and then cleared; NULL accepts a reply that is no error. */
    ZQ_IM_MSNParseFunc readParse;
    ZQ_IM_Buffers io;
} ZQ_IM_MSNSession;

int _MSN_Abort(void *), _MSN_Lookup(void *), _MSN_Noop(void *), _MSN_Connect(void *), _MSN_WriteVER(void *),
    _MSN_ReadOne(void *), _MSN_WriteINF(void *), _MSN_WriteUSRI(void *), _MSN_WriteUSRS(void *),
    _MSN_WriteCHG(void *), _MSN_ReadCommand(void *), _MSN_SendMessage(void *), _MSN_Reset(void *);
int _MSN_SB_Close(void *), _MSN_SB_Connect(void *), _MSN_SB_Noop(void *), _MSN_SB_WriteUSR(void *),
    _MSN_SB_ReadOne(void *), _MSN_SB_WriteCAL(void *), _MSN_SB_ReadCommand(void *), _MSN_SB_WriteANS(void *),
    _MSN_SB_SendMessage(void *);

extern const ZQ_Machine _MSN_Machine;
extern const ZQ_Machine _MSN_SB_Machine;
void _MSN_StateMachine(int state, int event, int *action, int *nextState);
void _MSN_SB_StateMachine(int state, int event, int *action, int *nextState);
int _MSN_SB_Start(int state, int event, void *eventContext, int32_t *resultState);

void ZQ_IM_MSNFeed(ZQ_IM_Account *account, int event);
void ZQ_IM_MSNSessionFeed(ZQ_IM_MSNSession *session, int event);
/* A new session of the account (state 1, empty queue), last in its list. */
ZQ_RS ZQ_IM_MSNSessionCreate(ZQ_IM_Account *account, const char *alias, ZQ_IM_MSNSession **session);
/* Drives every session of the account with the close event. */
void ZQ_IM_MSN_SessionsClose(ZQ_IM_Account *account);
/* The session's record behind its tag; NULL once it is gone. */
void *ZQ_IM_MSNSessionTag(const ZQ_IM_MSNSession *session);
/* Completions carry the tag, not a pointer, so a late one gets NULL instead of a dead record. */
ZQ_IM_MSNSession *ZQ_IM_MSNSessionOfTag(void *tag);
ZQ_RS ZQ_IM_MSN_NSCommandProcess(ZQ_IM_Account *account, const char *command, uint32_t length);

#endif
