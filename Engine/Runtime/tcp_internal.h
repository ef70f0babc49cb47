/* The TCP component inside the engine (not exported). */
#ifndef TCP_INTERNAL_H
#define TCP_INTERNAL_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Start and stop of the component, in the engine's fixed order. */
ZQ_RS _ZQ_Engine_TcpLibStart(void);
ZQ_RS _ZQ_Engine_TcpLibStop(void);
/* Sockets accepted from now on fail a send that moves no byte for secs
 * seconds with ZQ_RSTimedOut (0: no limit). */
void _ZQ_Engine_TcpAcceptedSendSecs(uint32_t secs);

/* The IP-address monitor's state, kept with the TCP component: read by its
 * start, its timer destroyed by its stop. */
typedef struct ZQ_Engine_TcpMonitorState {
    uint8_t monitorAddress;  /* monitoring on */
    const char *monitorLast; /* last known address (owned by the configuration) */
    uint32_t monitorSecs;    /* seconds between checks */
    const char *monitorProbe; /* outside IPv4 address whose route names ours (owned by the configuration) */
    ZQ_Res_Handle monitorTimer;
    uint8_t monitorTimed;    /* monitorTimer is armed */
} ZQ_Engine_TcpMonitorState;

ZQ_Engine_TcpMonitorState *_ZQ_Engine_TcpMonitor(void);

/* The probe of "/engine/tcp/monitor_probe_address" unless set otherwise. */
#define ZQ_ENGINE_TCP_MONITOR_PROBE "192.0.2.1"
/* Seconds from the engine's connect to the first check. */
#define ZQ_ENGINE_TCP_MONITOR_FIRST_SECS 60

/* Seconds a closed socket may wait for its peer's end of stream before it
 * is dropped. */
#define ZQ_ENGINE_TCP_CLOSING_SECS 10

/* TRUE while a connection the engine opened waits for its peer (a connect
 * or a receive) and the peer showed a sign of life within the last
 * ZQ_ENGINE_TCP_PEER_WORKING_SECS seconds of real time: the peer is taken
 * to be working on its answer. A peer quiet for longer is taken to be
 * silent. The virtual clock runs no faster than the real one meanwhile. */
#define ZQ_ENGINE_TCP_PEER_WORKING_SECS 5
ZQ_BOOL _ZQ_Engine_TcpAwaitingPeer(void);

/* Sockets closed by the engine and still draining their peer's data. */
uint32_t _ZQ_Engine_TcpClosingCount(void);

ZQ_END_C

#endif
