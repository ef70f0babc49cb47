/* The GSM module's records and the routines its parts share: the channel
 * (provider record "GSM") opened on a modem with its set-up dialogue
 * (gsm_mod.cpp), receiving SMS through it (gsm_receive.cpp) and sending
 * (gsm_transfer.cpp). Everything runs on the engine's dispatcher.
 *
 * Completions given to the modem layer carry the record's handle, not its
 * address: a completion that arrives after the record ended finds nothing
 * and does nothing. */
#ifndef ZQ_GSM_INTERNAL_H
#define ZQ_GSM_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "gsm_reply.h"
#include "zq_list.h"
#include "zq_modem.h"
#include "zq_sms.h"
#include "zq_sms_provider.h"
#include "zq_sms_queued.h"

#define ZQ_GSM_MODULE "GSM"
#define ZQ_GSM_PROVIDER "SMS GSM"
#define ZQ_GSM_READ_BUFF 512
#define ZQ_GSM_WRITE_BUFF 512
/* Stored messages one listing takes; more are taken by a listing again. */
#define ZQ_GSM_LIST_MAX 256
/* Seconds until what the phone keeps back is listed again: a message the
 * receiver could not keep, a part of a longer one taken in, one journalled
 * but not deleted, a listing that failed. */
#define ZQ_GSM_RETRY_SECS 120

typedef struct ZQ_GSM {
    ZQ_Res_Handle handle;
    uint8_t listenActive;
    uint8_t grabbedActive;
    ZQ_Res_Handle listenHandle;
    ZQ_Res_Handle grabbedHandle;
    ZQ_WCHAR user[64];
    char address[128];
    char device[260];
    char manufacturer[32];
    char model[32];
    uint32_t devicePhase;
    uint32_t deviceAck;
    uint32_t deviceMode;
    uint32_t deviceListen;
    uint32_t deviceIncoming;
    uint32_t deviceBroadcast;
    uint32_t deviceReports;
    uint32_t deviceBuffer;
    char smsc[20];
    uint32_t readTimeoutSecs;
    uint32_t grabTimeoutSecs;
    char readBuff[ZQ_GSM_READ_BUFF];
    uint32_t readBuffUsed;
    uint32_t readBuffSize;
    char writePrompt[32];
    char writeBuff[ZQ_GSM_WRITE_BUFF];
    uint32_t writeBuffUsed;
    uint32_t writeBuffSize;
    ZQ_Engine_OpCompletion openCompl;
    void *openComplTag;
    ZQ_Engine_SMSReceiveCompletion recvCompl;
    void *recvComplTag;
    int32_t msgType;
    char msgStorage[4];
    uint32_t msgIndex;
    ZQ_ListTag msgList;
    ZQ_ListTag msgActive;
    uint8_t sendOutstanding; /* the PDU's write has not completed yet */
    /* Set-up has reported to the opener (a re-grant's set-up reports no
     * more). */
    uint8_t opened;
    /* What the grant in progress is for. */
    uint8_t grabPurpose;
    /* The phone's stored messages are to be listed: an indication had to
     * be dropped, or the memory was reported full. */
    uint8_t listDue;
    /* A listing runs: the indices it found (listCount, more when
     * listMore), taken one by one from listNext; listTaken of them were
     * deleted. listSkip: the listing's line being read is too long and is
     * passed over. */
    uint8_t listing;
    uint8_t listMore;
    uint8_t listSkip;
    uint32_t listCount;
    uint32_t listNext;
    uint32_t listTaken;
    /* Reads of the listing in a row that failed. */
    uint32_t listFailed;
    uint32_t listIndex[ZQ_GSM_LIST_MAX];
    /* The status of each listed message as the listing gave it (0 received
     * unread, 1 received read: the listing itself marks them read). */
    uint8_t listStat[ZQ_GSM_LIST_MAX];
    /* The stored message being fetched: its status before the service
     * read it; its PDU (hexadecimal, empty when the reader refused it),
     * whose receivers hear before its delete is sent. */
    uint32_t msgStat;
    char msgPdu[2 * ZQ_GSM_PDU_MAX + 1];
    /* The receiver that let go of the message's reference before its
     * delete was sent (it gets it back should the phone refuse the
     * delete). */
    ZQ_Res_Handle releasedBy;
    /* The phone refuses AT+CPMS="<mem>": listings and reads go without
     * it, on the memory the phone has selected. */
    uint8_t cpmsRefused;
    /* A read without AT+CPMS is tried after the phone answered ERROR. */
    uint8_t cpmsTrial;
    /* The listing runs without AT+CPMS (listPlain); its answer has begun
     * (listAnswered: a lone OK before its +CPMS line is not its end); its
     * final result was read and what came right behind it is read on to
     * its line end (listEnded). */
    uint8_t listPlain;
    uint8_t listAnswered;
    uint8_t listEnded;
    /* The listing command's write has completed: a final result read
     * before that answers an earlier command (the phone answers a command
     * only once it has it whole), and the command's bytes stay as they
     * are until then. */
    uint8_t listWritten;
    /* The phone answered in text form: it is set up again (modeResets
     * times since the last message it gave in PDU mode). msgText: the
     * direct delivery being read came in text form. */
    uint8_t textMode;
    uint8_t modeResets;
    uint8_t msgText;
    /* A message of several parts was kept: parts of it that waited on the
     * phone are listed again. */
    uint8_t listAgain;
    /* The phone is listed again after a while (ZQ_GSM_RETRY_SECS). */
    uint8_t retryArmed;
    ZQ_Res_Handle retryTimer;
    /* The fullness of the receiving memory last reported (GSMMemory*). */
    uint8_t memoryReported;
    /* A direct delivery awaits its acknowledgement (GSMAck*); listDirect:
     * the next line read is the PDU of one (1), or its text in text form,
     * passed over (2). */
    uint8_t ackDue;
    uint8_t listDirect;
    /* The phone was taken from the channel and is asked for again, without
     * a limit; it has not come yet. The sends that wait meanwhile end when
     * the wait for the device runs out (sendWaitArmed, sendWaitTimer). */
    uint8_t phoneAway;
    uint8_t sendWaitArmed;
    ZQ_Res_Handle sendWaitTimer;
} ZQ_GSM;

