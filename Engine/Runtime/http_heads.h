/* The HTTP server's connections that are still reading their request head:
 * the cap on open server connections and the head's deadline.
 *
 * Each server connection is counted from its accept to its end. While it
 * reads its head it is also in a list, oldest first; when the cap is
 * reached a new connection ends the oldest of them, so that clients that
 * trickle their heads cannot keep others out. Once the first bytes of a
 * head have arrived the whole head must follow within the head time; the
 * wait for the first byte is the receive's own time-out.
 *
 * Engine-internal; dispatcher thread only. */
#ifndef HTTP_HEADS_H
#define HTTP_HEADS_H

#include "zq_http_server.h"

/* Ends a server connection without a response; reason is traced. */
typedef void (*HttpHeadsEnd)(ZQ_Engine_HTTPConnection *c, ZQ_RS reason);

/* The cap for a configured value: the value itself when above 0, else
 * three eighths of the process's descriptor limit (at least 1): each
 * connection may hold two descriptors, its socket and a download's file. */
uint32_t httpHeadsCapOf(int32_t configured);
/* Starts the bookkeeping with the cap and the head time in seconds (0: no
 * deadline); end is how connections are given up. */
void httpHeadsStart(uint32_t cap, uint32_t headSecs, HttpHeadsEnd end);
/* Room for one more connection: at the cap the oldest connection reading
 * its head is ended. false when the cap is reached and none is reading its
 * head (the new connection is then not served). */
bool httpHeadsMakeRoom(void);
/* A new server connection: counted and put among the head readers. */
void httpHeadsJoin(ZQ_Engine_HTTPConnection *c);
/* The first bytes of c's head are in: its deadline starts (once). */
ZQ_RS httpHeadsStarted(ZQ_Engine_HTTPConnection *c);
/* c has its head (or ends): no longer a head reader, no deadline. */
void httpHeadsDone(ZQ_Engine_HTTPConnection *c);
/* c ends: done with its head and no longer counted. */
void httpHeadsLeave(ZQ_Engine_HTTPConnection *c);

#endif
