/* The registry of SMS providers: channel modules that reach a short-message
 * service register under a name ("SMS GSM", "SMS ISDN", "SMS Modem") with
 * four operations; users open channels by provider name and send through
 * them. A thin synchronous layer: results of a provider's own work come
 * through the completions it calls. */
#ifndef ZQ_SMS_PROVIDER_H
#define ZQ_SMS_PROVIDER_H

#include "zq_defs.h"
#include "zq_message_blob.h"
#include "zq_process.h"
#include "zq_res_types.h"
#include "zq_sms.h"

ZQ_BEGIN_C

#define ZQ_ENGINE_SMS_NAME_MAX 32
#define ZQ_ENGINE_SMS_IDS 16
/* Provider flag: it receives messages for its users. */
#define ZQ_ENGINE_SMS_CAN_RECEIVE 0x1u

/* What a provider knows of a received message beyond its content.
 *
 * The record has two layouts, told apart by ZQ_ENGINE_SMS_SLOTTED in its
 * flags (at the same place in both): the earlier one, of providers built
 * before slots, ends behind flags (id and flags, HELD the only flag); the
 * present one, with the flag set, holds slot too. A receiver reads slot,
 * and the flags UNREAD and RELEASED, only in a record that has the flag;
 * a provider built against this header sets it in every record. */
#define ZQ_ENGINE_SMS_ID_SIZE 72
#define ZQ_ENGINE_SMS_SLOT_SIZE 16
typedef struct ZQ_Engine_SMSReceived {
    /* The message as the provider received it (a digest of its PDU): the
     * same message handed over again, by a delete that failed or after a
     * restart, has the same id. Two messages of the same content (the same
     * text sent twice within a second) have it too, so the id is read with
     * the slot and the flags below. Empty when the provider has none (each
     * message is then a new one). */
    char id[ZQ_ENGINE_SMS_ID_SIZE];
    /* ZQ_ENGINE_SMS_HELD: the provider keeps the message (a phone's stored
     * one) until a receiver has kept it, and hands it over again later.
     * ZQ_ENGINE_SMS_UNREAD: the provider knows it never handed the message
     * over before (the phone reports it unread): a known id names another
     * message of the same content.
     * ZQ_ENGINE_SMS_RELEASED: no new message: the provider lets go of
     * the one it held in the slot (the phone is told to delete it; should
     * it stay after all, the provider hands it over again), so that the
     * reference of its id and slot no longer stands: the next message the
     * slot holds is another, whatever its content and status. The status:
     * 0 when the receiver had the reference, ZQ_RSNotFound when not.
     * ZQ_ENGINE_SMS_RESTORED: no new message: the provider holds the one
     * it let go of after all (the phone refused its delete): the receiver
     * that had its reference has it again.
     * ZQ_ENGINE_SMS_SLOTTED: the record has the present layout (above). */
    uint32_t flags;
    /* Where the provider holds the message (a phone's memory and index,
     * "SM 3"): the same message handed over again comes from the same
     * slot, another of the same content from another, or from the same
     * one unread or after the slot was released. Empty when the provider
     * holds it nowhere. */
    char slot[ZQ_ENGINE_SMS_SLOT_SIZE];
} ZQ_Engine_SMSReceived;
#define ZQ_ENGINE_SMS_HELD 0x1u
#define ZQ_ENGINE_SMS_UNREAD 0x2u
#define ZQ_ENGINE_SMS_RELEASED 0x4u
#define ZQ_ENGINE_SMS_RESTORED 0x8u
#define ZQ_ENGINE_SMS_SLOTTED 0x80000000u
/* The bytes of a record of the earlier layout (id and flags). */
#define ZQ_ENGINE_SMS_RECEIVED_EARLIER_SIZE (ZQ_ENGINE_SMS_ID_SIZE + 4)

