/* Export: the registry of formats, the running exports, the record
 * dispatch and the buffered writer. */
#include <string.h>

#include <string_view>

#include "engine_failed.h"
#include "engine_text.h"
#include "exchange_internal.h"
#include "zq_account.h"
#include "zq_contact.h"
#include "zq_export.h"
#include "zq_profile.h"
#include "zq_res.h"
#include "zq_rule_store.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "zq_user.h"

namespace {

// Keeps the registry of export formats and carries an export from start to finish. Start finds the
// format by name, copies its callbacks into a new export record and runs the starter, which is
// given ZQ_Engine_ExportBufferedWrite to write through. The record calls query the engine for one
// record and hand its fields to the matching callback. What the format writes gathers in a block
// inside the export and goes to the caller's writer when the block is full. Finish runs the
// finisher, passes on the last partial block and ends the export.
const char kTrace[] = "Engine:Export";

ZQ_ENGINE_FAILED_HELPER(kTrace)

bool started = false;

// The pointer starts as null and callers test it rather than the status; a null result means the
// lookup failed, with the reason in rs.
ZQ_Engine_Export *findExport(ZQ_Res_Handle handle, ZQ_RS *rs)
{
    void *buffer = nullptr;
    *rs = ZQ_Res_Find(ZQ_RES_TYPE_EXPORT, handle, &buffer);
    return static_cast<ZQ_Engine_Export *>(buffer);
}

/* Runs one record writer of the export: the status of the lookup, the
 * query or the format. */
template <typename Write>
ZQ_RS withExport(const char *operation, ZQ_Res_Handle exportHandle, Write write)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    // Without an export the callback is skipped and rs still holds the lookup status, which is
    // then reported under the operation's name.
    if (exp != nullptr)
        rs = write(exp);
    return rs == ZQ_RSNoError ? rs : failed(operation, rs);
}

ZQ_Engine_ExportHandler *findFormat(const ZQ_WCHAR *format)
{
    return zqExchangeFormatFind<ZQ_Engine_ExportHandler>(ZQ_RES_TYPE_EXPORT_HANDLER, format);
}

} // namespace

ZQ_RS _ZQ_Engine_ExportLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_RS rs = zqExchangeTypesCreate(ZQ_RES_TYPE_EXPORT_HANDLER, "Export Handler", sizeof(ZQ_Engine_ExportHandler), ZQ_RES_TYPE_EXPORT, "Export", sizeof(ZQ_Engine_Export));
    if (rs != ZQ_RSNoError)
        return failed("ExportLibStart", rs);
    // Set only once both types exist, so a failed start can be tried again.
    started = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ExportLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    ZQ_RS rs = zqExchangeTypesDestroy(ZQ_RES_TYPE_EXPORT_HANDLER, ZQ_RES_TYPE_EXPORT);
    if (rs != ZQ_RSNoError)
        return failed("ExportLibStop", rs);
    started = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ExportHandlerAdd(const ZQ_WCHAR *format, const char *mimeType, ZQ_Engine_ExportStartFunc starter,
                                 ZQ_Engine_ExportUserFunc user, ZQ_Engine_ExportContactFunc contact,
                                 ZQ_Engine_ExportAccountFunc account, ZQ_Engine_ExportRuleFunc rule,
                                 ZQ_Engine_ExportProfileFunc profile, ZQ_Engine_ExportFinishFunc finisher, void *tag,
                                 ZQ_Res_Handle *handle)
{
    // Every callback is required, which is why the record calls and Finish use them without
    // testing for null. The tag may be null.
    if (format == nullptr || mimeType == nullptr || handle == nullptr || starter == nullptr || user == nullptr ||
        contact == nullptr || account == nullptr || rule == nullptr || profile == nullptr || finisher == nullptr ||
        zqTextLength(format) == 0 || zqTextLength(mimeType) == 0)
        return failed("HandlerAdd", ZQ_RSInvalidParameter);
    // Checked before the registration is created, so that nothing has to be undone. A name of
    // exactly ZQ_ENGINE_EXPORT_NAME_LEN characters is refused because the terminator needs a place
    // too.
    if (zqTextLength(mimeType) >= ZQ_ENGINE_EXPORT_NAME_LEN)
        return failed("HandlerAdd", ZQ_RSInvalidParameter);
    ZQ_Engine_ExportHandler *handler = nullptr;
    // A name that is already registered is not refused; lookups then take the first one in walk
    // order.
    ZQ_RS rs = zqExchangeHandlerCreate(ZQ_RES_TYPE_EXPORT_HANDLER, format, &handler);
    if (rs != ZQ_RSNoError)
        return failed("HandlerAdd", rs);
    zqCopyText(handler->mimeType, ZQ_ENGINE_EXPORT_NAME_LEN, mimeType);
    handler->tag = tag;
    handler->starter = starter;
    handler->user = user;
    handler->contact = contact;
    handler->account = account;
    handler->rule = rule;
    handler->profile = profile;
    handler->finisher = finisher;
    *handle = handler->handle;
    return ZQ_RSNoError;
}

