/* The Yahoo session stub: it resolves the server and opens a connection,
 * which it drops at once; no protocol data is exchanged. */
#ifndef YAHOO_INTERNAL_H
#define YAHOO_INTERNAL_H

#include "im_internal.h"

enum { YahooStateIdle = 1, YahooStateLookup, YahooStateConnect };
enum { YahooEventStart = 1, YahooEventStop, YahooEventSend, YahooEventAbort, YahooEventFail, YahooEventOk };

int _Yahoo_Abort(void *eventContext);
int _Yahoo_Lookup(void *eventContext);
int _Yahoo_Noop(void *eventContext);
int _Yahoo_Connect(void *eventContext);

#endif
