/* The command layer: handler registrations, the choice of a handler for a
 * request, and command instances that route a handler's answer back to the
 * request source's transport callbacks. */
#include <stddef.h>
#include <string.h>

#include <vector>

#include "engine_failed.h"
#include "engine_internal.h"
#include "zq_command.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "command_internal.h"

namespace {

// Requests enter through ZQ_Engine_CommandExecute, which picks a registered handler, creates an
// instance holding the source's tag, procs and request pointers, and calls the handler with the
// instance's handle. The handler answers through the operations that take this handle; they find
// the instance again and call the matching proc. A finish, an abort or an error answered by the
// source destroys the instance, and the handle is dead from then on. The first error of an
// instance may go to an error handler, a second one goes straight to the source.
// _ZQ_Engine_CommandLibStart must come before registrations and requests.
const char kTrace[] = "Engine:Command";

// Set last at start and cleared first at stop, so while it is true both list heads and both
// resource types exist.
bool moduleInitialized = false;
// The head is not itself a registration: a walk starts at fwd and ends when it is back at the
// head. Order matters, as full ties go to the earlier registration.
ZQ_ListTag handlers; /* command handlers, registration order */
ZQ_ListTag errors;   /* error handlers, registration order */

/* The record that ZQ_Engine_CommandErrorFromRS fills. */
ZQ_Engine_CommandError res;
// res.message points here. The 128 units hold at most 127 characters and the closing zero.
ZQ_WCHAR resText[128];

/* The error of a request that no command handler takes. */
const ZQ_Engine_CommandError notFoundError = {404, u"Not found"};

// Steps back from the embedded list field to the record around it, so link must belong to a
// registration and not be a list head.
ZQ_Engine_CommandPlugin *pluginOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_CommandPlugin, list);
}

ZQ_ENGINE_FAILED_HELPER(kTrace)

const char *urlOf(const ZQ_HTTP_Request *req)
{
    return req != nullptr && req->url != nullptr ? req->url : "";
}

// zqEngineLookup is given failed to report with, so callers return its status as it is and do not
// trace it again.
ZQ_RS lookupInstance(const char *operation, ZQ_Res_Handle handle, ZQ_Engine_CommandInstance **instance)
{
    return zqEngineLookup(moduleInitialized, operation, ZQ_RES_TYPE_COMMAND_INSTANCE, handle, instance, failed);
}

void destroyInstance(ZQ_Res_Handle handle)
{
    // Takes the address of the local copy, so the caller's handle variable keeps its old value.
    // Pointers to the instance must not be used after this.
    ZQ_Res_Destroy(ZQ_RES_TYPE_COMMAND_INSTANCE, &handle);
}

/* A registration of a handler (given: the routine is not NULL) for an
 * operation; the routine is the caller's to fill in. */