/* A received message, valid during the call; msg NULL (and received NULL)
 * when the channel can receive no more (its device went away): the channel
 * is of no further use and is to be closed. The status says what became
 * of the message:
 * - 0: kept, its event journalled (now, or before under the same id and
 *   slot);
 * - ZQ_RSRejected: not for this receiver (not from its owner), which is
 *   never "kept": the provider offers it to the other receivers of the
 *   device, and is done with it only once every one has refused it;
 * - ZQ_RSIncomplete (only for a message the provider holds): a part of a
 *   longer message, taken in until the rest has come; it is kept once the
 *   whole is, and is to be handed over again until then;
 * - anything else: it could not be kept, so that a provider that can
 *   keeps it (a phone's stored message stays there) and hands it over
 *   again later. Ignored for msg NULL.
 * A record with ZQ_ENGINE_SMS_RELEASED brings the message let go of, to be
 * forgotten, not taken; one with ZQ_ENGINE_SMS_RESTORED the message whose
 * reference stands again, not taken either. */
typedef ZQ_RS (*ZQ_Engine_SMSReceiveCompletion)(void *tag, ZQ_SMS_Message *msg, const ZQ_Engine_SMSReceived *received);
typedef ZQ_RS (*ZQ_Engine_SMSOpenFunc)(const ZQ_WCHAR *user, const char *address, uint32_t itemCount,
                                       const ZQ_Message_Item *items, ZQ_Res_Handle *sms, ZQ_Engine_OpCompletion done,
                                       void *tag);
typedef ZQ_RS (*ZQ_Engine_SMSCloseFunc)(ZQ_Res_Handle *sms);
typedef ZQ_RS (*ZQ_Engine_SMSSendFunc)(ZQ_Res_Handle *sms, const ZQ_WCHAR *user, const char *address,
                                       ZQ_SMS_Message *msg, ZQ_Engine_OpCompletion done, void *tag);
typedef ZQ_RS (*ZQ_Engine_SMSReceiveFunc)(ZQ_Res_Handle *sms, ZQ_Engine_SMSReceiveCompletion done, void *tag);

/* Registers a provider: ZQ_RSBufferOverflow for a name of 32 characters or
 * more, ZQ_RSAlreadyExists when a provider of that name is registered; id
 * lists end with 0 and are kept up to 15 ids. */
ZQ_API ZQ_RS ZQ_Engine_SMSRegister(const char *name, uint32_t flags, ZQ_Engine_SMSOpenFunc open,
                                   const uint32_t *requiredIds, const uint32_t *optionalIds,
                                   ZQ_Engine_SMSCloseFunc close, ZQ_Engine_SMSSendFunc send,
                                   ZQ_Engine_SMSReceiveFunc receive, ZQ_Res_Handle *handle);
/* Withdraws a provider; its open channels stay (it must outlive them). */
ZQ_API ZQ_RS ZQ_Engine_SMSDeregister(ZQ_Res_Handle handle);
/* Names of the providers in registration order, at most max; valid while
 * they stay registered. */
ZQ_API ZQ_RS ZQ_Engine_SMSProviders(uint32_t max, uint32_t *count, const char **provs);
/* A provider's flags and 0-terminated id lists (each out may be NULL);
 * ZQ_RSNotFound. */
ZQ_API ZQ_RS ZQ_Engine_SMSProviderQuery(const char *prov, uint32_t *flags, const uint32_t **reqs,
                                        const uint32_t **opts);
/* Opens a channel through the provider named handlerName: *handle at once;
 * done(tag, rs) when the provider has opened it (a failure there ends the
 * channel). A provider open that fails at once returns its status, leaves
 * no channel and never calls done. */
ZQ_API ZQ_RS ZQ_Engine_SMSOpen(const ZQ_WCHAR *user, const char *handlerName, const char *address,
                               uint32_t itemCount, const ZQ_Message_Item *items, ZQ_Res_Handle *handle,
                               ZQ_Engine_OpCompletion done, void *tag);
/* Closes through the provider; a failing provider close keeps the channel. */
ZQ_API ZQ_RS ZQ_Engine_SMSClose(ZQ_Res_Handle handle);
ZQ_API ZQ_RS ZQ_Engine_SMSSend(ZQ_Res_Handle handle, const ZQ_WCHAR *user, const char *address, ZQ_SMS_Message *msg,
                               ZQ_Engine_OpCompletion done, void *tag);
ZQ_API ZQ_RS ZQ_Engine_SMSReceive(ZQ_Res_Handle handle, ZQ_Engine_SMSReceiveCompletion done, void *tag);

ZQ_END_C

#endif
