/* Serial ports as termios devices.
 *
 * A port is opened non-blocking for reading and writing, exclusively
 * (TIOCEXCL against other opens of the device, flock against other
 * programs that respect it), and put into raw mode: no echo, no line
 * editing, no translation of CR, LF or any other byte. Speeds that the
 * termios constants lack are set through termios2 (BOTHER). Every call
 * returns 0 or -1 with errno as the system set it. */
#ifndef ZQ_OSSERIAL_H
#define ZQ_OSSERIAL_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Settings of a port; 0 in a field keeps the port's value. */
typedef struct ZQ_OS_SerialConfig {
    uint32_t baudRate;
    int32_t flow;     /* 1 none, 2 XON/XOFF, 3 RTS/CTS with XON/XOFF */
    int32_t parity;   /* 1 none, 2 even, 3 odd, 4 mark, 5 space */
    int32_t stopBits; /* 1 one, 2 two */
    uint8_t byteSize; /* 5..8 */
} ZQ_OS_SerialConfig;

/* Modem lines of ZQ_OS_SerialLines. */
#define ZQ_OS_SERIAL_DTR 1u
#define ZQ_OS_SERIAL_RTS 2u

/* Opens and locks path, raw mode, what it had received discarded; the
 * descriptor in *fd. */
ZQ_API int ZQ_OS_SerialOpen(const char *path, int *fd);
/* Applies the settings that are not 0. EINVAL for a value outside the
 * lists (any speed termios2 takes is allowed here). */
ZQ_API int ZQ_OS_SerialConfigure(int fd, const ZQ_OS_SerialConfig *config);
/* The speed now set (input and output are kept the same). */
ZQ_API int ZQ_OS_SerialSpeed(int fd, uint32_t *baudRate);
/* Raises (on) or drops the lines of mask. A device without modem lines (a
 * pseudo-terminal) is not a failure: 0. */
ZQ_API int ZQ_OS_SerialLines(int fd, uint32_t mask, ZQ_BOOL on);
/* Starts (on) or ends a break. */
ZQ_API int ZQ_OS_SerialBreak(int fd, ZQ_BOOL on);
/* Discards unread input and unsent output. */
ZQ_API int ZQ_OS_SerialFlush(int fd);
/* Unlocks and closes. */
ZQ_API void ZQ_OS_SerialClose(int fd);

ZQ_END_C

#endif
