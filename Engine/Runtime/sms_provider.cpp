/* The SMS provider registry. */
#include <string.h>

#include "engine_internal.h"
#include "sms_provider_internal.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Keeps SMS providers under their names as sets of function pointers and passes the operations on
// open channels to them. Opening finds a provider by name, creates a channel record that points at
// it and calls its open function; send, receive and close then go through that pointer. A channel
// has two handles: its own, which the caller holds, and the provider's, which is passed to the
// provider's functions. The library must be started first, since that creates both record types.
struct ZQ_Engine_SMSFunctions {
    ZQ_Engine_SMSOpenFunc open;
    ZQ_Engine_SMSCloseFunc close;
    ZQ_Engine_SMSSendFunc send;
    ZQ_Engine_SMSReceiveFunc receive;
};

struct ZQ_Engine_SMSHandler {
    ZQ_Res_Handle handle;
    char name[ZQ_ENGINE_SMS_NAME_MAX];
    uint32_t flags;
    ZQ_Engine_SMSFunctions funcs;
    // Both id lists end with a 0, so each holds at most ZQ_ENGINE_SMS_IDS - 1 ids.
    uint32_t requiredIds[ZQ_ENGINE_SMS_IDS];
    uint32_t optionalIds[ZQ_ENGINE_SMS_IDS];
};

struct ZQ_Engine_SMS {
    ZQ_Res_Handle handle;
    // The provider's own handle for the channel. Its open function gets the address of this field,
    // and the later calls pass the same address.
    ZQ_Res_Handle smsHandle;
    ZQ_Engine_SMSHandler *handler;
    // Held only until the open completes, then cleared, so that the caller hears of it once at
    // most.
    ZQ_Engine_OpCompletion openCompl;
    void *openTag;
};

bool started = false;

#define SMS_FAIL(what, rs) ZQ_TRACE_FAIL("Engine:SMS", what ": failed (%s)", ZQ_RS_ToString(rs))

// Walks the handler records and keeps the first whose name matches exactly, case included. A null
// name gives null, which the callers that look a provider up report as not found.
ZQ_Engine_SMSHandler *handlerFind(const char *name)
{
    struct Find {
        const char *name;
        ZQ_Engine_SMSHandler *found;
    } f{name, nullptr};
    if (name == nullptr)
        return nullptr;
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_SMS_HANDLER,
        [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
            auto *h = static_cast<ZQ_Engine_SMSHandler *>(payload);
            auto *fd = static_cast<Find *>(context);
            if (fd->found == nullptr && strcmp(h->name, fd->name) == 0)
                fd->found = h;
            return ZQ_RSNoError;
        },
        &f);
    return f.found;
}

// Stops at the first 0 or after ZQ_ENGINE_SMS_IDS - 1 ids and never writes the last slot. If the
// constant were 4, a list of five ids would keep the first three. A null list copies nothing.
void idsCopy(uint32_t out[ZQ_ENGINE_SMS_IDS], const uint32_t *in)
{
    for (int i = 0; in != nullptr && i < ZQ_ENGINE_SMS_IDS - 1 && in[i] != 0; i++)
        out[i] = in[i];
}

// Checks for a started library before the search, so close, send and receive need no test of their
// own.
ZQ_RS channelFind(ZQ_Res_Handle handle, ZQ_Engine_SMS **sms)
{
    if (!started)
        return ZQ_RSNotInitialized;
    return zqEngineResFind(ZQ_RES_TYPE_SMS, handle, sms);
}

// The handle is copied because it is stored in the record that this call destroys.
void channelDestroy(ZQ_Engine_SMS *sms)
{
    ZQ_Res_Handle h = sms->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_SMS, &h);
}

/* The completion handed to every provider's open (tag: the channel's
 * handle). */
void ZQ_Engine_SMSOpenCompletion(void *tag, ZQ_RS rs)
{
    ZQ_Engine_SMS *sms = nullptr;
    // The channel is looked up by handle and not by pointer, so a completion that comes after the
    // channel has gone is dropped.
    if (channelFind(zqEngineTagHandle(tag), &sms) != ZQ_RSNoError)
        return;
    // Both values are taken out of the record first: a failed open destroys it below, and the
    // caller's completion may close the channel itself.
    ZQ_Engine_OpCompletion done = sms->openCompl;
    void *openTag = sms->openTag;
    sms->openCompl = nullptr;
    sms->openTag = nullptr;
    if (rs != ZQ_RSNoError)
        channelDestroy(sms);
    if (done != nullptr)
        done(openTag, rs);
}

}  // namespace

