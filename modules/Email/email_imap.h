/* Reading IMAP4 server replies: one response line at a time, with the
 * literal ("{n}" CR LF and n bytes) a line may carry, the Message-ID taken
 * from a fetched header field, and LOGIN arguments as quoted strings.
 * Pure routines over caller buffers; nothing here keeps state. */
#ifndef EMAIL_IMAP_H
#define EMAIL_IMAP_H

#include <stddef.h>
#include <stdint.h>

#include "zq_machine.h"
#include "zq_status.h"

/* One response line found by ZQ_Email_IMAPLineRead. */
struct ZQ_Email_IMAPLine {
    const char *text;  /* untagged: after "* "; tagged: the status word */
    const char *end;   /* the CR that ends the line (after any literal) */
    const char *next;  /* where the following line begins */
    const char *lit;   /* the literal's first byte, or null */
    uint32_t litBytes; /* the literal's length */
    int tagged;        /* 1: the completion line carrying `tag` */
    int ok;            /* tagged and its status word is "OK" */
};

/* Reads the line that begins at `from` (data runs to `end`). A line is
 * untagged ("* "), a continuation request ("+") or tagged with `tag`.
 * Returns 0 with *line filled; ZQ_RSIncomplete when its CR LF, or its
 * literal and what follows it, has not arrived yet (lit and litBytes are
 * set already when the literal was announced); ZQ_RSInvalidPDU for a line
 * of another tag or a bad literal announcement; ZQ_RSBufferOverflow for a
 * literal count beyond 32 bits. */
ZQ_RS ZQ_Email_IMAPLineRead(const char *tag, const char *from, const char *end, ZQ_Email_IMAPLine *line);

/* Finds the Message-ID in a fetched "Message-ID:" header field (field name
 * in any letter case, the value possibly folded over lines) and copies it
 * without its angle brackets into id (room for idMax characters plus NUL).
 * Returns 1 with the id; 0 when the data holds no Message-ID field (an
 * empty literal, another header); ZQ_RSInvalidPDU for a value without
 * "<...>" or with a blank or control byte inside, ZQ_RSBufferOverflow for an id longer than idMax. */
int ZQ_Email_IMAPMessageId(const char *data, size_t length, char *id, size_t idMax);

/* Writes s as an IMAP quoted string ("..." with \ and " escaped) into out
 * (room for max bytes including NUL). Returns the length written, or -1
 * when s holds CR, LF or another control byte, or does not fit. */
int ZQ_Email_IMAPQuote(const char *s, char *out, size_t max);

/* The IMAP client machine: one polling session of an "IMAP" account, from
 * the server lookup through LOGIN, SELECT INBOX, SEARCH UNSEEN, the FETCH
 * of Message-IDs, the fetches of new messages and the deletions (STORE)
 * to CLOSE and LOGOUT. Its context is the account record; its state the
 * record's `state`. */
enum ImapEvent {
    ImapEventStart = 1,
    ImapEventNoWork,
    ImapEventStop,
    ImapEventFailed,
    ImapEventOk,
    ImapEventMoreIds,
    ImapEventFetchHeader,
    ImapEventFetchMessage,
    ImapEventDelete,
};

enum ImapState {
    ImapStateIdle = 1,
    ImapStateResolving,
    ImapStateConnecting,
    ImapStateGreeting,
    ImapStateLoginSending,
    ImapStateLoginReply,
    ImapStateSelectSending,
    ImapStateSelectReply,
    ImapStateSearchSending,
    ImapStateLogoutSending,
    ImapStateSearchReply,
    ImapStateIdsSending,
    ImapStateIdsReply,
    ImapStateChoosing,
    ImapStateHeaderSending,
    ImapStateMessageSending,
    ImapStateDeleteSending,
    ImapStateCloseSending,
    ImapStateHeaderReading,
    ImapStateMessageReading,
    ImapStateDeleteReply,
    ImapStateCloseReply,
    ImapStateLogoutReply,
};

extern const ZQ_Machine _IMAP_Machine;

void _IMAP_StateMachine(int state, int event, int *action, int *nextState);
int _IMAP_Start(int state, int event, void *eventContext, int32_t *resultState);

int _IMAP_Lookup(void *eventContext);
int _IMAP_ReadOne(void *eventContext);
int _IMAP_WriteLOGIN(void *eventContext);
int _IMAP_ReadMulti(void *eventContext);
int _IMAP_WriteSELECT(void *eventContext);
int _IMAP_WriteSEARCH(void *eventContext);
int _IMAP_WriteLOGOUT(void *eventContext);
int _IMAP_WriteFETCHId(void *eventContext);
int _IMAP_SelectActions(void *eventContext);
int _IMAP_WriteFETCHHdr(void *eventContext);
int _IMAP_WriteFETCHBody(void *eventContext);
int _IMAP_WriteSTOREDelete(void *eventContext);
int _IMAP_WriteCLOSE(void *eventContext);
int _IMAP_ReadMessage(void *eventContext);
int _IMAP_NextAction(void *eventContext);

#endif
