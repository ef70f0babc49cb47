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

const char kTrace[] = "Engine:Export";

ZQ_ENGINE_FAILED_HELPER(kTrace)

bool started = false;

ZQ_Engine_Export *findExport(ZQ_Res_Handle handle, ZQ_RS *rs)
{
    void *buffer = nullptr;
    *rs = ZQ_Res_Find(ZQ_RES_TYPE_EXPORT, handle, &buffer);
    return static_cast<ZQ_Engine_Export *>(buffer);
}

/* The first registered format of the name. */
ZQ_Engine_ExportHandler *findFormat(const ZQ_WCHAR *format)
{
    ZQ_Res_Handle h;
    void *buffer = nullptr, *next = nullptr;
    while (format != nullptr && ZQ_Res_Walk(ZQ_RES_TYPE_EXPORT_HANDLER, &h, &buffer, &next) == ZQ_RSNoError) {
        auto *handler = static_cast<ZQ_Engine_ExportHandler *>(buffer);
        if (std::u16string_view(handler->format) == std::u16string_view(format))
            return handler;
    }
    return nullptr;
}

} // namespace

ZQ_RS _ZQ_Engine_ExportLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "ExportLibStart");
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_EXPORT_HANDLER, "Export Handler", sizeof(ZQ_Engine_ExportHandler), TRUE);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_EXPORT, "Export", sizeof(ZQ_Engine_Export), TRUE);
        if (rs != ZQ_RSNoError)
            ZQ_Res_TypeDestroy(ZQ_RES_TYPE_EXPORT_HANDLER);
    }
    if (rs != ZQ_RSNoError)
        return failed("ExportLibStart", rs);
    started = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ExportLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    /* Exports never finished end here (their formats have dropped their
     * states already). */
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_EXPORT, [](ZQ_Res_Handle h, void *, void *) { return ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT, &h); },
        nullptr);
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_EXPORT);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_EXPORT_HANDLER);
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
    if (format == nullptr || mimeType == nullptr || handle == nullptr || starter == nullptr || user == nullptr ||
        contact == nullptr || account == nullptr || rule == nullptr || profile == nullptr || finisher == nullptr ||
        zqTextLength(format) == 0 || zqTextLength(mimeType) == 0)
        return failed("HandlerAdd", ZQ_RSInvalidParameter);
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_EXPORT_HANDLER, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("HandlerAdd", rs);
    auto *handler = static_cast<ZQ_Engine_ExportHandler *>(buffer);
    if (!zqCopyText(handler->format, ZQ_ENGINE_EXPORT_NAME_LEN, format) ||
        !zqCopyText(handler->mimeType, ZQ_ENGINE_EXPORT_NAME_LEN, mimeType)) {
        ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT_HANDLER, &h);
        return failed("HandlerAdd", ZQ_RSInvalidParameter);
    }
    handler->handle = h;
    handler->tag = tag;
    handler->starter = starter;
    handler->user = user;
    handler->contact = contact;
    handler->account = account;
    handler->rule = rule;
    handler->profile = profile;
    handler->finisher = finisher;
    *handle = h;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ExportHandlerRemove(ZQ_Res_Handle handle)
{
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_EXPORT_HANDLER, handle, &buffer);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT_HANDLER, &handle);
    return rs == ZQ_RSNoError ? rs : failed("HandlerRemove", rs);
}

ZQ_RS ZQ_Engine_ExportFormats(uint32_t max, uint32_t *count, const ZQ_WCHAR **names)
{
    uint32_t n = 0;
    ZQ_Res_Handle h;
    void *buffer = nullptr, *next = nullptr;
    while (n < max && names != nullptr &&
           ZQ_Res_Walk(ZQ_RES_TYPE_EXPORT_HANDLER, &h, &buffer, &next) == ZQ_RSNoError)
        names[n++] = static_cast<ZQ_Engine_ExportHandler *>(buffer)->format;
    if (count != nullptr)
        *count = n;
    return ZQ_RSNoError;
}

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
    uint8_t signedOn = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    if (ZQ_Engine_UserQuery(currentUser, &name, &signedOn, &info, nullptr) != ZQ_RSNoError || !signedOn ||
        info == nullptr)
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
    exp->user = handler->user;
    exp->contact = handler->contact;
    exp->account = handler->account;
    exp->rule = handler->rule;
    exp->profile = handler->profile;
    exp->finisher = handler->finisher;
    exp->bufferPtr = exp->buffer;
    exp->bufferLeft = ZQ_ENGINE_EXPORT_BLOCK;
    exp->writer = writer;
    exp->writerTag = writerTag;
    rs = handler->starter(handler->tag, currentUser, name, info->administrator, &exp->exportHandle, charset,
                          ZQ_Engine_ExportBufferedWrite, exp);
    if (rs != ZQ_RSNoError) {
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
    if (exp->failure != ZQ_RSNoError)
        return exp->failure;
    while (length > 0) {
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
            exp->failure = rs;
            return failed("BufferedWrite", rs);
        }
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ExportUser(ZQ_Res_Handle exportHandle, ZQ_Res_Handle userHandle)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    if (exp == nullptr)
        return failed("User", rs);
    const ZQ_WCHAR *name = nullptr;
    uint8_t signedOn = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    rs = ZQ_Engine_UserQuery(userHandle, &name, &signedOn, &info, &items);
    if (rs == ZQ_RSNoError && (signedOn || info == nullptr))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError)
        rs = exp->user(exp->exportHandle, name, info, items);
    return rs == ZQ_RSNoError ? rs : failed("User", rs);
}

