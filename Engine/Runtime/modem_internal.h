/* The modem manager inside the engine: its records, its machine and its
 * reply reading. */
#ifndef MODEM_INTERNAL_H
#define MODEM_INTERNAL_H

#include "zq_list.h"
#include "zq_machine.h"
#include "zq_modem.h"
#include "zq_time.h"

ZQ_BEGIN_C

enum {
    ModemStateUnregistered = 1,
    ModemStateClosed,
    ModemStateOpening,
    ModemStateInitializing,
    ModemStateReady,
    ModemStateFailed,
    ModemStateListening,
    ModemStateGrabbed
};
enum {
    ModemEventListen = 1,
    ModemEventGrab,
    ModemEventRegister,
    ModemEventDeregister,
    ModemEventOpened,
    ModemEventError,
    ModemEventInitialized,
    ModemEventRelease,
    ModemEventClose,
    /* The retry delay of a failed device has passed. */
    ModemEventRetry,
    /* The modem answers no probe of its line: it is opened and set up
     * again. */
    ModemEventReopen
};
/* User types and operations. */
enum { ModemUserListener = 0, ModemUserGrabber = 1, ModemUserOwner = 2 };
enum { ModemOpNone = 0, ModemOpGrab = 1, ModemOpRead = 2, ModemOpCommand = 3, ModemOpDisconnect = 4 };
/* Terminators a command holds: three of the caller's, five for a dial. */
#define ZQ_ENGINE_MODEM_TERMS 5
/* Probes that bring a line back in step: at most this many wait for their
 * answers (the oldest is let go when another is sent: its answer, should
 * it come, is none of the others' and passes as an earlier answer). */
#define ZQ_ENGINE_MODEM_PROBES 8
/* The first probes of a spell out of step go with the commands as they
 * come; each later one only once the newest has waited its interval, from
 * ZQ_ENGINE_MODEM_PROBE_FIRST_SECS doubling up to
 * ZQ_ENGINE_MODEM_PROBE_MAX_SECS. */
#define ZQ_ENGINE_MODEM_PROBES_AT_ONCE 4
#define ZQ_ENGINE_MODEM_PROBE_FIRST_SECS 10
#define ZQ_ENGINE_MODEM_PROBE_MAX_SECS 300
/* Families of probes: V.250 parameter reads (S3, S4 and S5 read 13, 10 and
 * 8), and the identification reads (+GMI, +GMM and +GCAP read the lines the
 * modem gave when it was set up). */
enum { ModemProbeParameters = 0, ModemProbeIdentity = 1, ModemProbeFamilies = 2 };
/* The longest answer a probe is read by, in lines. */
#define ZQ_ENGINE_MODEM_PROBE_LINES 16
/* Room for a probe's command line ("AT", at most 40 characters, CR LF) and
 * for its answer (its lines '\n' apart). */
#define ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX 48
#define ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX (ZQ_ENGINE_MODEM_PROBE_LINES * 64)

