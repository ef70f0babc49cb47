/* Basic sign-ons that wait their turn: a request that has to sign its
 * session on is worked after the dispatcher has looked at its descriptors
 * again, one such request per look, so that a stream of sign-ons (each
 * checks a password and starts a session) takes one share of the
 * dispatcher beside the other connections instead of holding up everyone
 * behind it. The waiting requests are worked in the order they came; the
 * queue keeps the dispatcher's wait from sleeping while it holds any. The
 * HTTP server queues a sign-on only while other requests are being served
 * (when only sign-ons come, waiting would only cost them time).
 *
 * Engine-internal; dispatcher thread only. */
#ifndef HTTP_SIGNON_TURNS_H
#define HTTP_SIGNON_TURNS_H

#include "zq_defs.h"

typedef void (*HttpSignOnTurn)(void *tag);

/* Starts the queue: each turn calls work with the tag of the next waiting
 * request (the callee finds out whether its connection still exists). */
ZQ_RS httpSignOnTurnsStart(HttpSignOnTurn work);
/* Stops it; the waiting tags are dropped unworked. */
void httpSignOnTurnsStop(void);
/* Whether requests wait for their turn. */
bool httpSignOnTurnsWaiting(void);
/* Queues the tag behind the others; fails (nothing queued) only when out
 * of memory or not started, and the caller then works it at once. */
ZQ_RS httpSignOnTurnsQueue(void *tag);

#endif