enum { GSMGrabSetup = 1, GSMGrabFetch = 2, GSMGrabSend = 3 };
enum { GSMMemoryRoom = 0, GSMMemoryNearlyFull = 1, GSMMemoryFull = 2 };
enum { GSMAckKept = 1, GSMAckRefuse = 2 };

typedef ZQ_SMS_QueuedMessage ZQ_GSM_Message;

extern uint16_t ZQ_GSM_ResTypeGSM;
extern uint16_t ZQ_GSM_ResTypeMessage;

/* A handle as a completion tag and back. */
static inline void *ZQ_GSM_Tag(ZQ_Res_Handle h)
{
    return reinterpret_cast<void *>((static_cast<uintptr_t>(h.l1) << 32) | h.l2);
}
static inline ZQ_Res_Handle ZQ_GSM_Handle(void *tag)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(tag);
    return ZQ_Res_Handle{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}
/* The live channel of a tag, or NULL. */
ZQ_GSM *ZQ_GSM_Find(void *tag);

/* Gives the device back when held. */
void ZQ_GSM_DeviceRelease(ZQ_GSM *gsm);
/* The close routine of every grab: the phone was taken from the channel
 * while it held it (its line was opened and set up again, or went away).
 * Incident 403; the phone is asked for again, without a limit (also once
 * more when its line went away meanwhile), and the set-up runs again when
 * it comes (it listens anew for the channel's receiver, which keeps
 * listening meanwhile; its listing then takes what the phone holds, and
 * the waiting sends go out). A send does not wait for it longer than a
 * send's own request would: see ZQ_GSM_SendWaitArm. */
