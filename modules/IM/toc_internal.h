/* The TOC session's actions, states and events (toc_acts.cpp). */
#ifndef TOC_INTERNAL_H
#define TOC_INTERNAL_H

#include "im_internal.h"

enum {
    TOCStateIdle = 1,
    TOCStateLookingUp,
    TOCStateConnecting,
    TOCStateSendingFlapon,
    TOCStateAwaitFlapon,
    TOCStateSendingSignonFrame,
    TOCStateSendingSignon,
    TOCStateAwaitSignOn,
    TOCStateSendingBuddies,
    TOCStateSendingInitDone,
    TOCStateSendingCaps,
    TOCStateOnline,
};

enum {
    TOCEventStart = 1,
    TOCEventSend,
    TOCEventStop,
    TOCEventUnused,
    TOCEventFailed,
    TOCEventDone,
    TOCEventDisconnected,
    TOCEventPause,
    TOCEventKeepAliveMissed,
};

/* Seconds a sign-on reply may take before the session fails. */
#define ZQ_IM_TOC_SIGNON_WAIT_SECS 60

int _TOC_Abort(void *eventContext);
int _TOC_Lookup(void *eventContext);
int _TOC_Noop(void *eventContext);
int _TOC_Connect(void *eventContext);
int _TOC_WriteFLAPON(void *eventContext);
int _TOC_ReadFrame(void *eventContext);
int _TOC_Reset(void *eventContext);
int _TOC_WriteSIGNONFrame(void *eventContext);
int _TOC_WriteSIGNON(void *eventContext);
int _TOC_WriteBUDDIES(void *eventContext);
int _TOC_WriteINITDONE(void *eventContext);
int _TOC_WriteCAPS(void *eventContext);
int _TOC_Restart(void *eventContext);
int _TOC_WriteSENDIM(void *eventContext);

void ZQ_IM_TOCFeed(ZQ_IM_Account *account, int event);

/* Builds a DATA frame of the command with arguments by letters (n name,
 * p password, q quoted 8-bit text, u unchanged, w UTF-16 text of the given
 * units converted and quoted) into writeBuff. */
ZQ_RS ZQ_IM_TOCCreateDataFrame(ZQ_IM_Account *account, const char *command, const char *letters, ...);
ZQ_RS ZQ_IM_TOCCreateSignOnFrame(ZQ_IM_Account *account, const char *screenName);

#endif
