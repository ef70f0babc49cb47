/* The NNTP client machine: one polling run of an "NNTP" account (its
 * address is the news group), from the server lookup through MODE READER,
 * AUTHINFO USER/PASS when the account has a user, GROUP, the XHDR listing
 * of Message-IDs, the fetches of new articles (HEAD, or ARTICLE with
 * RETRIEVE) to QUIT. Nothing is posted or deleted. Its context is the
 * account record; its state the record's `state`. */
#ifndef EMAIL_NNTP_H
#define EMAIL_NNTP_H

#include <stddef.h>

#include "zq_machine.h"

enum NntpEvent {
    NntpEventStart = 1,
    NntpEventNoWork,
    NntpEventStop,
    NntpEventFailed,
    NntpEventOk,
    NntpEventFetchHead,
    NntpEventFetchArticle,
    NntpEventNext,
    NntpEventAuthenticate, /* the next step of AUTHINFO is due */
};

enum NntpState {
    NntpStateIdle = 1,
    NntpStateResolving,
    NntpStateConnecting,
    NntpStateGreeting,
    NntpStateGroupSending,
    NntpStateGroupReply,
    NntpStateXhdrSending,
    NntpStateQuitSending,
    NntpStateXhdrReply,
    NntpStateChoosing,
    NntpStateHeadSending,
    NntpStateArticleSending,
    NntpStateHeadReading,
    NntpStateArticleReading,
    NntpStateQuitReply,
    NntpStateModeSending,
    NntpStateModeReply,
    NntpStateUserSending,
    NntpStateUserReply,
    NntpStatePassSending,
    NntpStatePassReply,
};

extern const ZQ_Machine _NNTP_Machine;

void _NNTP_StateMachine(int state, int event, int *action, int *nextState);
int _NNTP_Start(int state, int event, void *eventContext, int32_t *resultState);

int _NNTP_Lookup(void *eventContext);
int _NNTP_ReadOne(void *eventContext);
int _NNTP_WriteGROUP(void *eventContext);
int _NNTP_WriteXHDR(void *eventContext);
int _NNTP_WriteQUIT(void *eventContext);
int _NNTP_ReadMulti(void *eventContext);
int _NNTP_SelectNext(void *eventContext);
int _NNTP_WriteHEAD(void *eventContext);
int _NNTP_WriteARTICLE(void *eventContext);
int _NNTP_ReadMessage(void *eventContext);
int _NNTP_WriteMODE(void *eventContext);
int _NNTP_WriteAUTHUSER(void *eventContext);
int _NNTP_WriteAUTHPASS(void *eventContext);

/* Reply lines (pure, for the reader and its fuzz target). A line is given
 * without its CR LF and need not be NUL-terminated. */
/* The three-digit status of a reply line followed by a blank or the line's
 * end; -1 for anything else. */
int ZQ_Email_NNTPStatus(const char *line, size_t length);
/* "211 count first last ..." of GROUP: 0 with the three numbers (each at
 * most 2^31-1), else -1. */
int ZQ_Email_NNTPParseGroup(const char *line, size_t length, int *count, int *first, int *last);
/* One line of an XHDR listing, "number value" (dot-unstuffed): 1 with the
 * article number and the Message-ID without its angle brackets (at most
 * idMax characters, printable, no blanks) in id; 0 for a value that is no
 * such id (a placeholder such as "(none)", an empty value, an unbracketed
 * or over-long id), number still set; -1 for a line that does not begin
 * with an article number (1 to 2^31-1). */
int ZQ_Email_NNTPParseXhdr(const char *line, size_t length, int *number, char *id, size_t idMax);

#endif
