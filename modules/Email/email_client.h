/* The steps the line-based mail clients (POP3, IMAP, NNTP) share, over one
 * descriptor per protocol: finding and connecting to the server, sending a
 * command line, the event of the next piece of work, and the end of a run.
 * Each step is a template over the protocol's descriptor, instantiated by
 * the protocol's actions: its completions drive that protocol's machine,
 * and its traces are points of that protocol's trace module. */
#ifndef EMAIL_CLIENT_H
#define EMAIL_CLIENT_H

#include <stdint.h>

#include <string>

#include "email_internal.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_status.h"
#include "zq_trace.h"

typedef struct ZQ_Email_Client {
    const char *trace; /* trace module */
    const char *alert; /* incident module */
    /* Incidents: the run aborted by an unexpected event, an error reply,
     * a reply not understood (or a failed read), the server not found, not
     * reached, and the run's good end with its counts. */
    uint32_t sessionAborted;
    uint32_t errorResponse;
    uint32_t protocolException;
    uint32_t lookupFailed;
    uint32_t connectFailed;
    uint32_t sessionOk;
    /* Default ports, plain and with SECURE. */
    uint16_t plainPort;
    uint16_t securePort;
    /* The receive time-out in seconds (from the configuration). */
    const int32_t *recvTimeout;
    /* Longest reply line: the connect opens the run's line reader with it;
     * 0: the protocol reads its replies itself. */
    uint32_t lineMax;
    /* A lookup that fails in its completion raises lookupFailed; else it
     * is only traced. */
    bool lookupIncident;
    /* A failed send completion and a connect that cannot start are
     * traced. */
    bool traceFailures;
    /* The protocolException incident names the user before the failure. */
    bool protocolUser;
    /* The machine driven by the completions, and its events. */
    ZQ_Email_MachineStart machine;
    int eventOk;
    int eventFailed;
    int eventNoWork;
    int eventFetchHeader;
    int eventFetchMessage;
    int eventDelete;
} ZQ_Email_Client;

/* The account a machine action or a completion is given as its tag. */
inline ZQ_Email_Account *ZQ_Email_AccountOf(void *tag)
{
    return static_cast<ZQ_Email_Account *>(tag);
}

/* Feeds the event to the account's machine. */
template <const ZQ_Email_Client &C>
void ZQ_Email_ClientDrive(ZQ_Email_Account *a, int event)
{
    C.machine(a->state, event, a, &a->state);
}

/* The descriptors (zq_email_<protocol>_acts.cpp). */
extern const ZQ_Email_Client ZQ_Email_POP3Client;
extern const ZQ_Email_Client ZQ_Email_IMAPClient;
extern const ZQ_Email_Client ZQ_Email_NNTPClient;

namespace email_client {

template <const ZQ_Email_Client &C>
void drive(ZQ_Email_Account *a, bool ok)
{
    ZQ_Email_ClientDrive<C>(a, ok ? C.eventOk : C.eventFailed);
}

template <const ZQ_Email_Client &C>
void lookupComplete(void *tag, ZQ_RS rs)
{
    ZQ_Email_Account *a = static_cast<ZQ_Email_Account *>(tag);
    if (rs != ZQ_RSNoError && C.lookupIncident)
        ZQ_Email_Incident(a, C.alert, C.lookupFailed, 3, 1, ZQ_Engine_AlertParamString(a->config.server));
    else if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(C.trace, "lookup of %s: %s", a->config.server, ZQ_RS_ToString(rs));
    drive<C>(a, rs == ZQ_RSNoError);
}

template <const ZQ_Email_Client &C>
void connectComplete(void *tag, ZQ_RS rs)
{
    ZQ_Email_Account *a = static_cast<ZQ_Email_Account *>(tag);
    if (rs == ZQ_RSNoError && C.lineMax != 0)
        rs = ZQ_Email_LinesOpen(a, static_cast<uint32_t>(*C.recvTimeout), C.lineMax);
    if (rs != ZQ_RSNoError)
        ZQ_Email_Incident(a, C.alert, C.connectFailed, 3, 3, ZQ_Engine_AlertParamString(a->config.server),
                          ZQ_Engine_AlertParamString(a->ip.ip), ZQ_Engine_AlertParamULong(a->ip.port));
    drive<C>(a, rs == ZQ_RSNoError);
}

template <const ZQ_Email_Client &C>
void writeComplete(void *tag, ZQ_RS rs, uint32_t)
{
    if (rs != ZQ_RSNoError && C.traceFailures)
        ZQ_TRACE_FAIL(C.trace, "send: %s", ZQ_RS_ToString(rs));
    drive<C>(static_cast<ZQ_Email_Account *>(tag), rs == ZQ_RSNoError);
}

}  // namespace email_client

/* The run's start, after the protocol has forgotten what a failed run
 * left: the server's address at once (eventOk), after the lookup's
 * completion (0), or lookupFailed raised (eventFailed). */
template <const ZQ_Email_Client &C>
int ZQ_Email_ClientLookup(ZQ_Email_Account *a)
{
    ZQ_RS rs = ZQ_Email_ServerLookup(a, email_client::lookupComplete<C>);
    if (rs == ZQ_RSNoError)
        return C.eventOk;
    if (rs == ZQ_RSOperationPending)
        return 0;
    ZQ_Email_Incident(a, C.alert, C.lookupFailed, 3, 1, ZQ_Engine_AlertParamString(a->config.server));
    return C.eventFailed;
}