ZQ_RS addPlugin(const char *operation, bool given, int type, const char *name, const char *mimeTypes,
                const char *prefix, void *tag, ZQ_Engine_CommandPlugin **out, ZQ_Res_Handle *handle)
{
    if (!moduleInitialized)
        return failed(operation, ZQ_RSNotInitialized);
    // The two handler kinds have different routine types, so this shared code learns only whether
    // one was passed, and checks that before creating anything.
    if (!given)
        return failed(operation, ZQ_RSInvalidParameter);
    ZQ_Res_Handle created;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_COMMAND_HANDLER, &created, &payload);
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    auto *plugin = static_cast<ZQ_Engine_CommandPlugin *>(payload);
    // The three texts share the one buffer inside the record. valsFree and valsPtr carry the
    // remaining room from one ZQ_HTTP_ValueSet call to the next, so they must be set before the
    // first.
    plugin->valsFree = sizeof plugin->valsBuff;
    plugin->valsPtr = plugin->valsBuff;
    const char *texts[3] = {name, mimeTypes, prefix};
    const char **fields[3] = {&plugin->name, &plugin->mimeTypes, &plugin->prefix};
    // Ends at the first text that fails. A null text is skipped and its field is not written.
    for (int i = 0; i < 3 && rs == ZQ_RSNoError; i++)
        if (texts[i] != nullptr)
            rs = ZQ_HTTP_ValueSet(fields[i], static_cast<uint32_t>(strlen(texts[i])), texts[i], &plugin->valsFree,
                                  &plugin->valsPtr);
    if (rs != ZQ_RSNoError) {
        // The record is in no list yet, so destroying it undoes everything.
        ZQ_Res_Destroy(ZQ_RES_TYPE_COMMAND_HANDLER, &created);
        return failed(operation, rs);
    }
    plugin->type = type;
    plugin->tag = tag;
    ZQ_List_Init(&plugin->list);
    // Linked only once the texts are stored, so a failed registration is never seen by a walk. The
    // routine is still unset here; the caller stores it right after the return.
    ZQ_List_EnQueue(type == ZQ_ENGINE_COMMAND_ERROR ? &errors : &handlers, &plugin->list);
    *out = plugin;
    // The handle is optional, but without it the registration cannot be removed singly and stays
    // until stop.
    if (handle != nullptr)
        *handle = created;
    ZQ_TRACE_INFO(kTrace, "%s: success '%s'", operation, name != nullptr ? name : "");
    return ZQ_RSNoError;
}

/* The error path of a normal instance: the best-matching error handler
 * answers; without one the source's own error response ends the
 * instance. */
ZQ_RS executeError(ZQ_Engine_CommandInstance *instance, const ZQ_Engine_CommandError *error)
{
    static const char op[] = "CommandExecuteError";
    ZQ_TRACE_INFO(kTrace, "%s: url %s", op, urlOf(instance->req));
    // Marked before the error handler runs: if that handler calls ZQ_Engine_CommandResponseError,
    // even from inside this call, the error goes to respError and does not come back here in a
    // loop.
    instance->type = ZQ_ENGINE_COMMAND_ERROR;
    const char *accept = ZQ_HTTP_AcceptList(instance->reqHdrs);
    ZQ_Engine_CommandPlugin *best = nullptr;
    float bestQ = 0;
    for (ZQ_ListTag *link = errors.fwd; link != &errors; link = link->fwd) {
        ZQ_Engine_CommandPlugin *plugin = pluginOf(link);
        float q = 0;
        if (plugin->mimeTypes == nullptr || !ZQ_HTTP_MimeTypesMatch(accept, plugin->mimeTypes, &q))
            continue;
        // Strictly greater, starting from 0: with q values of 0.5, 0.8 and 0.8 in list order the
        // second handler wins, and a match with q 0 is not taken.
        if (q > bestQ) {
            best = plugin;
            bestQ = q;
        }
    }
    if (best != nullptr) {
        ZQ_TRACE_INFO(kTrace, "%s: invoking '%s'", op, best->name != nullptr ? best->name : "");
        // The error handler now has to end the instance through its handle. It may do so before it
        // returns, so instance is not touched after this call.
        best->handler.error(best->tag, instance->handle, &instance->remote, instance->req, instance->reqHdrs, error,
                            instance->resp, instance->respHdrs, instance->sesHandle, instance->encoding);
        return ZQ_RSNoError;
    }
    ZQ_TRACE_WARN(kTrace, "%s: no handlers applicable", op);
    // Read before respError runs, so that no field of the instance is needed once the source has
    // answered.
    ZQ_Res_Handle handle = instance->handle;
    ZQ_RS rs = instance->procs.respError(instance->reqTag, error);
    // The instance is left in place on failure. ZQ_Engine_CommandExecute then destroys it, while
    // after ZQ_Engine_CommandResponseError it is still the handler's to end.
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    destroyInstance(handle);
    return ZQ_RSNoError;
}

}  // namespace

