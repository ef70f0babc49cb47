/* Byte streams to data modems: serial ports and the modem lines of the
 * configuration.
 *
 * A name "COMn" is the serial port /dev/ttyS(n-1); a name of a line that
 * "/engine/modems/lines" configures ("name=/dev/path;name2=/dev/path2",
 * empty by default) is that device, as are the entries of the serial-by-id
 * directory ("/engine/modems/serial_by_id_directory", default
 * /dev/serial/by-id) when "/engine/modems/serial_by_id" is set (named by
 * their file names, those beginning with '.' skipped); any other name is
 * taken as a device path. Every line is announced to the modem manager at
 * the start, and so is every entry that appears in the serial-by-id
 * directory later (a modem plugged in: the directory is watched through
 * inotify, and while it does not exist it is looked for every retry delay
 * below). An entry that goes while its line is closed withdraws the line
 * (an open one goes with its device's hang-up). A line whose device hangs
 * up (a USB modem
 * pulled, a pseudo-terminal's other side closed) is removed, and comes back
 * under its name once its path names a device again: the path is looked at
 * every "/engine/modems/retry_delay_secs" seconds (10 by default) while the
 * line is away. The delay is taken between 1 and
 * ZQ_ENGINE_MODEM_RETRY_DELAY_MAX seconds, whatever the configuration says
 * (the modem manager retries a failed set-up after it too).
 *
 * Transfers run through the dispatcher's wait; their completions are
 * always queued as tasks, never called inside the call that starts them. A
 * receive completes with the bytes that are there once any are (at most the
 * buffer's size); a send completes when every byte is written. */
#ifndef ZQ_COM_H
#define ZQ_COM_H

#include "zq_defs.h"
#include "zq_process.h"

/* The longest retry delay: five minutes. */
#define ZQ_ENGINE_MODEM_RETRY_DELAY_MAX 300
#include "zq_res_types.h"

ZQ_BEGIN_C

typedef struct ZQ_Engine_ComPortConfig {
    int32_t flowControl; /* 1 none, 2 XON/XOFF, 3 RTS/CTS handshake and XON/XOFF */
    int32_t parity;      /* 1 none, 2 even, 3 odd, 4 mark, 5 space */
    int32_t stopBits;    /* 1 one, 2 one and a half (two are used), 3 two */
    uint8_t byteSize;    /* 5 to 8 */
    uint32_t baudRate;   /* 110 300 600 1200 2400 4800 9600 14400 19200 38400 56000 115200 128000 256000 */
} ZQ_Engine_ComPortConfig;

/* Escape actions. */
#define ZQ_ENGINE_COM_SETDTR 0
#define ZQ_ENGINE_COM_CLRDTR 1
#define ZQ_ENGINE_COM_SETRTS 2
#define ZQ_ENGINE_COM_CLRRTS 3
#define ZQ_ENGINE_COM_SETBREAK 4
#define ZQ_ENGINE_COM_CLRBREAK 5

typedef void (*ZQ_Engine_ComCloseNotification)(void *tag);

/* The line provider table the modem manager drives. */
typedef struct ZQ_Engine_ComProvider {
    ZQ_RS (*open)(const char *name, ZQ_Res_Handle *comHandle, ZQ_Engine_OpCompletion done, void *tag);
    ZQ_RS (*configure)(ZQ_Res_Handle *comHandle, const ZQ_Engine_ComPortConfig *config);
    ZQ_RS (*send)(ZQ_Res_Handle *comHandle, uint32_t buffSize, const void *buff, ZQ_Engine_IOCompletion complRtn,
                  void *tag);
    ZQ_RS (*recv)(ZQ_Res_Handle *comHandle, uint32_t buffSize, void *buff, ZQ_Engine_IOCompletion complRtn, void *tag);
    ZQ_RS (*escape)(ZQ_Res_Handle *comHandle, int32_t action);
    ZQ_RS (*close)(ZQ_Res_Handle *comHandle);
    ZQ_RS (*closeRegister)(ZQ_Res_Handle *comHandle, ZQ_Engine_ComCloseNotification done, void *tag);
} ZQ_Engine_ComProvider;

/* The provider table of this component. */
ZQ_API const ZQ_Engine_ComProvider *ZQ_Engine_ComProviderGet(void);
/* Names of the known lines in registration order, at most max. */
ZQ_API ZQ_RS ZQ_Engine_ComDevices(uint32_t max, uint32_t *count, const char **out);
/* Opens by name (see above): ZQ_RSNotInitialized before the start;
 * ZQ_RSInvalidParameter for a NULL name, one of 260 characters or more, or
 * a port that cannot be opened (alert 66 of "Serial"). Queues done(tag, 0). */
ZQ_API ZQ_RS ZQ_Engine_ComOpen(const char *name, ZQ_Res_Handle *comHandle, ZQ_Engine_OpCompletion done, void *tag);
/* Applies settings; 0 in a field keeps it. ZQ_RSInvalidParameter (alert 64
 * naming the setting) for a value outside the lists; ZQ_RSOSCallFailed
 * (alert 63) when the system refuses. Discards pending input and output. */
ZQ_API ZQ_RS ZQ_Engine_ComConfigure(ZQ_Res_Handle *comHandle, const ZQ_Engine_ComPortConfig *config);
/* One transfer per direction: ZQ_RSAlreadyInProgress while one runs;
 * ZQ_RSOSCallFailed when it cannot start (the direction stays idle). The
 * caller keeps buff until complRtn(tag, rs, bytes) has run. A receive on a
 * line that hung up completes with ZQ_RSDisconnected. */
ZQ_API ZQ_RS ZQ_Engine_ComSend(ZQ_Res_Handle *comHandle, uint32_t buffSize, const void *buff,
                               ZQ_Engine_IOCompletion complRtn, void *tag);
ZQ_API ZQ_RS ZQ_Engine_ComRecv(ZQ_Res_Handle *comHandle, uint32_t buffSize, void *buff,
                               ZQ_Engine_IOCompletion complRtn, void *tag);
/* DTR, RTS and break (ZQ_ENGINE_COM_*); ZQ_RSInvalidParameter for another
 * action; a device without modem lines accepts them. ZQ_RSOSCallFailed
 * (alert 69) when the system refuses. */
ZQ_API ZQ_RS ZQ_Engine_ComEscape(ZQ_Res_Handle *comHandle, int32_t action);
/* Closes; a running transfer never completes. */
ZQ_API ZQ_RS ZQ_Engine_ComClose(ZQ_Res_Handle *comHandle);
/* For a connection on a line: done(tag) when the line is removed while the
 * connection is open (it is closed right after). ZQ_RSWrongState for a
 * port opened by "COMn" or path. */
ZQ_API ZQ_RS ZQ_Engine_ComCloseRegister(ZQ_Res_Handle *comHandle, ZQ_Engine_ComCloseNotification done, void *tag);

ZQ_END_C

#endif
