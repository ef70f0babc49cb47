/* The POP3 client machine: one polling session of a "POP3" account, from
 * the server lookup through USER, PASS, STAT, UIDL, the fetches (TOP or
 * RETR) and deletions (DELE) to QUIT. Its context is the account record;
 * its state the record's `state`. */
#ifndef EMAIL_POP3_H
#define EMAIL_POP3_H

#include <stddef.h>

#include <string>

#include "zq_machine.h"

enum Pop3Event {
    Pop3EventStart = 1,
    Pop3EventNoWork,
    Pop3EventStop,
    Pop3EventFailed,
    Pop3EventOk,
    Pop3EventFetchHeader,
    Pop3EventFetchMessage,
    Pop3EventDelete,
};

enum Pop3State {
    Pop3StateIdle = 1,
    Pop3StateResolving,
    Pop3StateConnecting,
    Pop3StateGreeting,
    Pop3StateUserSending,
    Pop3StateUserReply,
    Pop3StatePassSending,
    Pop3StatePassReply,
    Pop3StateStray,
    Pop3StateStatSending,
    Pop3StateStatReply,
    Pop3StateUidlSending,
    Pop3StateQuitSending,
    Pop3StateUidlReply,
    Pop3StateChoosing,
    Pop3StateTopSending,
    Pop3StateRetrSending,
    Pop3StateDeleSending,
    Pop3StateTopReading,
    Pop3StateRetrReading,
    Pop3StateDeleReply,
    Pop3StateQuitReply,
};

/* The machine's tables and actions. */
extern const ZQ_Machine _POP3_Machine;

void _POP3_StateMachine(int state, int event, int *action, int *nextState);
int _POP3_Start(int state, int event, void *eventContext, int32_t *resultState);

int _POP3_Lookup(void *eventContext);
int _POP3_ReadOne(void *eventContext);
int _POP3_WriteUSER(void *eventContext);
int _POP3_WritePASS(void *eventContext);
int _POP3_WriteSTAT(void *eventContext);
int _POP3_WriteUIDL(void *eventContext);
int _POP3_WriteQUIT(void *eventContext);
int _POP3_ReadMulti(void *eventContext);
int _POP3_SelectActions(void *eventContext);
int _POP3_WriteTOP(void *eventContext);
int _POP3_WriteRETR(void *eventContext);
int _POP3_WriteDELE(void *eventContext);
int _POP3_ReadMessage(void *eventContext);
int _POP3_NextAction(void *eventContext);
int _POP3_Reset(void *eventContext);

/* Reply lines (pure, for the reader and its fuzz target). */
/* A positive reply begins "+OK"; a negative one "-ERR ". */
int ZQ_Email_POP3Positive(const char *line, size_t length);
int ZQ_Email_POP3Negative(const char *line, size_t length);
/* "+OK count size": 0 with both numbers, else -1. */
int ZQ_Email_POP3ParseStat(const char *line, int *count, unsigned long *size);
/* Longest id of a listing line kept as the server wrote it. */
#define ZQ_EMAIL_POP3_ID_MAX 127
/* "number id" of a UIDL listing line of length bytes: 0 with the message
 * number and in *id the id the client keeps for the message, else -1 (no
 * number). The id is the one the server wrote when that is 1 to
 * ZQ_EMAIL_POP3_ID_MAX printable characters without a blank; any other
 * text after the number (longer, holding a blank or another byte, or
 * none) is kept as "uidl " and its digest (ZQ_Email_Digest): no id kept
 * as the server wrote it holds a blank. */
int ZQ_Email_POP3ParseUidl(const char *line, size_t length, int *number, std::string *id);


#endif