// Both prefix and mimeTypes are needed for a handler to be chosen; a registration lacking either
// is kept but passed over by ZQ_Engine_CommandExecute.
ZQ_RS ZQ_Engine_CommandHandlerAdd(const char *name, const char *mimeTypes, const char *prefix,
                                  ZQ_Engine_CommandHandlerFunc handler, void *tag, ZQ_Res_Handle *handle)
{
    ZQ_Engine_CommandPlugin *plugin = nullptr;
    ZQ_RS rs = addPlugin("CommandHandlerAdd", handler != nullptr, ZQ_ENGINE_COMMAND_NORMAL, name, mimeTypes, prefix,
                         tag, &plugin, handle);
    // plugin is set only when addPlugin succeeds, so the routine can be stored only then.
    if (rs == ZQ_RSNoError)
        plugin->handler.command = handler;
    return rs;
}

// Error handlers take no prefix: they are chosen by MIME type alone, whatever the request path.
// One registered without mimeTypes is passed over.
ZQ_RS ZQ_Engine_CommandErrorHandlerAdd(const char *name, const char *mimeTypes,
                                       ZQ_Engine_CommandErrorHandlerFunc handler, void *tag, ZQ_Res_Handle *handle)
{
    ZQ_Engine_CommandPlugin *plugin = nullptr;
    ZQ_RS rs = addPlugin("CommandErrorHandlerAdd", handler != nullptr, ZQ_ENGINE_COMMAND_ERROR, name, mimeTypes,
                         nullptr, tag, &plugin, handle);
    if (rs == ZQ_RSNoError)
        plugin->handler.error = handler;
    return rs;
}