// Exports already started hold their own copies of the callbacks and do not look the registration
// up again.
ZQ_RS ZQ_Engine_ExportHandlerRemove(ZQ_Res_Handle handle)
{
    ZQ_RS rs = zqExchangeDestroy(ZQ_RES_TYPE_EXPORT_HANDLER, handle);
    return rs == ZQ_RSNoError ? rs : failed("HandlerRemove", rs);
}

// The names are pointers into the registrations, not copies, so they must not be used after the
// format is removed. A null names array gives a count of 0.
ZQ_RS ZQ_Engine_ExportFormats(uint32_t max, uint32_t *count, const ZQ_WCHAR **names)
{
    zqExchangeFormatNames<ZQ_Engine_ExportHandler>(ZQ_RES_TYPE_EXPORT_HANDLER, max, count, names);
    return ZQ_RSNoError;
}

// Null for an unknown format; otherwise the text belongs to the registration and lasts no longer
// than it.
const char *ZQ_Engine_ExportMimeType(const ZQ_WCHAR *format)
{
    ZQ_Engine_ExportHandler *handler = findFormat(format);
    return handler != nullptr ? handler->mimeType : nullptr;
}

ZQ_RS ZQ_Engine_ExportStart(ZQ_Res_Handle currentUser, const ZQ_WCHAR *format, const char *charset,
                            ZQ_Res_Handle *exportHandle, ZQ_Engine_ExportWriteFunc writer, void *writerTag)
{
    ZQ_TRACE_INFO(kTrace, "Start");
    if (exportHandle == nullptr || writer == nullptr)
        return failed("Start", ZQ_RSInvalidParameter);
    const ZQ_WCHAR *name = nullptr;
    ZQ_Engine_TableUserEntry *info = nullptr;
    if (!zqExchangeSignedOn(currentUser, &name, &info))
        return failed("Start", ZQ_RSNotAuthorized);
    ZQ_Engine_ExportHandler *handler = findFormat(format);
    if (handler == nullptr)
        return failed("Start", ZQ_RSNotFound);
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_EXPORT, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("Start", rs);
    auto *exp = static_cast<ZQ_Engine_Export *>(buffer);
    exp->handle = h;
    // Copied so that the record calls need only the export handle and no second search for the
    // format.
    exp->user = handler->user;
    exp->contact = handler->contact;
    exp->account = handler->account;
    exp->rule = handler->rule;
    exp->profile = handler->profile;
    exp->finisher = handler->finisher;
    // The buffer and the writer must be in place before the starter runs, since it may already
    // write, for example a document header.
    exp->bufferPtr = exp->buffer;
    exp->bufferLeft = ZQ_ENGINE_EXPORT_BLOCK;
    exp->writer = writer;
    exp->writerTag = writerTag;
    // The starter fills exp->exportHandle with the format's own handle. That one, not the handle
    // returned to the caller, is passed to the later callbacks.
    rs = handler->starter(handler->tag, currentUser, name, info->administrator, &exp->exportHandle, charset,
                          ZQ_Engine_ExportBufferedWrite, exp);
    if (rs != ZQ_RSNoError) {
        // The caller's exportHandle is set only on success, so it stays untouched here.
        ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT, &h);
        return failed("Start", rs);
    }
    *exportHandle = h;
    ZQ_TRACE_INFO(kTrace, "Start: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ExportBufferedWrite(void *exportTag, uint32_t length, const void *bytes)
{
    auto *exp = static_cast<ZQ_Engine_Export *>(exportTag);
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // After a writer error nothing more is buffered; each later write returns that first error.
    if (exp->failure != ZQ_RSNoError)
        return exp->failure;
    while (length > 0) {
        // Strictly less: a piece that fills the block exactly is passed on at once, so bufferLeft
        // is never 0 between calls. With a block of 100 bytes and 30 left, a write of 150 sends
        // two full blocks (30 bytes, then 100) and leaves 20 buffered with 80 free.
        if (length < exp->bufferLeft) {
            memcpy(exp->bufferPtr, p, length);
            exp->bufferPtr += length;
            exp->bufferLeft -= length;
            return ZQ_RSNoError;
        }
        /* Fill the block up and pass it on; the rest starts the next. */
        const uint32_t fill = exp->bufferLeft;
        memcpy(exp->bufferPtr, p, fill);
        p += fill;
        length -= fill;
        exp->bufferPtr = exp->buffer;
        exp->bufferLeft = ZQ_ENGINE_EXPORT_BLOCK;
        ZQ_RS rs = exp->writer(exp->writerTag, ZQ_ENGINE_EXPORT_BLOCK, exp->buffer);
        if (rs != ZQ_RSNoError) {
            // Kept for later writes and for Finish; the unwritten rest of this piece is dropped.
            exp->failure = rs;
            return failed("BufferedWrite", rs);
        }
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ExportUser(ZQ_Res_Handle exportHandle, ZQ_Res_Handle userHandle)
{
    return withExport("User", exportHandle, [&](ZQ_Engine_Export *exp) {
        const ZQ_WCHAR *name = nullptr;
        uint8_t signedOn = 0;
        ZQ_Engine_TableUserEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0};
        ZQ_RS rs = ZQ_Engine_UserQuery(userHandle, &name, &signedOn, &info, &items);
        // Checked before the callback runs, so the format never gets a null entry.
        if (rs == ZQ_RSNoError && (signedOn || info == nullptr))
            rs = ZQ_RSInvalidParameter; /* a signed-on user, no stored record */
        return rs != ZQ_RSNoError ? rs : exp->user(exp->exportHandle, name, info, items);
    });
}

ZQ_RS ZQ_Engine_ExportContact(ZQ_Res_Handle exportHandle, ZQ_Res_Handle contactHandle)
{
    return withExport("Contact", exportHandle, [&](ZQ_Engine_Export *exp) {
        const ZQ_WCHAR *user = nullptr, *name = nullptr;
        ZQ_Engine_TableContactEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0};
        ZQ_RS rs = ZQ_Engine_ContactQuery(contactHandle, &user, &name, &info, &items);
        return rs != ZQ_RSNoError ? rs : exp->contact(exp->exportHandle, user, name, info, items);
    });
}

ZQ_RS ZQ_Engine_ExportAccount(ZQ_Res_Handle exportHandle, ZQ_Res_Handle accountHandle)
{
    return withExport("Account", exportHandle, [&](ZQ_Engine_Export *exp) {
        const ZQ_WCHAR *user = nullptr;
        const char *type = nullptr, *address = nullptr;
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0};
        ZQ_RS rs = ZQ_Engine_AccountQuery(accountHandle, &user, &type, &address, &info, &items, nullptr);
        return rs != ZQ_RSNoError ? rs : exp->account(exp->exportHandle, user, type, address, info, items);
    });
}