void ZQ_GSM_DeviceClosed(void *tag, ZQ_RS rs);
/* Lists the phone again after a while (once armed, until it fires). */
void ZQ_GSM_RetryArm(ZQ_GSM *gsm);
/* The set-up command that selects PDU mode and the indications. */
void ZQ_GSM_SetupCommand(const ZQ_GSM *gsm, char *text, size_t size);
ZQ_RS ZQ_GSM_Close(ZQ_Res_Handle *handle);
/* Asks for the device for the waiting sends, else for a listing that is
 * due, when nothing holds it. */
void ZQ_GSM_SendKick(ZQ_GSM *gsm);
/* The device held: lists the stored messages and takes each (a phone's
 * session begins so); the device goes back at the end. */
void ZQ_GSM_ListStart(ZQ_GSM *gsm);

/* Reads into the rest of readBuff, one byte kept for the terminator. */
ZQ_RS ZQ_GSM_ReadOn(ZQ_GSM *gsm, ZQ_Engine_IOCompletion done, void *tag);
/* Counts the bytes a read added and terminates the text. */
void ZQ_GSM_ReadAdd(ZQ_GSM *gsm, uint32_t bytes);

/* Receiving (gsm_receive.cpp). */
void ZQ_GSM_SMSListenComplete(void *tag, ZQ_RS rs, uint32_t size, const uint8_t *data);
ZQ_RS ZQ_GSM_Receive(ZQ_Res_Handle *handle, ZQ_Engine_SMSReceiveCompletion done, void *tag);
/* The channel has no listener and does not ask for the phone again: it
 * receives no more. Its receiver hears so, once (it is then no receiver of
 * the channel). */
void ZQ_GSM_ReceiverLost(ZQ_GSM *gsm);
/* The direct deliveries (a +CMT line and the PDU line behind it) that text
 * holds whole, taken as anywhere else: handed to the receivers, their
 * acknowledgement due (ackDue) under message service 1. False when the
 * channel went meanwhile. */
bool ZQ_GSM_DirectsTake(void *tag, ZQ_GSM *gsm, const char *text);
void ZQ_GSM_MessageGrabComplete(void *tag, ZQ_RS rs);
/* The device held, readBuff beginning with a direct delivery whose PDU
 * line has not come whole (behind a send's final answer): it is read on
 * and taken as a fetch, and the device goes back at the end. */
void ZQ_GSM_DirectReadOn(ZQ_GSM *gsm);

/* Sending (gsm_transfer.cpp). */
ZQ_RS ZQ_GSM_Send(ZQ_Res_Handle *handle, const ZQ_WCHAR *user, const char *address, ZQ_SMS_Message *msg,
                  ZQ_Engine_OpCompletion done, void *tag);
/* Completes every message queued or in flight with rs (queued tasks) and
 * frees them. */
void ZQ_GSM_MessagesEnd(ZQ_GSM *gsm, ZQ_RS rs);
/* Completes the message in flight, if any, with rs (a queued task); the
 * queued ones wait. */
void ZQ_GSM_SendAbort(ZQ_GSM *gsm, ZQ_RS rs);
/* The device granted for a send, or refused. */
void ZQ_GSM_SendGrabComplete(void *tag, ZQ_RS rs);
/* While the phone is away (phoneAway) and sends wait: once the wait for
 * the device (grabTimeoutSecs) has run out from the first of them, every
 * send still waiting ends with ZQ_RSTimedOut (queued tasks), as when a
 * send's own request for the device times out; the channel goes on asking
 * for the phone. Armed once, until it runs out or is ended. */
void ZQ_GSM_SendWaitArm(ZQ_GSM *gsm);
/* Ends that wait (the phone came, or the channel ends). */
void ZQ_GSM_SendWaitEnd(ZQ_GSM *gsm);

#endif