typedef struct ZQ_Engine_ModemDevice {
    ZQ_Res_Handle handle;
    char name[ZQ_ENGINE_MODEM_NAME_MAX];
    char manufacturer[64];
    char model[64];
    char capabilities[64];
    const ZQ_Engine_ComProvider *provider;
    int32_t state;
    ZQ_ListTag listeners;
    ZQ_ListTag grabbers;
    ZQ_ListTag owner;
    uint32_t readSize;
    uint32_t readPosted; /* where the running receive writes (the buffer may have been emptied since) */
    uint8_t readBuff[ZQ_ENGINE_MODEM_BUFFER + 1];
    uint32_t savedSize;
    uint8_t savedBuff[ZQ_ENGINE_MODEM_BUFFER + 1];
    uint8_t linesQueued; /* the hand-over of the next waiting line is queued */
    uint8_t command[64];
    char commandReply[128];
    uint8_t opened;
    ZQ_Res_Handle com;
    ZQ_Res_Handle timer; /* the retry of a failed device (retryArmed) */
    int32_t lastError;
    uint8_t retryArmed;
    /* The echo of a command answered without it although the modem was
     * to echo it: should it come late, it and the answer behind it belong
     * to that command, not to the next. */
    char lateEcho[ZQ_ENGINE_MODEM_COMMAND_MAX + 2];
    uint8_t lateKept; /* commands started since: it is looked for in the next one's answer only */
    /* An owner's command or read timed out: its answer may still come and
     * would be taken for the next command's. The line is back in step only
     * once the answer of a probe was read, what came before it dropped:
     * until then no command is sent, however long the modem is silent. A
     * probe is one command line of a fixed number of reads of one family,
     * each answered by a line the modem is known to give
     * (_ZQ_Engine_ModemProbeCode), numbered within the spell out of step:
     * its answer, read as the lines right before an OK, is that of no other
     * probe of the spell (the probes of a family are equally long, the
     * families' lines differ), and ends no other command's answer (none
     * ends in so many lines of those values), so that it is never taken
     * for another's, however late either comes. Once the line is in step
     * every earlier answer has come or never will, and the numbers begin
     * again.
     * probeFamily and probeNumber hold the probes that wait (probeCount,
     * oldest first); the answer of one settles it and those before it.
     * probeSerial: each family's next number; probeSent, probeLast: the
     * probes sent in the spell, and when the newest was (they are spaced
     * out while none is answered). probeKnown: the families whose own
     * answer was read once (bit by family), used first; probeTurn: the
     * family tried next while none is known. probeCommand: the probe being
     * written. */
    uint8_t outOfStep;
    uint8_t probeKnown;
    uint8_t probeTurn;
    uint8_t probeCount;
    uint8_t probeFamily[ZQ_ENGINE_MODEM_PROBES];
    uint32_t probeNumber[ZQ_ENGINE_MODEM_PROBES];
    uint32_t probeSerial[ModemProbeFamilies];
    uint32_t probeSent;
    ZQ_Time probeLast;
    char probeCommand[ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX];
    /* A modem that answers a probe otherwise (ERROR) never comes back in
     * step by it. The final results read while probes wait settle, in
     * order, the answers that were due when the line went out of step
     * (answersDue: the command or read that timed out, a text input ended
     * by ESC, a line written raw meanwhile; one that never comes only
     * delays what follows), and then the probes, oldest first, each
     * refused (probeRefused: bit by family). Once every family that makes
     * probes was refused, the line comes back another way: the port is
     * closed and opened again and the modem set up again (reopenDue, done
     * for the owner whose command waits; reopenQueued: its task is
     * queued). */
    uint32_t answersDue;
    uint8_t probeRefused;
    uint8_t reopenDue;
    uint8_t reopenQueued;
    /* The ESC that ends a text input is being written: the line takes one
     * write at a time, so a command asked meanwhile is written (or its
     * probe) once the ESC is. */
    uint8_t escWriting;
    /* The failure of the set-up the alert log named (0 until one is, and
     * again once a set-up came through): a phone that keeps failing, the
     * same way or by turns, is named once, not at every retry. */
    int32_t failNamed;
} ZQ_Engine_ModemDevice;

typedef struct ZQ_Engine_ModemUser {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_Engine_ModemDevice *device;
    int32_t type;
    ZQ_Engine_ModemListenCompletion listenCompl;
    ZQ_Engine_OpCompletion grabCompl;
    int32_t op;
    ZQ_Engine_IOCompletion opCompl;
    void *opTag;
    uint8_t opTimed;
    ZQ_Res_Handle opTimer;
    uint32_t opReadSize;
    uint8_t *opReadBuff;
    uint32_t opReadTermCount;
    const char *opReadTerm[ZQ_ENGINE_MODEM_TERMS];
    /* The command line as the modem echoes it ("AT...\r"): the command's
     * answer begins behind it; empty when the answer is not sought so. */
    char opEcho[ZQ_ENGINE_MODEM_COMMAND_MAX + 2];
    /* The answer is sought behind the echo: what comes before it answers
     * an earlier command (unless an answer comes and no echo does: a
     * modem that does not echo). Otherwise an echo is only taken out of
     * the answer. */
    uint8_t opEchoSought;
    /* The command waits for the line to come back in step (the answer of
     * a probe), or for an indication behind an earlier answer to be read
     * to its end, before it is sent; the command's time-out, started again
     * once it is sent. */
    uint8_t opProbe;
    int32_t opWaitSecs;
    /* The command's answer came, and an indication right behind it whose
     * lines have not all arrived is read to its end first (2: no longer,
     * its time is up). */
    uint8_t opUnitWait;
    /* The command is answered by a prompt for text ("> ", ZQ_Engine_
     * ModemPrompt): sent with CR alone, ended by the prompt. */
    uint8_t opPrompt;
    /* What follows the command's answer stays in the buffer for the next
     * command to read, instead of being kept for the listeners (the
     * set-up's first command: what follows may be its own answer, when the
     * answer to the ESC in front of it was read in its place; the probe's
     * reading passes it over). */
    uint8_t opRestKept;
    /* When the operation began or the modem last said something during
     * it, on the dispatcher's waited time (_ZQ_Engine_ProcessWaitedMs):
     * the modem is working on its answer meanwhile. */
    int64_t opSince;
    ZQ_Engine_OpCompletion disconnectCompl;
    ZQ_Engine_OpCompletion closeCompl;
    void *tag;
} ZQ_Engine_ModemUser;

