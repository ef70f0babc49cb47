/* Import: the registry of formats and the running imports. */
#include <string_view>

#include "engine_failed.h"
#include "engine_text.h"
#include "exchange_internal.h"
#include "zq_import.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"
#include "zq_user.h"

namespace {

const char kTrace[] = "Engine:Import";

ZQ_ENGINE_FAILED_HELPER(kTrace)

bool started = false;

// Gives null for a handle that is no running import; rs then holds the status that the caller
// reports.
ZQ_Engine_Import *findImport(ZQ_Res_Handle handle, ZQ_RS *rs)
{
    void *buffer = nullptr;
    *rs = ZQ_Res_Find(ZQ_RES_TYPE_IMPORT, handle, &buffer);
    return static_cast<ZQ_Engine_Import *>(buffer);
}

/* Ends the import's store batch, if it holds one: the stores sync. */
ZQ_RS batchEnd(ZQ_Engine_Import *imp)
{
    if (!imp->batch)
        return ZQ_RSNoError;
    // Cleared before the stores are asked, so a batch is ended once even when its sync fails. A
    // later call then answers ZQ_RSNoError, which is why ImportPause has to remember a failure
    // itself.
    imp->batch = 0;
    ZQ_RS rs = ZQ_Engine_StoreBatchEnd();
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "Import: what it committed is not synced (%s)", ZQ_RS_ToString(rs));
    return rs;
}

/* The error function the format is given: what the import committed so far
 * is synced before the caller hears of an error (the format may say what
 * was imported before it). */
void errorReport(void *tag, int32_t line, int32_t column, const char *text)
{
    // The tag is the import itself, as given to the starter; the caller's own errorTag is put in
    // its place further down.
    auto *imp = static_cast<ZQ_Engine_Import *>(tag);
    if (imp->batch) {
        // This syncs without ending the batch. The flag stays set, so the import goes on in the
        // same batch and batchEnd still closes it later.
        ZQ_RS rs = ZQ_Engine_StoreSync();
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_FAIL(kTrace, "Import: what it committed is not synced (%s)", ZQ_RS_ToString(rs));
    }
    // The caller may have given no error function; the sync above happens all the same.
    if (imp->error != nullptr)
        imp->error(imp->errorTag, line, column, text);
}

} // namespace