ZQ_RS ZQ_Engine_CommandHandlerRemove(ZQ_Res_Handle handle)
{
    static const char op[] = "CommandHandlerRemove";
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_COMMAND_HANDLER, handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    // Unlinked first, because the link lies inside the record about to be destroyed and its
    // neighbours would go on pointing at it. Running instances hold no reference to the
    // registration and carry on.
    ZQ_List_Delete(&static_cast<ZQ_Engine_CommandPlugin *>(payload)->list);
    ZQ_Res_Destroy(ZQ_RES_TYPE_COMMAND_HANDLER, &handle);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

// Success means that a handler or the source's error response has taken the request, not that the
// answer is complete; a handler may answer during the call or later. The request, header and
// response pointers are stored, not copied, so they must stay valid until the instance ends. After
// a failure no instance remains.
ZQ_RS ZQ_Engine_CommandExecute(const ZQ_IP_Address *remote, ZQ_HTTP_Request *req, ZQ_HTTP_Headers *reqHdrs,
                               ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs, ZQ_Res_Handle sessionHandle,
                               int encoding, void *reqTag, const ZQ_Engine_CommandProcs *procs)
{
    static const char op[] = "CommandExecute";
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    // respError is the one proc that must be there, as it answers when no error handler fits. The
    // others may be null and are checked when an operation needs them.
    if (procs == nullptr || procs->respError == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    ZQ_TRACE_INFO(kTrace, "%s: url %s", op, urlOf(req));
    const char *accept = ZQ_HTTP_AcceptList(reqHdrs);
    const char *path = req != nullptr ? req->path : nullptr;

    ZQ_Engine_CommandPlugin *chosen = nullptr;
    size_t chosenLen = 0;
    float chosenQ = 0;
    for (ZQ_ListTag *link = handlers.fwd; link != &handlers; link = link->fwd) {
        ZQ_Engine_CommandPlugin *plugin = pluginOf(link);
        float q = 0;
        if (plugin->prefix == nullptr || plugin->mimeTypes == nullptr || path == nullptr)
            continue;
        size_t len = strlen(plugin->prefix);
        // A plain comparison of characters with no regard to path segments: the prefix /app also
        // matches /apple.
        if (strncmp(path, plugin->prefix, len) != 0)
            continue;
        if (!ZQ_HTTP_MimeTypesMatch(accept, plugin->mimeTypes, &q))
            continue;
        // The longer prefix wins even over a better MIME match; q decides only between equal
        // lengths. For /app/x, the prefix /app with q 0.5 beats / with q 1.0, since 4 > 1, in
        // either order of registration.
        if (chosen == nullptr || len > chosenLen || (len == chosenLen && q > chosenQ)) {
            chosen = plugin;
            chosenLen = len;
            chosenQ = q;
        }
    }

    ZQ_Engine_CommandInstance *instance = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_COMMAND_INSTANCE, &instance);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    // Kept in a local, since the instance may be gone by the time the handle is needed again.
    ZQ_Res_Handle handle = instance->handle;
    instance->reqTag = reqTag;
    // The table is copied, so the caller's procs need not outlive this call.
    instance->procs = *procs;
    instance->type = ZQ_ENGINE_COMMAND_NORMAL;
    if (remote != nullptr)
        instance->remote = *remote;
    instance->req = req;
    instance->reqHdrs = reqHdrs;
    instance->resp = resp;
    instance->respHdrs = respHdrs;
    instance->sesHandle = sessionHandle;
    instance->encoding = encoding;

    if (chosen != nullptr) {
        ZQ_TRACE_INFO(kTrace, "%s: invoking '%s'", op, chosen->name != nullptr ? chosen->name : "");
        // The handler may finish the instance before it returns, so nothing below reads instance
        // on this path.
        chosen->handler.command(chosen->tag, handle, &instance->remote, req, reqHdrs, resp, respHdrs, sessionHandle,
                                encoding);
    } else {
        ZQ_TRACE_WARN(kTrace, "%s: no handlers applicable", op);
        rs = executeError(instance, &notFoundError);
        if (rs != ZQ_RSNoError) {
            /* The source could not answer: the request is its own again. */
            destroyInstance(handle);
            return failed(op, rs);
        }
    }
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

namespace {

/* For an operation that hands a call on to the instance's request source:
 * calls the source's routine proc with the request tag and args.
 * ZQ_RSNoSuchOperation when the source has no such routine; a failure is
 * traced. The instance is still there afterwards (it is the caller's to
 * end). */
template <typename Proc, typename... Args>
ZQ_RS forward(const char *operation, ZQ_Res_Handle handle, Proc ZQ_Engine_CommandProcs::*proc,
              ZQ_Engine_CommandInstance **out, Args... args)
{
    ZQ_Engine_CommandInstance *instance = nullptr;
    ZQ_RS rs = lookupInstance(operation, handle, &instance);
    if (rs != ZQ_RSNoError)
        return rs;
    // proc is a pointer to a member, which lets one template serve the whole table: given
    // &ZQ_Engine_CommandProcs::respStart, this reads the respStart slot of this instance's copy.
    Proc routine = instance->procs.*proc;
    if (routine == nullptr)
        return failed(operation, ZQ_RSNoSuchOperation);
    rs = routine(instance->reqTag, args...);
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    // Written only on success, so callers must check the status before they use the instance.
    if (out != nullptr)
        *out = instance;
    return ZQ_RSNoError;
}

/* The end of a successful operation: traced as done ("success") or as a
 * write begun ("send pending"). */
ZQ_RS succeeded(const char *operation, const char *how = "success")
{
    ZQ_TRACE_INFO(kTrace, "%s: %s", operation, how);
    return ZQ_RSNoError;
}

const char kPending[] = "send pending";

}  // namespace

ZQ_RS ZQ_Engine_CommandSessionReplace(ZQ_Res_Handle handle, ZQ_Res_Handle sessionHandle)
{
    static const char op[] = "SessionReplace";
    ZQ_Engine_CommandInstance *instance = nullptr;
    ZQ_RS rs = forward(op, handle, &ZQ_Engine_CommandProcs::sesReplace, &instance, sessionHandle);
    if (rs != ZQ_RSNoError)
        return rs;
    // Changed only after the source has accepted the new session, so the two agree. executeError
    // later passes this value to the error handler.
    instance->sesHandle = sessionHandle;
    return succeeded(op);
}

ZQ_RS ZQ_Engine_CommandResponseStart(ZQ_Res_Handle handle)
{
    static const char op[] = "ResponseStart";
    ZQ_RS rs = forward(op, handle, &ZQ_Engine_CommandProcs::respStart, nullptr);
    return rs != ZQ_RSNoError ? rs : succeeded(op);
}

// Takes the place of a finish. For a normal instance an error handler may still write the answer;
// for one already in its error phase the source answers and the instance ends. When this fails,
// the handle is still valid and the handler must still end the instance.
ZQ_RS ZQ_Engine_CommandResponseError(ZQ_Res_Handle handle, const ZQ_Engine_CommandError *error)
{
    static const char op[] = "ResponseError";
    ZQ_Engine_CommandInstance *instance = nullptr;
    ZQ_RS rs = lookupInstance(op, handle, &instance);
    if (rs != ZQ_RSNoError)
        return rs;
    if (error == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    if (instance->type == ZQ_ENGINE_COMMAND_NORMAL)
        return executeError(instance, error);
    rs = instance->procs.respError(instance->reqTag, error);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    destroyInstance(handle);
    return succeeded(op);
}

// Hands the text pointer on without copying. completion and tag go to the source unchanged, so
// this layer does not call completion itself; the same holds for the other writes.
ZQ_RS ZQ_Engine_CommandResponseWriteText(ZQ_Res_Handle handle, uint32_t chars, const ZQ_WCHAR *text,
                                         ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    static const char op[] = "ResponseWriteText";
    ZQ_RS rs = forward(op, handle, &ZQ_Engine_CommandProcs::respWriteText, nullptr, chars, text, completion, tag);
    return rs != ZQ_RSNoError ? rs : succeeded(op, kPending);
}

ZQ_RS ZQ_Engine_CommandResponseWriteData(ZQ_Res_Handle handle, uint32_t size, const void *data,
                                         ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    static const char op[] = "ResponseWriteData";
    ZQ_RS rs = forward(op, handle, &ZQ_Engine_CommandProcs::respWriteData, nullptr, size, data, completion, tag);
    return rs != ZQ_RSNoError ? rs : succeeded(op, kPending);
}

ZQ_RS ZQ_Engine_CommandResponseWriteFile(ZQ_Res_Handle handle, ZQ_Res_Handle fileHandle,
                                         ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    static const char op[] = "ResponseWriteFile";
    ZQ_RS rs = forward(op, handle, &ZQ_Engine_CommandProcs::respWriteFile, nullptr, fileHandle, completion, tag);
    return rs != ZQ_RSNoError ? rs : succeeded(op, kPending);
}

ZQ_RS ZQ_Engine_CommandRequestRead(ZQ_Res_Handle handle, uint32_t size, void *buffer,
                                   ZQ_Engine_CommandReadCompletion completion, void *tag)
{
    static const char op[] = "RequestRead";
    ZQ_RS rs = forward(op, handle, &ZQ_Engine_CommandProcs::reqRead, nullptr, size, buffer, completion, tag);
    return rs != ZQ_RSNoError ? rs : succeeded(op);
}

ZQ_RS ZQ_Engine_CommandResponseSendFile(ZQ_Res_Handle handle, int fd, uint64_t offset, uint64_t length,
                                        ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    static const char op[] = "ResponseSendFile";
    ZQ_Engine_CommandInstance *instance = nullptr;
    ZQ_RS rs = lookupInstance(op, handle, &instance);
    if (rs != ZQ_RSNoError)
        return rs;
    /* Not traced as a failure: the handler then writes the bytes itself. */
    if (instance->procs.respSendFile == nullptr)
        return ZQ_RSNoSuchOperation;
    // forward would report a null routine through failed, which is why the slot is tested
    // beforehand. It looks the instance up again from the handle.
    rs = forward(op, handle, &ZQ_Engine_CommandProcs::respSendFile, nullptr, fd, offset, length, completion, tag);
    return rs != ZQ_RSNoError ? rs : succeeded(op, kPending);
}

// Falls back to respFinish when the source has no respAbort. With neither, the result is
// ZQ_RSNoSuchOperation and the instance stays.
ZQ_RS ZQ_Engine_CommandResponseAbort(ZQ_Res_Handle handle)
{
    static const char op[] = "ResponseAbort";
    ZQ_Engine_CommandInstance *instance = nullptr;
    ZQ_RS rs = lookupInstance(op, handle, &instance);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = forward(op, handle,
                 instance->procs.respAbort != nullptr ? &ZQ_Engine_CommandProcs::respAbort
                                                      : &ZQ_Engine_CommandProcs::respFinish,
                 nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    destroyInstance(handle);
    return succeeded(op);
}

ZQ_RS ZQ_Engine_CommandResponseFinish(ZQ_Res_Handle handle)
{
    static const char op[] = "ResponseFinish";
    ZQ_RS rs = forward(op, handle, &ZQ_Engine_CommandProcs::respFinish, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    // Reached only when the source accepted the finish. After a failure the handle still works, so
    // the handler can try again or abort.
    destroyInstance(handle);
    return succeeded(op);
}

// The result points to static storage: the caller must not free it, and the next call overwrites
// it.
ZQ_Engine_CommandError *ZQ_Engine_CommandErrorFromRS(ZQ_RS status)
{
    // Any status without a code of its own becomes 500, ZQ_RSNoError included.
    res.code = status == ZQ_RSNotFound               ? 404
               : status == ZQ_RSNotAuthenticated     ? 401
               : status == ZQ_RSDataNotDisplayable ? 406
                                                   : 500;
    const char *text = ZQ_RS_ToString(status);
    size_t i = 0;
    // Widens byte by byte. Without the unsigned cast a byte of 0xE9 would become 0xFFE9 where char
    // is signed. Longer texts are cut, and a null text gives an empty message.
    for (; text != nullptr && text[i] != '\0' && i < sizeof resText / sizeof resText[0] - 1; i++)
        resText[i] = static_cast<unsigned char>(text[i]);
    resText[i] = 0;
    res.message = resText;
    return &res;
}

ZQ_RS _ZQ_Engine_CommandLibStart(void)
{
    static const char op[] = "CommandLibStart";
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_RS rs = zqEngineResTypesCreate({
        {ZQ_RES_TYPE_COMMAND_HANDLER, "Command Handler", sizeof(ZQ_Engine_CommandPlugin)},
        {ZQ_RES_TYPE_COMMAND_INSTANCE, "Command Instance", sizeof(ZQ_Engine_CommandInstance)},
    });
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    // An empty list is one whose head leads back to itself; the walks rely on that to end at once
    // when nothing is registered.
    ZQ_List_Init(&handlers);
    ZQ_List_Init(&errors);
    moduleInitialized = true;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

namespace {

/* Destroys what is left of a type at stop. */
void destroyLeft(uint16_t type, const char *what)
{
    // Works on a separate list of handles, since each destroy changes the set of live resources.
    std::vector<ZQ_Res_Handle> left = zqEngineResHandles(type);
    if (!left.empty())
        ZQ_TRACE_WARN(kTrace, "CommandLibStop: %u %s left", static_cast<unsigned>(left.size()), what);
    for (auto handle : left)
        ZQ_Res_Destroy(type, &handle);
}

}  // namespace

ZQ_RS _ZQ_Engine_CommandLibStop(void)
{
    static const char op[] = "CommandLibStop";
    if (!moduleInitialized)
        return ZQ_RSNoError;
    // Cleared before the leftovers go, so an operation called from here on is refused. If
    // destroying the types fails below, the module still counts as stopped and a second stop does
    // nothing.
    moduleInitialized = false;
    destroyLeft(ZQ_RES_TYPE_COMMAND_INSTANCE, "instances");
    destroyLeft(ZQ_RES_TYPE_COMMAND_HANDLER, "handlers");
    // destroyLeft does not unlink registrations, so until this reset the heads may still point at
    // destroyed records.
    ZQ_List_Init(&handlers);
    ZQ_List_Init(&errors);
    const ZQ_RS rs = zqEngineResTypesDestroy({ZQ_RES_TYPE_COMMAND_INSTANCE, ZQ_RES_TYPE_COMMAND_HANDLER});
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}