ZQ_RS _ZQ_Engine_ModemLibStart(void);
/* TRUE while an owner waits for its modem's answer (a command, a read or a
 * hang-up) and the modem was asked or said something within the last
 * ZQ_ENGINE_MODEM_PEER_WORKING_SECS seconds of real time the dispatcher
 * spent waiting (its own work, and time a busy machine kept it from
 * running, do not count): the modem is taken to be working on its answer,
 * and the virtual clock runs no faster than the real one meanwhile. A
 * modem quiet for longer is silent. */
#define ZQ_ENGINE_MODEM_PEER_WORKING_SECS 1
ZQ_BOOL _ZQ_Engine_ModemAwaitingPeer(void);
ZQ_RS _ZQ_Engine_ModemLibStop(void);

/* The machine: tables (modem_am), driver (modem_af), actions (modem_acts). */
extern const ZQ_Machine _Modem_Machine;
void _Modem_StateMachine(int state, int event, int *action, int *nextState);
int _Modem_Start(int state, int event, void *eventContext, int32_t *resultState);
int _Modem_Reset(void *eventContext);
int _Modem_Noop(void *eventContext);
int _Modem_Select(void *eventContext);
int _Modem_Open(void *eventContext);
int _Modem_Initialize(void *eventContext);
int _Modem_Notify(void *eventContext);
int _Modem_Grab(void *eventContext);
int _Modem_Ungrab(void *eventContext);
int _Modem_Retry(void *eventContext);
int _Modem_Reopen(void *eventContext);
/* Arms the retry of a failed device (once). */
void _ZQ_Engine_ModemRetryArm(ZQ_Engine_ModemDevice *device);
/* "/engine/modems/retry_delay_secs" (at least 1, at most
 * ZQ_ENGINE_MODEM_RETRY_DELAY_MAX). */
int32_t _ZQ_Engine_ModemRetryDelaySecs(void);
/* Feeds an event to a device's machine. */
void _ZQ_Engine_ModemFeed(ZQ_Engine_ModemDevice *device, int event);

/* Writes an ESC, which ends the modem's text input unsent (a modem in
 * command mode discards it): a command asked meanwhile is written (or its
 * probe) once the ESC is. */
void _ZQ_Engine_ModemEsc(ZQ_Engine_ModemDevice *device);
/* The line may be out of step by an answer that may never come (one to the
 * ESC the set-up begins with, which only a modem that was in its text input
 * gives): the next command goes behind a probe, and the answer is not
 * counted among those due, so that a refusal of the probe settles it. */
void _ZQ_Engine_ModemStepDoubt(ZQ_Engine_ModemDevice *device);
/* The owner of a device (NULL when none). */
ZQ_Engine_ModemUser *_ZQ_Engine_ModemOwner(ZQ_Engine_ModemDevice *device);
/* Takes a user out of its list, stops its timer and destroys it. */
void _ZQ_Engine_ModemUserDestroy(ZQ_Engine_ModemUser *user);
/* Starts an AT command for user (the owner); see ZQ_Engine_ModemCommand
 * (prompt: see ZQ_Engine_ModemPrompt). */
ZQ_RS _ZQ_Engine_ModemCommandStart(ZQ_Engine_ModemUser *user, const char *command, int32_t waitSecs,
                                   const char *const *terms, uint32_t termMax, uint32_t replySize, char *reply,
                                   ZQ_Engine_IOCompletion done, void *tag, ZQ_BOOL prompt);
/* Queues (once) the hand-over of the next line waiting for the listeners
 * of a listening device: saved bytes first, then a received block that
 * ends a line. Each hand-over is a dispatcher task of its own and queues
 * the next while lines wait and nobody owns the device. */
ZQ_RS _ZQ_Engine_ModemLinesQueue(ZQ_Engine_ModemDevice *device);
/* The device-open completion (tag: the device). */
void _ZQ_Engine_ModemDeviceOpenComplete(void *tag, ZQ_RS rs);

/* ---- Reading what the modem says (pure functions over the buffer) ---- */

/* Length of the first unsolicited line of data, its CR LF included, when
 * data ends with CR LF: the first CR LF at or after offset 2 ends it (data
 * of nothing but CR LF is one line). 0 while data does not end with CR LF. */
uint32_t _ZQ_Engine_ModemFirstLine(const uint8_t *data, uint32_t size);
/* Length of the next line of data (the first CR LF at or after offset 2
 * ends it, CR LF included); all of data when no CR LF ends a line. */
