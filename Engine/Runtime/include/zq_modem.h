/* The modem manager: every AT-command modem by name, shared by the channel
 * modules.
 *
 * The manager opens and initialises a modem on first demand (an ESC first
 * ends a text input the modem may have been left in, a probe's own answer
 * then brings the line in step, what waited on the line is dropped, and the
 * echo of its first setting marks where the modem's answers to it begin),
 * reads from it
 * all the time, hands unsolicited lines to listeners while nobody owns it,
 * and gives it to one grabber at a time (the newest request first). The
 * owner sends AT commands with reply matching, reads and writes raw bytes,
 * dials, answers and hangs up. Line providers (zq_com.h) announce the
 * modems with ZQ_Engine_ModemRegister.
 *
 * Owner only: the handle must name the owner, else ZQ_RSWrongState; an
 * unknown handle gives ZQ_RSNotFound. Completions of reads, commands, hang-
 * ups and grants are queued as tasks; listener lines, time-outs and forced
 * ends (closeCompl) are called directly. */
#ifndef ZQ_MODEM_H
#define ZQ_MODEM_H

#include "zq_com.h"
#include "zq_defs.h"
#include "zq_process.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Receive buffer of a modem; the longest command (without CR LF). */
#define ZQ_ENGINE_MODEM_BUFFER 1024
#define ZQ_ENGINE_MODEM_COMMAND_MAX 61
#define ZQ_ENGINE_MODEM_NAME_MAX 260
/* Seconds a hang-up waits for the modem's answer. */
#define ZQ_ENGINE_MODEM_HANGUP_SECS 10

/* An unsolicited line (size bytes with its CR LF), or the end of listening
 * (rs not 0, no data). */
typedef void (*ZQ_Engine_ModemListenCompletion)(void *tag, ZQ_RS rs, uint32_t size, const uint8_t *data);

ZQ_API ZQ_RS ZQ_Engine_ModemRegister(const char *name, const ZQ_Engine_ComProvider *provider, ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_ModemDeregister(ZQ_Res_Handle handle);
/* Names of the modems that have a provider, in creation order. */
ZQ_API ZQ_RS ZQ_Engine_ModemDevices(uint32_t max, uint32_t *count, const char **out);
ZQ_API ZQ_RS ZQ_Engine_ModemListen(const char *name, ZQ_Res_Handle *handle, ZQ_Engine_ModemListenCompletion done,
                                   void *tag);
/* waitSecs 0: ZQ_RSDeviceNotAvailable at once when the modem is owned or
 * others wait; > 0: grabCompl(tag, ZQ_RSTimedOut) after that long (the user
 * is then gone); < 0: no limit. grabCompl(tag, 0) grants; closeCompl(tag,
 * rs) ends an ownership against the owner's will. */
ZQ_API ZQ_RS ZQ_Engine_ModemGrab(const char *name, int32_t waitSecs, ZQ_Res_Handle *handle,
                                 ZQ_Engine_OpCompletion grabCompl, ZQ_Engine_OpCompletion closeCompl, void *tag);
ZQ_API ZQ_RS ZQ_Engine_ModemRelease(ZQ_Res_Handle handle);
ZQ_API ZQ_RS ZQ_Engine_ModemQuery(ZQ_Res_Handle handle, uint32_t manufSize, char *manufacturer, uint32_t modelSize,
                                  char *model, uint32_t capabSize, char *capabilities);
/* Sends command and CR LF and collects the reply: "\r\nOK\r\n" ends it with
 * 0 (cut off), "\r\nERROR\r\n" with ZQ_RSDeviceError (cut off), one of the
 * first three terms (NULL-terminated list, kept by the caller until the
 * completion) with 0 (the reply whole); a reply that fills replySize with
 * ZQ_RSBufferOverflow; waitSecs >= 1 ends it with ZQ_RSTimedOut. What came
 * before the command while the owner asked for nothing is no part of the
 * reply: it is kept for the owner's next read and the listeners when the
 * modem has listeners, else dropped. Nor is an indication the modem wrote
 * behind the final result (kept so): the reply is not closed, nor the
 * command sent, before the indication's lines have all come (or the
 * command's time is up). After a time-out the command is sent once the
 * answer of a probe of the line is read; a modem that refuses every probe
 * ends the owner's hold (closeCompl, ZQ_RSUnexpectedResponse) and is
 * opened and set up again for the users that wait. */
ZQ_API ZQ_RS ZQ_Engine_ModemCommand(ZQ_Res_Handle handle, const char *command, int32_t waitSecs,
                                    const char *const *terms, uint32_t replySize, char *reply,
                                    ZQ_Engine_IOCompletion done, void *tag);
/* A command the modem answers with a prompt for text (AT+CMGS): as
 * ZQ_Engine_ModemCommand, but sent with CR alone (what follows it is the
 * text) and ended by the prompt "> " at the start of a line (0, the reply
 * what came before it). An answer without the prompt (a final result, one
 * of terms) gives ZQ_RSUnexpectedResponse with the reply whole; then, and
 * when the prompt is given up (ZQ_RSTimedOut), the modem's text input is
 * ended with ESC before anything else is written, and its answer to that is
 * none of a later command's: a command asked meanwhile waits for the ESC to
 * be written, then for the line to be in step. */
ZQ_API ZQ_RS ZQ_Engine_ModemPrompt(ZQ_Res_Handle handle, const char *command, int32_t waitSecs,
                                   const char *const *terms, uint32_t replySize, char *reply,
                                   ZQ_Engine_IOCompletion done, void *tag);
ZQ_API ZQ_RS ZQ_Engine_ModemRead(ZQ_Res_Handle handle, int32_t waitSecs, uint32_t buffSize, void *buff,
                                 ZQ_Engine_IOCompletion done, void *tag);
ZQ_API ZQ_RS ZQ_Engine_ModemWrite(ZQ_Res_Handle handle, uint32_t buffSize, const void *buff,
                                  ZQ_Engine_IOCompletion done, void *tag);
/* Raises DTR and dials; the reply ends with "CONNECT", "NO CARRIER", "BUSY",
 * "NO ANSWER", "NO DIALTONE" (0, reply whole) or "ERROR". */
ZQ_API ZQ_RS ZQ_Engine_ModemDial(ZQ_Res_Handle handle, const char *number, int32_t waitSecs, uint32_t replySize,
                                 char *reply, ZQ_Engine_IOCompletion done, void *tag);
ZQ_API ZQ_RS ZQ_Engine_ModemAnswer(ZQ_Res_Handle handle, int32_t waitSecs, uint32_t replySize, char *reply,
                                   ZQ_Engine_IOCompletion done, void *tag);
/* Drops DTR; the modem's "OK" or "NO CARRIER" gives 0, "ERROR"
 * ZQ_RSDeviceError, silence ZQ_RSTimedOut after
 * ZQ_ENGINE_MODEM_HANGUP_SECS. */
ZQ_API ZQ_RS ZQ_Engine_ModemDisconnect(ZQ_Res_Handle handle, ZQ_Engine_OpCompletion done, void *tag);
ZQ_API ZQ_RS ZQ_Engine_ModemClose(ZQ_Res_Handle handle);

ZQ_END_C

#endif