ZQ_RS ZQ_Engine_ExportContact(ZQ_Res_Handle exportHandle, ZQ_Res_Handle contactHandle)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    if (exp == nullptr)
        return failed("Contact", rs);
    const ZQ_WCHAR *user = nullptr, *name = nullptr;
    ZQ_Engine_TableContactEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    rs = ZQ_Engine_ContactQuery(contactHandle, &user, &name, &info, &items);
    if (rs == ZQ_RSNoError)
        rs = exp->contact(exp->exportHandle, user, name, info, items);
    return rs == ZQ_RSNoError ? rs : failed("Contact", rs);
}

ZQ_RS ZQ_Engine_ExportAccount(ZQ_Res_Handle exportHandle, ZQ_Res_Handle accountHandle)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    if (exp == nullptr)
        return failed("Account", rs);
    const ZQ_WCHAR *user = nullptr;
    const char *type = nullptr, *address = nullptr;
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    rs = ZQ_Engine_AccountQuery(accountHandle, &user, &type, &address, &info, &items, nullptr);
    if (rs == ZQ_RSNoError)
        rs = exp->account(exp->exportHandle, user, type, address, info, items);
    return rs == ZQ_RSNoError ? rs : failed("Account", rs);
}

ZQ_RS ZQ_Engine_ExportRule(ZQ_Res_Handle exportHandle, ZQ_Res_Handle ruleHandle)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    if (exp == nullptr)
        return failed("Rule", rs);
    const ZQ_WCHAR *user = nullptr;
    ZQ_Rule_Owner owner;
    ZQ_Time time;
    ZQ_Rule *info = nullptr;
    rs = ZQ_Engine_RuleQuery(ruleHandle, &user, &owner, &time, &info);
    if (rs == ZQ_RSNoError)
        rs = exp->rule(exp->exportHandle, user, &owner, &time, info);
    return rs == ZQ_RSNoError ? rs : failed("Rule", rs);
}

ZQ_RS ZQ_Engine_ExportProfile(ZQ_Res_Handle exportHandle, ZQ_Res_Handle profileHandle)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    if (exp == nullptr)
        return failed("Profile", rs);
    const ZQ_WCHAR *user = nullptr, *name = nullptr;
    ZQ_Engine_TableProfileEntry *info = nullptr;
    rs = ZQ_Engine_ProfileQuery(profileHandle, &user, &name, &info);
    if (rs == ZQ_RSNoError)
        rs = exp->profile(exp->exportHandle, profileHandle, user, name, info);
    return rs == ZQ_RSNoError ? rs : failed("Profile", rs);
}

ZQ_RS ZQ_Engine_ExportFinish(ZQ_Res_Handle exportHandle, uint32_t *users, uint32_t *contacts, uint32_t *accounts,
                             uint32_t *rules, uint32_t *profiles)
{
    ZQ_RS rs;
    ZQ_Engine_Export *exp = findExport(exportHandle, &rs);
    if (exp == nullptr)
        return failed("Finish", rs);
    uint32_t counts[5] = {0, 0, 0, 0, 0};
    rs = exp->finisher(exp->exportHandle, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
    if (rs == ZQ_RSNoError)
        rs = exp->failure;
    const uint32_t rest = ZQ_ENGINE_EXPORT_BLOCK - exp->bufferLeft;
    if (rs == ZQ_RSNoError && rest != 0)
        rs = exp->writer(exp->writerTag, rest, exp->buffer);
    uint32_t *outs[5] = {users, contacts, accounts, rules, profiles};
    for (int i = 0; i < 5; i++)
        if (outs[i] != nullptr)
            *outs[i] = counts[i];
    /* The format's state is gone whatever the finisher answered: the export
     * ends with it. */
    ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT, &exportHandle);
    return rs == ZQ_RSNoError ? rs : failed("Finish", rs);
}