uint32_t _ZQ_Engine_ModemNextLine(const uint8_t *data, uint32_t size);
/* Whether a command's reply in data[0..size) has ended: 1 with *rs,
 * *replyLen (the part handed to the caller) and *used (the reply with its
 * final result; lines behind it, such as an indication right behind the
 * final result or the echo of the command's LF, are not the reply's) when
 * it has, 0 while it waits. Held data is read line by line: the first line
 * end that closes the reply wins. limit is the caller's reply size: a reply that
 * reaches it without an ending gives ZQ_RSBufferOverflow (all used).
 * hangUp reads a hang-up's answer ("OK", "NO CARRIER", "ERROR"; no
 * terminators). */
int _ZQ_Engine_ModemReplyEnd(const uint8_t *data, uint32_t size, uint32_t limit, const char *const *terms,
                             uint32_t termCount, ZQ_BOOL hangUp, ZQ_RS *rs, uint32_t *replyLen, uint32_t *used);
/* The bytes at the head of data that come before a command's answer, when
 * the answer begins behind the command's echo: through the end of the
 * echo when data holds it (*found 1), else all but those at the end that
 * may begin it (*found 0). */
uint32_t _ZQ_Engine_ModemEchoSkip(const uint8_t *data, uint32_t size, const char *echo, int *found);
/* Where the echo of a command stands in data as a line of its own (at the
 * start of data or of a line): its offset, or -1. */
int32_t _ZQ_Engine_ModemEchoAt(const uint8_t *data, uint32_t size, const char *echo);
/* What a modem out of step said, read for the answers of the probes that
 * wait (answers[0..count), oldest first: the lines each is answered with
 * before its OK, '\n' apart, at most ZQ_ENGINE_MODEM_PROBE_LINES; a number
 * read by its value): an answer is its lines right before an OK, wherever
 * they begin (lines of earlier answers before them pass). Returns how many
 * of them are settled: the newest whose answer was read and those before
 * it (the modem answers in order); count once the newest's came, with
 * *used the bytes through its OK. Otherwise *used is the whole lines read
 * (answers of earlier commands, to be dropped), short of the longest run
 * of lines at the end that begins an awaited answer and of an indication
 * whose unit's line is still to come, and *finals the final result codes
 * (OK, ERROR, +CME ERROR, +CMS ERROR, a call's) among them. Of those, the
 * indications of a message, a report or a call (+CMT, +CMTI, +CDS, +CDSI,
 * +CBM, +CBMI with the unit's line behind each that carries one, RING,
 * +CRING) are copied to kept as the modem writes them (*keptLen bytes,
 * each line with CR LF before and behind, a unit's line right behind its
 * own: room for size + 2 * lines bytes), for the listeners. */
int _ZQ_Engine_ModemProbeEnd(const uint8_t *data, uint32_t size, const char *const *answers, uint32_t count,
                             uint8_t *kept, uint32_t *keptLen, uint32_t *used, uint32_t *finals);
/* The error results (ERROR, +CME ERROR, +CMS ERROR) among the whole lines
 * of data, as _ZQ_Engine_ModemProbeEnd counts the final results. */
uint32_t _ZQ_Engine_ModemErrorsIn(const uint8_t *data, uint32_t size);
/* Whether data, what the modem wrote behind an answer's final result,
 * ends inside an indication: one that carries a unit (+CMT, +CDS, +CBM)
 * whose unit's line has not come whole, or a line begun that is or may
 * become an indication (+CMT, +CMTI, +CDS, +CDSI, +CBM, +CBMI, RING,
 * +CRING). The answer is not closed in front of it: read on to its end. */
int _ZQ_Engine_ModemUnitOpen(const uint8_t *data, uint32_t size);
/* Where a prompt for text ("> " at the start of data or of a line) stands
 * in data, or -1. */
int32_t _ZQ_Engine_ModemPromptAt(const uint8_t *data, uint32_t size);
/* The probe numbered number of a family (ModemProbeParameters: ten reads
 * of S3, S4 and S5; ModemProbeIdentity: seven of +GMI, +GMM and +GCAP, of
 * those whose identification lines, identity[0..3), are given and are read
 * as none of the others, none of the parameters' values, no indication and
 * no OK), the number written in their digits: its command line (CR LF
 * ended, at most 40 characters behind AT) and the lines of its answer
 * before OK ('\n' apart). 1, or 0 when the family has no probe of that
 * number (fewer than two reads to make it of, or a number past the last).
 * Two probes of different numbers or families are answered differently,
 * and neither answer ends the other. */
int _ZQ_Engine_ModemProbeCode(int family, const char *const identity[3], uint32_t number,
                              char command[ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX],
                              char answer[ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX]);
/* The three identification lines of a reply: 0, or ZQ_RSDeviceError when
 * there are fewer than three. */
ZQ_RS _ZQ_Engine_ModemIdentity(const char *reply, char manufacturer[64], char model[64], char capabilities[64]);

ZQ_END_C

#endif