ZQ_RS _ZQ_Engine_ImportLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_RS rs = zqExchangeTypesCreate(ZQ_RES_TYPE_IMPORT_HANDLER, "ImportHandler", sizeof(ZQ_Engine_ImportHandler), ZQ_RES_TYPE_IMPORT, "Import", sizeof(ZQ_Engine_Import));
    if (rs != ZQ_RSNoError)
        return failed("ImportLibStart", rs);
    // Set only after both types exist, so a failed start can be tried again.
    started = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ImportLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    /* Imports left open (their formats' states already dropped) end their
     * batches: what they committed is synced. */
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_IMPORT,
        [](ZQ_Res_Handle, void *buffer, void *) -> ZQ_RS {
            // Runs before the types are destroyed, because the batch flag is kept in the import's
            // buffer. batchEnd traces a failure itself, and it does not keep the stop from going
            // on.
            batchEnd(static_cast<ZQ_Engine_Import *>(buffer));
            return ZQ_RSNoError;
        },
        nullptr);
    ZQ_RS rs = zqExchangeTypesDestroy(ZQ_RES_TYPE_IMPORT_HANDLER, ZQ_RES_TYPE_IMPORT);
    // started stays true here, so the stop can be called again; batches already ended are then
    // passed over by their cleared flag.
    if (rs != ZQ_RSNoError)
        return failed("ImportLibStop", rs);
    started = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ImportHandlerAdd(const ZQ_WCHAR *format, ZQ_Engine_ImportStartFunc starter,
                                 ZQ_Engine_ImportWriteFunc writer, ZQ_Engine_ImportFinishFunc finisher, void *tag,
                                 ZQ_Res_Handle *handle)
{
    // All three functions are required because they are later called without a null check. The tag
    // may be null, as it is only handed to the starter. The format is tested for null before its
    // length is taken.
    if (format == nullptr || zqTextLength(format) == 0 || starter == nullptr || writer == nullptr ||
        finisher == nullptr || handle == nullptr)
        return failed("HandlerAdd", ZQ_RSInvalidParameter);
    ZQ_Engine_ImportHandler *handler = nullptr;
    ZQ_RS rs = zqExchangeHandlerCreate(ZQ_RES_TYPE_IMPORT_HANDLER, format, &handler);
    if (rs != ZQ_RSNoError)
        return failed("HandlerAdd", rs);
    handler->starter = starter;
    handler->writer = writer;
    handler->finisher = finisher;
    handler->tag = tag;
    *handle = handler->handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ImportHandlerRemove(ZQ_Res_Handle handle)
{
    ZQ_RS rs = zqExchangeDestroy(ZQ_RES_TYPE_IMPORT_HANDLER, handle);
    // Imports already running hold their own copies of the writer and finisher and do not look the
    // handler up again.
    return rs == ZQ_RSNoError ? rs : failed("HandlerRemove", rs);
}

ZQ_RS ZQ_Engine_ImportFormats(uint32_t max, uint32_t *count, const ZQ_WCHAR **names)
{
    zqExchangeFormatNames<ZQ_Engine_ImportHandler>(ZQ_RES_TYPE_IMPORT_HANDLER, max, count, names);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ImportStart(ZQ_Res_Handle currentUser, const ZQ_WCHAR *format, const char *charset,
                            uint8_t activate, uint8_t merge, ZQ_Engine_ImportErrorFunc error, void *errorTag,
                            ZQ_Res_Handle *importHandle)
{
    // A null user name stands for the signed-on user, so no administrator right is needed.
    return ZQ_Engine_ImportStartUser(currentUser, nullptr, format, charset, activate, merge, error, errorTag,
                                     importHandle);
}

// Everything that can be refused is checked before the import is created, so those failures leave
// nothing to undo. From there on a failure has to end the batch and destroy the import again.
ZQ_RS ZQ_Engine_ImportStartUser(ZQ_Res_Handle currentUser, const ZQ_WCHAR *userName, const ZQ_WCHAR *format,
                                const char *charset, uint8_t activate, uint8_t merge, ZQ_Engine_ImportErrorFunc error,
                                void *errorTag, ZQ_Res_Handle *importHandle)
{
    ZQ_TRACE_INFO(kTrace, "Start");
    if (importHandle == nullptr)
        return failed("Start", ZQ_RSInvalidParameter);
    const ZQ_WCHAR *name = nullptr;
    ZQ_Engine_TableUserEntry *info = nullptr;
    if (!zqExchangeSignedOn(currentUser, &name, &info))
        return failed("Start", ZQ_RSNotAuthorized);
    // Naming oneself is allowed to everyone. When bob passes "bob" nothing changes; when he passes
    // "ann" he must be an administrator. The texts are compared exactly, so another spelling in
    // upper or lower case counts as another user.
    if (userName != nullptr && std::u16string_view(userName) != std::u16string_view(name)) {
        if (!info->administrator)
            return failed("Start", ZQ_RSNotAuthorized);
        name = userName;
    }
    auto *handler = zqExchangeFormatFind<ZQ_Engine_ImportHandler>(ZQ_RES_TYPE_IMPORT_HANDLER, format);
    if (handler == nullptr)
        return failed("Start", ZQ_RSNotFound);
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_IMPORT, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("Start", rs);
    auto *imp = static_cast<ZQ_Engine_Import *>(buffer);
    imp->handle = h;
    // Copied, so that writing and finishing need only the import's handle.
    imp->writer = handler->writer;
    imp->finisher = handler->finisher;
    imp->error = error;
    imp->errorTag = errorTag;
    /* Without a batch (inside a transaction) the commits sync as they come;
     * one whose stores failed to sync at its start is open all the same. */
    rs = ZQ_Engine_StoreBatchBegin();
    // Only these two statuses mean that there is no batch to end. Any other failure still leaves
    // one open, and treating it as none would mean that nobody ends it.
    imp->batch = rs != ZQ_RSWrongState && rs != ZQ_RSNotInitialized;
    // The starter may report errors before it returns, so the error function, its tag and the
    // batch flag are set by now. The name may be another user's, but the administrator flag is
    // that of the signed-on user.
    rs = handler->starter(handler->tag, currentUser, name, info->administrator, activate, merge, charset,
                          errorReport, imp, &imp->importHandle);
    if (rs != ZQ_RSNoError) {
        // The batch ends first, as its flag lies in the import destroyed next. The finisher is not
        // called for an import whose starter failed.
        batchEnd(imp);
        ZQ_Res_Destroy(ZQ_RES_TYPE_IMPORT, &h);
        return failed("Start", rs);
    }
    *importHandle = h;
    ZQ_TRACE_INFO(kTrace, "Start: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ImportWrite(ZQ_Res_Handle importHandle, uint32_t length, const void *bytes)
{
    ZQ_RS rs;
    ZQ_Engine_Import *imp = findImport(importHandle, &rs);
    if (imp == nullptr)
        return failed("Write", rs);
    // An empty piece may come with a null pointer and is passed on to the format.
    if (length > 0 && bytes == nullptr)
        return failed("Write", ZQ_RSInvalidParameter);
    rs = imp->writer(imp->importHandle, length, bytes);
    // A failed write leaves the import and its batch open; the caller still has to finish it.
    return rs == ZQ_RSNoError ? rs : failed("Write", rs);
}

// Ends the batch but keeps the import. Writing is not blocked meanwhile; what is committed before
// a resume simply has no batch of this import around it.
ZQ_RS ZQ_Engine_ImportPause(ZQ_Res_Handle importHandle)
{
    ZQ_RS rs;
    ZQ_Engine_Import *imp = findImport(importHandle, &rs);
    if (imp == nullptr)
        return failed("Pause", rs);
    rs = batchEnd(imp);
    // The first failure is kept for ImportFinish, since the batch that failed is gone and a later
    // one may sync well.
    if (rs != ZQ_RSNoError && imp->unsynced == ZQ_RSNoError)
        imp->unsynced = rs;
    return rs == ZQ_RSNoError ? rs : failed("Pause", rs);
}

ZQ_RS ZQ_Engine_ImportResume(ZQ_Res_Handle importHandle)
{
    ZQ_RS rs;
    ZQ_Engine_Import *imp = findImport(importHandle, &rs);
    if (imp == nullptr)
        return failed("Resume", rs);
    // The flag stands for a single batchEnd, so a second begin would be left without its end.
    if (imp->batch)
        return ZQ_RSNoError;
    rs = ZQ_Engine_StoreBatchBegin();
    imp->batch = rs != ZQ_RSWrongState && rs != ZQ_RSNotInitialized;
    // Going on without a batch is no error, so the status of the begin is not passed on.
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ImportFinish(ZQ_Res_Handle importHandle, uint32_t *users, uint32_t *contacts, uint32_t *accounts,
                             uint32_t *rules, uint32_t *profiles)
{
    ZQ_RS rs;
    ZQ_Engine_Import *imp = findImport(importHandle, &rs);
    if (imp == nullptr)
        return failed("Finish", rs);
    uint32_t counts[5] = {0, 0, 0, 0, 0};
    // The finisher runs while the batch is still open, so whatever it commits is covered by the
    // sync that follows.
    rs = imp->finisher(imp->importHandle, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
    /* Nothing is handed out as imported before it is synced. */
    ZQ_RS synced = batchEnd(imp);
    // A batch that ends well does not cancel an earlier failure: if a pause failed to sync, the
    // finish reports that status and counts of 0 even when its own sync succeeds.
    if (synced == ZQ_RSNoError)
        synced = imp->unsynced;
    if (synced != ZQ_RSNoError) {
        for (uint32_t &count : counts)
            count = 0;
        // An error of the finisher goes first; the sync status is returned only when the finisher
        // succeeded.
        if (rs == ZQ_RSNoError)
            rs = synced;
    }
    uint32_t *outs[5] = {users, contacts, accounts, rules, profiles};
    // Each count is optional. When the finisher fails but the stores have synced, the counts it
    // set are still handed out together with its error.
    for (int i = 0; i < 5; i++)
        if (outs[i] != nullptr)
            *outs[i] = counts[i];
    /* The format's state is gone whatever the finisher answered. */
    ZQ_Res_Destroy(ZQ_RES_TYPE_IMPORT, &importHandle);
    return rs == ZQ_RSNoError ? rs : failed("Finish", rs);
}
