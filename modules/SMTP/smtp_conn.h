/* The SMTP connection machine: one connection of an "SMTP" account, from
 * the server lookup through the greeting, EHLO (HELO when the server
 * refuses EHLO with 500 or 502), optional authentication
 * (AUTH PLAIN, or AUTH LOGIN, as the server offers them), MAIL FROM, RCPT
 * TO and DATA to the mail's headers; then the parts the send operations
 * hand it, the end of the mail, and the hold for reuse until the idle time
 * runs out (QUIT). Its context is the connection; its state the
 * connection's `state`. */
#ifndef SMTP_CONN_H
#define SMTP_CONN_H

#include "zq_machine.h"

enum SmtpEvent {
    SmtpEventStart = 1,
    SmtpEventDone,
    SmtpEventFailed,
    SmtpEventAuthenticate, /* after EHLO: authenticate; after AUTH PLAIN: authenticated */
    SmtpEventText,
    SmtpEventData,
    SmtpEventFile,
    SmtpEventFinish,
    SmtpEventAbort,
    SmtpEventIdleTimeout,
    SmtpEventClose,
};

enum SmtpState {
    SmtpStateClosed = 1,
    SmtpStateLookingUp,
    SmtpStateConnecting,
    SmtpStateAwaitGreeting,
    SmtpStateSendingEhlo,
    SmtpStateAwaitEhloReply,
    SmtpStateSendingMail,
    SmtpStateSendingAuth,
    SmtpStateAwaitAuthReply,
    SmtpStateSendingUser,
    SmtpStateAwaitUserReply,
    SmtpStateSendingPassword,
    SmtpStateAwaitPasswordReply,
    SmtpStateAwaitMailReply,
    SmtpStateSendingRcpt,
    SmtpStateAwaitRcptReply,
    SmtpStateSendingData,
    SmtpStateAwaitDataReply,
    SmtpStateSendingHeaders,
    SmtpStateReady,
    SmtpStateSendingPart,
    SmtpStateSendingFinish,
    SmtpStateAwaitFinishReply,
    SmtpStateHeld,
    SmtpStateSendingQuit,
    SmtpStateAwaitQuitReply,
};

extern const ZQ_Machine _ZQ_SMTP_Conn_Machine;

void _ZQ_SMTP_Conn_StateMachine(int state, int event, int *action, int *nextState);
int _ZQ_SMTP_Conn_Start(int state, int event, void *eventContext, int32_t *resultState);

int _ZQ_SMTP_Conn_Unknown(void *eventContext);
int _ZQ_SMTP_Conn_Lookup(void *eventContext);
int _ZQ_SMTP_Conn_Connect(void *eventContext);
int _ZQ_SMTP_Conn_Abort(void *eventContext);
int _ZQ_SMTP_Conn_Read(void *eventContext);
int _ZQ_SMTP_Conn_WriteHELO(void *eventContext);
int _ZQ_SMTP_Conn_WriteMAIL(void *eventContext);
int _ZQ_SMTP_Conn_WriteAUTH(void *eventContext);
int _ZQ_SMTP_Conn_WriteUser(void *eventContext);
int _ZQ_SMTP_Conn_WritePass(void *eventContext);
int _ZQ_SMTP_Conn_WriteRCPT(void *eventContext);
int _ZQ_SMTP_Conn_WriteDATA(void *eventContext);
int _ZQ_SMTP_Conn_WriteHeaders(void *eventContext);
int _ZQ_SMTP_Conn_Complete(void *eventContext);
int _ZQ_SMTP_Conn_Text(void *eventContext);
int _ZQ_SMTP_Conn_Data(void *eventContext);
int _ZQ_SMTP_Conn_File(void *eventContext);
int _ZQ_SMTP_Conn_Finish(void *eventContext);
int _ZQ_SMTP_Conn_Hold(void *eventContext);
int _ZQ_SMTP_Conn_WriteQUIT(void *eventContext);
int _ZQ_SMTP_Conn_Close(void *eventContext);

#endif