/* Starts the connect to the server (0), or eventFailed. Connected, the
 * line reader is opened (lineMax); a failure raises connectFailed. */
template <const ZQ_Email_Client &C>
int ZQ_Email_ClientConnect(void *tag)
{
    ZQ_Email_Account *a = static_cast<ZQ_Email_Account *>(tag);
    ZQ_RS rs = ZQ_Email_ServerConnect(a, C.plainPort, C.securePort, email_client::connectComplete<C>);
    if (rs != ZQ_RSNoError && C.traceFailures)
        ZQ_TRACE_FAIL(C.trace, "connect: %s", ZQ_RS_ToString(rs));
    return rs == ZQ_RSNoError ? 0 : C.eventFailed;
}

/* Sends line and CR LF; its completion drives eventOk or eventFailed. 0,
 * or eventFailed when the send cannot start. */
template <const ZQ_Email_Client &C>
int ZQ_Email_ClientWrite(ZQ_Email_Account *a, const std::string &line)
{
    a->writeBuff = line + "\r\n";
    ZQ_RS rs = a->tcp->send(&a->socket, static_cast<uint32_t>(a->writeBuff.size()), a->writeBuff.data(),
                            email_client::writeComplete<C>, a);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(C.trace, "send: %s", ZQ_RS_ToString(rs));
        return C.eventFailed;
    }
    return 0;
}

/* The event of the run's next work (ZQ_Email_AccountNextWork). */
template <const ZQ_Email_Client &C>
int ZQ_Email_ClientNextWork(const ZQ_Email_Account *a)
{
    switch (ZQ_Email_AccountNextWork(a)) {
    case ZQ_EMAIL_WORK_HEADER:
        return C.eventFetchHeader;
    case ZQ_EMAIL_WORK_MESSAGE:
        return C.eventFetchMessage;
    case ZQ_EMAIL_WORK_DELETE:
        return C.eventDelete;
    default:
        return C.eventNoWork;
    }
}

/* Raises protocolException for the failure; eventFailed. */
template <const ZQ_Email_Client &C>
int ZQ_Email_ClientProtocolFailure(ZQ_Email_Account *a, ZQ_RS rs)
{
    if (C.protocolUser)
        ZQ_Email_Incident(a, C.alert, C.protocolException, 3, 2, ZQ_Engine_AlertParamString(a->config.user),
                          ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)));
    else
        ZQ_Email_Incident(a, C.alert, C.protocolException, 3, 1, ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)));
    return C.eventFailed;
}

/* Reads the next reply line through the run's line reader into the
 * completion: 0, or the protocol failure's event (the reply's parser
 * dropped). */
template <const ZQ_Email_Client &C>
int ZQ_Email_ClientReadLine(ZQ_Email_Account *a, ZQ_Engine_LineCompletion completion)
{
    ZQ_RS rs = a->lines != nullptr ? ZQ_Engine_LineRead(a->lines, completion, a) : ZQ_RSWrongState;
    if (rs != ZQ_RSNoError) {
        a->readParse = nullptr;
        return ZQ_Email_ClientProtocolFailure<C>(a, rs);
    }
    return 0;
}

/* The reply is whole: its parser (taken) judges it; without one, ok. */
inline int ZQ_Email_ReplyParsed(ZQ_Email_Account *a, int ok)
{
    ZQ_Email_ReplyParser parse = a->readParse;
    a->readParse = nullptr;
    return parse != nullptr ? parse(a) : ok;
}

/* A line of a multi-line reply other than its last ("."), its leading dot
 * of dot-stuffing taken off. */
inline const char *ZQ_Email_Unstuffed(const char *line, uint32_t length)
{
    return length >= 2 && line[0] == '.' ? line + 1 : line;
}

/* After a chunk of a message reply: when more is to come (*rs
 * ZQ_RSIncomplete), the next receive into the completion. true while it
 * runs; else *rs is the outcome (0: the message is whole). */
inline bool ZQ_Email_MessageReceiveOn(ZQ_Email_Account *a, ZQ_RS *rs, uint32_t waitSecs,
                                      ZQ_Engine_IOCompletion completion)
{
    if (*rs != ZQ_RSIncomplete)
        return false;
    *rs = ZQ_Email_MessageReceive(a, waitSecs, completion);
    return *rs == ZQ_RSNoError;
}

/* Machine actions: nothing to do, and the run's end: well (incident sessionOk, the next run after the
 * interval), failed (back-off), or aborted by an unexpected event
 * (incident sessionAborted, then failed). Machine actions: 0. */
inline int ZQ_Email_ClientNoop(void *)
{
    return 0;
}

template <const ZQ_Email_Client &C>
int ZQ_Email_ClientSucceeded(void *tag)
{
    ZQ_Email_RunSucceeded(static_cast<ZQ_Email_Account *>(tag), C.alert, C.sessionOk);
    return 0;
}

inline int ZQ_Email_ClientFailed(void *tag)
{
    ZQ_Email_RunFailed(static_cast<ZQ_Email_Account *>(tag));
    return 0;
}

template <const ZQ_Email_Client &C>
int ZQ_Email_ClientAborted(void *tag)
{
    ZQ_Email_Account *a = static_cast<ZQ_Email_Account *>(tag);
    ZQ_Email_Incident(a, C.alert, C.sessionAborted, 3, 0);
    ZQ_Email_RunFailed(a);
    return 0;
}

#endif