ZQ_RS _ZQ_Engine_SMSLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:SMS", "SMSLibStart");
    ZQ_RS rs = zqEngineResTypesCreate({{ZQ_RES_TYPE_SMS_HANDLER, "SMS Handler", sizeof(ZQ_Engine_SMSHandler)},
                                       {ZQ_RES_TYPE_SMS, "SMS", sizeof(ZQ_Engine_SMS)}});
    if (rs != ZQ_RSNoError) {
        SMS_FAIL("SMSLibStart", rs);
        return rs;
    }
    started = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SMSLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:SMS", "SMSLibStop");
    // Channels go before handlers because each channel points at its handler, and the types go
    // last, once their records are gone.
    zqEngineResDestroyAll(ZQ_RES_TYPE_SMS);
    zqEngineResDestroyAll(ZQ_RES_TYPE_SMS_HANDLER);
    ZQ_RS rs = zqEngineResTypesDestroy({ZQ_RES_TYPE_SMS, ZQ_RES_TYPE_SMS_HANDLER});
    if (rs != ZQ_RSNoError)
        SMS_FAIL("SMSLibStop", rs);
    started = false;
    return rs;
}

ZQ_RS ZQ_Engine_SMSRegister(const char *name, uint32_t flags, ZQ_Engine_SMSOpenFunc open, const uint32_t *requiredIds,
                            const uint32_t *optionalIds, ZQ_Engine_SMSCloseFunc close, ZQ_Engine_SMSSendFunc send,
                            ZQ_Engine_SMSReceiveFunc receive, ZQ_Res_Handle *handle)
{
    ZQ_TRACE_INFO("Engine:SMS", "Register");
    ZQ_RS rs = ZQ_RSNoError;
    // The checks run in this order so that the name is known not to be null before it is measured
    // and searched for. A name of exactly ZQ_ENGINE_SMS_NAME_MAX characters is refused, as the
    // terminator needs a place.
    if (!started)
        rs = ZQ_RSNotInitialized;
    else if (name == nullptr || handle == nullptr)
        rs = ZQ_RSInvalidParameter;
    else if (strlen(name) >= ZQ_ENGINE_SMS_NAME_MAX)
        rs = ZQ_RSBufferOverflow;
    else if (handlerFind(name) != nullptr)
        /* A second provider would never be reached under the name. */
        rs = ZQ_RSAlreadyExists;
    ZQ_Engine_SMSHandler *h = nullptr;
    if (rs == ZQ_RSNoError)
        rs = zqEngineResCreate(ZQ_RES_TYPE_SMS_HANDLER, &h);
    if (rs != ZQ_RSNoError) {
        SMS_FAIL("Register", rs);
        return rs;
    }
    strcpy(h->name, name);
    h->flags = flags;
    h->funcs = ZQ_Engine_SMSFunctions{open, close, send, receive};
    idsCopy(h->requiredIds, requiredIds);
    idsCopy(h->optionalIds, optionalIds);
    *handle = h->handle;
    ZQ_TRACE_INFO("Engine:SMS", "Register: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SMSDeregister(ZQ_Res_Handle handle)
{
    ZQ_TRACE_INFO("Engine:SMS", "Deregister");
    if (!started)
        return ZQ_RSNotInitialized;
    ZQ_Engine_SMSHandler *h = nullptr;
    ZQ_RS rs = zqEngineResFind(ZQ_RES_TYPE_SMS_HANDLER, handle, &h);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Res_Destroy(ZQ_RES_TYPE_SMS_HANDLER, &handle);
    if (rs != ZQ_RSNoError) {
        SMS_FAIL("HandlerRemove", rs);
        return rs;
    }
    ZQ_TRACE_INFO("Engine:SMS", "Deregister: success");
    return ZQ_RSNoError;
}

// The names point into the handler records and hold only while the provider stays registered. The
// count is the number of names written, not of providers: with five registered and max 3 it is 3.
// Before a start it is 0, without an error.
ZQ_RS ZQ_Engine_SMSProviders(uint32_t max, uint32_t *count, const char **provs)
{
    struct Listing {
        uint32_t max, n;
        const char **out;
    } l{max, 0, provs};
    if (started)
        ZQ_Res_Iterate(
            ZQ_RES_TYPE_SMS_HANDLER,
            [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
                auto *li = static_cast<Listing *>(context);
                if (li->n < li->max)
                    li->out[li->n++] = static_cast<ZQ_Engine_SMSHandler *>(payload)->name;
                return ZQ_RSNoError;
            },
            &l);
    if (count != nullptr)
        *count = l.n;
    return ZQ_RSNoError;
}

// The id lists returned are the record's own arrays, not copies, and hold only while the provider
// is registered. Each output may be null when it is not wanted.
ZQ_RS ZQ_Engine_SMSProviderQuery(const char *prov, uint32_t *flags, const uint32_t **reqs, const uint32_t **opts)
{
    if (!started)
        return ZQ_RSNotInitialized;
    ZQ_Engine_SMSHandler *h = handlerFind(prov);
    if (h == nullptr)
        return ZQ_RSNotFound;
    if (flags != nullptr)
        *flags = h->flags;
    if (reqs != nullptr)
        *reqs = h->requiredIds;
    if (opts != nullptr)
        *opts = h->optionalIds;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SMSOpen(const ZQ_WCHAR *user, const char *handlerName, const char *address, uint32_t itemCount,
                        const ZQ_Message_Item *items, ZQ_Res_Handle *handle, ZQ_Engine_OpCompletion compl_, void *tag)
{
    ZQ_TRACE_INFO("Engine:SMS", "Open");
    if (!started)
        return ZQ_RSNotInitialized;
    ZQ_RS rs = ZQ_RSNoError;
    ZQ_Engine_SMSHandler *h = handlerFind(handlerName);
    ZQ_Engine_SMS *sms = nullptr;
    if (handle == nullptr)
        rs = ZQ_RSInvalidParameter;
    else if (h == nullptr)
        rs = ZQ_RSNotFound;
    else if (h->funcs.open == nullptr)
        rs = ZQ_RSUnsupportedOperation;
    if (rs == ZQ_RSNoError)
        rs = zqEngineResCreate(ZQ_RES_TYPE_SMS, &sms);
    if (rs != ZQ_RSNoError) {
        SMS_FAIL("Open", rs);
        return rs;
    }
    sms->handler = h;
    sms->openCompl = compl_;
    sms->openTag = tag;
    // Copied before the provider is called, because a completion with a failure that runs inside
    // that call destroys the channel; sms may not be read afterwards without a new lookup.
    ZQ_Res_Handle own = sms->handle;
    // The provider gets the registry's completion instead of the caller's, with the channel's
    // handle as its tag, so that a failed open can remove the channel before the caller hears of
    // it.
    rs = h->funcs.open(user, address, itemCount, items, &sms->smsHandle, ZQ_Engine_SMSOpenCompletion,
                       zqEngineHandleTag(own));
    if (rs != ZQ_RSNoError) {
        /* Gone at once: the channel, and with it any completion. */
        if (channelFind(own, &sms) == ZQ_RSNoError)
            channelDestroy(sms);
        SMS_FAIL("Open", rs);
        return rs;
    }
    *handle = own;
    ZQ_TRACE_INFO("Engine:SMS", "Open: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SMSClose(ZQ_Res_Handle handle)
{
    ZQ_TRACE_INFO("Engine:SMS", "Close");
    ZQ_Engine_SMS *sms = nullptr;
    ZQ_RS rs = channelFind(handle, &sms);
    // When the provider has no close function or its close fails, the channel stays open and the
    // handle stays valid.
    if (rs == ZQ_RSNoError)
        rs = sms->handler->funcs.close != nullptr ? sms->handler->funcs.close(&sms->smsHandle)
                                                  : ZQ_RSUnsupportedOperation;
    if (rs != ZQ_RSNoError) {
        SMS_FAIL("Close", rs);
        return rs;
    }
    // Looked up again, since the provider's close may have led to the channel's removal already.
    if (channelFind(handle, &sms) == ZQ_RSNoError)
        channelDestroy(sms);
    ZQ_TRACE_INFO("Engine:SMS", "Close: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SMSSend(ZQ_Res_Handle handle, const ZQ_WCHAR *user, const char *address, ZQ_SMS_Message *msg,
                        ZQ_Engine_OpCompletion compl_, void *tag)
{
    ZQ_TRACE_INFO("Engine:SMS", "Send");
    ZQ_Engine_SMS *sms = nullptr;
    ZQ_RS rs = channelFind(handle, &sms);
    // The completion and tag go straight to the provider, which calls them without passing through
    // the registry. An error returned here comes from the lookup or from the provider.
    if (rs == ZQ_RSNoError)
        rs = sms->handler->funcs.send != nullptr
                 ? sms->handler->funcs.send(&sms->smsHandle, user, address, msg, compl_, tag)
                 : ZQ_RSUnsupportedOperation;
    if (rs != ZQ_RSNoError) {
        SMS_FAIL("Send", rs);
        return rs;
    }
    ZQ_TRACE_INFO("Engine:SMS", "Send: success");
    return ZQ_RSNoError;
}

// Like a send, this hands the caller's completion to the provider untouched; nothing about the
// receive is kept in the channel record.
ZQ_RS ZQ_Engine_SMSReceive(ZQ_Res_Handle handle, ZQ_Engine_SMSReceiveCompletion compl_, void *tag)
{
    ZQ_TRACE_INFO("Engine:SMS", "Receive");
    ZQ_Engine_SMS *sms = nullptr;
    ZQ_RS rs = channelFind(handle, &sms);
    if (rs == ZQ_RSNoError)
        rs = sms->handler->funcs.receive != nullptr ? sms->handler->funcs.receive(&sms->smsHandle, compl_, tag)
                                                    : ZQ_RSUnsupportedOperation;
    if (rs != ZQ_RSNoError) {
        SMS_FAIL("Receive", rs);
        return rs;
    }
    ZQ_TRACE_INFO("Engine:SMS", "Receive: success");
    return ZQ_RSNoError;
}