// The owner and time are locals filled by the query and passed by address, so the callback must
// not keep these pointers.
ZQ_RS ZQ_Engine_ExportRule(ZQ_Res_Handle exportHandle, ZQ_Res_Handle ruleHandle)
{
    return withExport("Rule", exportHandle, [&](ZQ_Engine_Export *exp) {
        const ZQ_WCHAR *user = nullptr;
        ZQ_Rule_Owner owner;
        ZQ_Time time;
        ZQ_Rule *info = nullptr;
        ZQ_RS rs = ZQ_Engine_RuleQuery(ruleHandle, &user, &owner, &time, &info);
        return rs != ZQ_RSNoError ? rs : exp->rule(exp->exportHandle, user, &owner, &time, info);
    });
}

// The callback also gets the profile handle itself, where users, contacts and accounts pass a
// handle of items.
ZQ_RS ZQ_Engine_ExportProfile(ZQ_Res_Handle exportHandle, ZQ_Res_Handle profileHandle)
{
    return withExport("Profile", exportHandle, [&](ZQ_Engine_Export *exp) {
        const ZQ_WCHAR *user = nullptr, *name = nullptr;
        ZQ_Engine_TableProfileEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_ProfileQuery(profileHandle, &user, &name, &info);
        return rs != ZQ_RSNoError ? rs : exp->profile(exp->exportHandle, profileHandle, user, name, info);
    });
}

ZQ_RS ZQ_Engine_ExportFinish(ZQ_Res_Handle exportHandle, uint32_t *users, uint32_t *contacts, uint32_t *accounts,
                             uint32_t *rules, uint32_t *profiles)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    if (exp == nullptr)
        return failed("Finish", rs);
    uint32_t counts[5] = {0, 0, 0, 0, 0};
    // Runs before the last flush because the finisher may still write, such as closing text, into
    // the buffer.
    rs = exp->finisher(exp->exportHandle, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
    // A format that ignored a failed write still cannot finish with success.
    if (rs == ZQ_RSNoError)
        rs = exp->failure;
    // With a block of 100 bytes and 80 free, 20 bytes wait here. When nothing waits the writer is
    // not called, so it never gets an empty piece.
    const uint32_t rest = ZQ_ENGINE_EXPORT_BLOCK - exp->bufferLeft;
    if (rs == ZQ_RSNoError && rest != 0)
        rs = exp->writer(exp->writerTag, rest, exp->buffer);
    uint32_t *outs[5] = {users, contacts, accounts, rules, profiles};
    // Counts are handed out even after a failure, as far as the finisher set them; a null pointer
    // skips that count. An unknown export handle returned earlier and left them untouched.
    for (int i = 0; i < 5; i++)
        if (outs[i] != nullptr)
            *outs[i] = counts[i];
    /* The format's state is gone whatever the finisher answered: the export
     * ends with it. */
    ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT, &exportHandle);
    return rs == ZQ_RSNoError ? rs : failed("Finish", rs);
}
