/* The classes "Exporter" and "Importer": a signed-on script exports held
 * users, contacts, accounts, rules and profiles into the response of the
 * HTTP call it serves, into a stored file or into an account sender, and
 * feeds text or a stored file to an import.
 *
 * Each open export or import is a record on its invocation's exchange
 * list: finish() ends it, and one still open when the call ends is ended
 * then (an export's remaining output is dropped, since its target may be
 * gone). Collecting the object ends nothing.
 *
 * An import works in steps: the text goes to the format in slices, and
 * once a step has taken its time the call waits for one turn of the
 * dispatcher, so that every other request is served beside a long import
 * (its store batch ended for the wait: what it committed is synced, and
 * nobody else's commit waits for its sync). When the service stops or the
 * call's sign-on ends during such a wait (the session ended or signed off,
 * the user deactivated or given a new password), the import is stopped
 * there (the
 * format told so by a write of no bytes) and finished, and write() throws
 * what stopped it, the line where the format stopped and the contacts
 * taken. A call ended otherwise leaves its import to end with the call,
 * stopped the same way. */
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <js/Array.h>
#include <js/String.h>

#include "js_http.h"
#include "js_native.h"
#include "zq_export.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_import.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_user.h"

namespace {

constexpr uint32_t kFormatsMax = 32;
/* Documents go to the import in pieces this large: a parser scans a token
 * that a piece cuts again with the next piece. */
constexpr uint32_t kPiece = 1u << 20;
/* An import is given its text in slices this large (the engine's own XML
 * document in pieces: its parser would scan a long token again with every
 * slice), and waits for a turn of the dispatcher once a step has worked
 * this long. */
constexpr uint32_t kSlice = 512;
constexpr uint32_t kImportFailed = 3;
constexpr uint32_t kImportSyntax = 4;
constexpr uint32_t kImportStopped = 6;
constexpr size_t kCharsetMax = 32;

enum Target { kTargetHTTP, kTargetFile, kTargetSend };

/* Both records start alike, so one release serves the exchange list. */
struct ZQ_JS_Export {
    ZQ_JS_Wrapper head;
    uint8_t isImport;
    uint8_t closing;          /* ended with the call: output is dropped */
    ZQ_Res_Handle expHandle;
    int target;
    ZQ_Res_Handle targetHandle; /* the invocation, file or sender wrapper */
};

/* One error the import reported: an import that goes on after a bad
 * record (a CSV contact import) reports each. */
struct ZQ_JS_ImportRefusal {
    int32_t line, column;
    std::string text;
};
/* The refused records kept for finish(); more are counted, not kept. A
 * format's notes and the place where it stopped (the negative columns of
 * zq_import.h) are always kept. */
constexpr size_t kRefusalsKept = 1000;

struct ZQ_JS_Import {
    ZQ_JS_Wrapper head;
    uint8_t isImport;
    uint8_t failed;           /* the engine reported an error */
    ZQ_Res_Handle impHandle;
    int32_t errorLine, errorCol;
    char errorText[4096]; /* a reason may name 20 columns of 63 characters */
    std::vector<ZQ_JS_ImportRefusal> *refusals; /* the errors kept, in order; NULL before the first */
    uint32_t refused;  /* errors reported at a place (column 0 or more) */
    uint32_t refusedLines; /* the lines of those records (one may run over several) */
    int32_t refusedLine;   /* the line of the last of them */
    uint8_t stopped;   /* the format reported where it stopped, at stopLine */
    int32_t stopLine;
    uint32_t slice; /* bytes given to the format at once */
};

const JSClass kExportClass = {"Exporter", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr, nullptr,
                              nullptr};
const JSClass kImportClass = {"Importer", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr, nullptr,
                              nullptr};

struct Exportable {
    ZQ_JS_HeldHandleFunc handleOf;
    ZQ_JS_ExportRecordFunc exportRecord;
};

std::map<std::string, Exportable> &exportables()
{
    static auto *table = new std::map<std::string, Exportable>;
    return *table;
}

ZQ_JS_Export *exportOfThis(const JS::CallArgs &args)
{
    return reinterpret_cast<ZQ_JS_Export *>(ZQ_JS_WrapperOfThis(args, &kExportClass, ZQ_JS_KIND_EXPORT));
}

ZQ_JS_Import *importOfThis(const JS::CallArgs &args)
{
    return reinterpret_cast<ZQ_JS_Import *>(ZQ_JS_WrapperOfThis(args, &kImportClass, ZQ_JS_KIND_IMPORT));
}

/* ---- Writers ---- */

ZQ_RS writeOut(void *tag, uint32_t length, const void *bytes) noexcept
{
    auto *exp = static_cast<ZQ_JS_Export *>(tag);
    if (exp->closing)
        return ZQ_RSAborted;
    switch (exp->target) {
    case kTargetHTTP: {
        ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(exp->targetHandle);
        if (inv == nullptr || inv->type != ZQ_JS_INVOCATION_HTTP || inv != ZQ_JS_InvocationCurrent())
            return ZQ_RSWrongState;
        return ZQ_JS_HTTPResponseWriteData(static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http, length,
                                           bytes);
    }
    case kTargetFile:
        return ZQ_Engine_FileWrite(exp->targetHandle, length, bytes);
    default:
        return ZQ_JS_AccountSendPut(exp->targetHandle, ZQ_JS_SEND_DATA, length, bytes);
    }
}

/* Ends an export or import and frees its record; an import's record is
 * copied to *ended first (its error, when the finish reported one). */
ZQ_RS end(ZQ_JS_Wrapper *w, uint32_t counts[5], ZQ_JS_Import *ended = nullptr)
{
    auto *exp = reinterpret_cast<ZQ_JS_Export *>(w);
    uint32_t none[5];
    if (counts == nullptr)
        counts = none;
    ZQ_RS rs;
    if (exp->isImport) {
        auto *imp = reinterpret_cast<ZQ_JS_Import *>(w);
        rs = ZQ_Engine_ImportFinish(imp->impHandle, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
        if (ended != nullptr)
            *ended = *imp; /* with its refusals */
        else
            delete imp->refusals;
        imp->refusals = nullptr;
        ZQ_JS_WrapperDestroy(ZQ_JS_KIND_IMPORT, w);
    } else {
        rs = ZQ_Engine_ExportFinish(exp->expHandle, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
        ZQ_JS_WrapperDestroy(ZQ_JS_KIND_EXPORT, w);
    }
    return rs;
}

void exchangeRelease(ZQ_JS_Invocation *, ZQ_JS_Wrapper *w)
{
    reinterpret_cast<ZQ_JS_Export *>(w)->closing = 1;
    /* An import left open is stopped where it is: a record it was given in
     * part is not taken as a whole one. */
    if (reinterpret_cast<ZQ_JS_Export *>(w)->isImport)
        ZQ_Engine_ImportWrite(reinterpret_cast<ZQ_JS_Import *>(w)->impHandle, 0, "");
    ZQ_RS rs = end(w, nullptr);
    ZQ_TRACE_WARN(ZQ_JS_TRACE, "Exchange: left open, ended with its call (%s)", ZQ_RS_ToString(rs));
}

/* ---- Exporter ---- */

bool charsetArg(JSContext *cx, const JS::CallArgs &args, unsigned i, std::string *charset)
{
    *charset = "ISO-8859-1";
    if (args.length() <= i || args[i].isUndefined())
        return true;
    return ZQ_JS_Bytes(cx, args[i], charset) && !charset->empty() && charset->size() < kCharsetMax &&
           charset->find('\0') == std::string::npos;
}

bool exportConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("ExportConstructor", &session) != ZQ_RSNoError)
        return ZQ_JS_Fail("ExportConstructor", ZQ_RSWrongState);
    if (!session.signedOn)
        return ZQ_JS_Fail("ExportConstructor", ZQ_RSNotAuthenticated);
    std::u16string format;
    std::string charset;
    if (!ZQ_JS_Units(cx, args.get(0), &format) || !charsetArg(cx, args, 1, &charset))
        return ZQ_JS_Fail("ExportConstructor", ZQ_RSInvalidParameter);
    int target = kTargetHTTP;
    ZQ_Res_Handle targetHandle = session.inv->handle;
    JS::RootedValue t(cx, args.get(2));
    const bool http = args.length() < 3 || (t.isObject() && strcmp(JS::GetClass(&t.toObject())->name, "HTTP") == 0);
    if (!http) {
        if (t.isObject() && ZQ_JS_FileHandleOf(&t.toObject(), &targetHandle))
            target = kTargetFile;
        else if (t.isObject() && ZQ_JS_AccountSendOf(&t.toObject(), &targetHandle))
            target = kTargetSend;
        else
            return ZQ_JS_Fail("ExportConstructor", ZQ_RSInvalidParameter);
        if (ZQ_Res_HandleIsNull(targetHandle))
            return ZQ_JS_Fail("ExportConstructor", ZQ_RSWrongState);
    } else if (session.inv->type != ZQ_JS_INVOCATION_HTTP) {
        return ZQ_JS_Fail("ExportConstructor", ZQ_RSWrongState);
    }
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kExportClass, args));
    if (!obj)
        return false;
    ZQ_JS_Wrapper *w = nullptr;
    ZQ_RS rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_EXPORT, session.inv, ZQ_JS_REFS_EXCHANGE, &w);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ExportConstructor", rs);
    auto *exp = reinterpret_cast<ZQ_JS_Export *>(w);
    exp->target = target;
    exp->targetHandle = targetHandle;
    rs = ZQ_Engine_ExportStart(session.user, reinterpret_cast<const ZQ_WCHAR *>(format.c_str()), charset.c_str(),
                               &exp->expHandle, writeOut, exp);
    if (rs != ZQ_RSNoError) {
        ZQ_JS_WrapperDestroy(ZQ_JS_KIND_EXPORT, w);
        return ZQ_JS_Fail("ExportConstructor", rs);
    }
    ZQ_JS_SlotsSetHandle(obj, 0, w->handle);
    args.rval().setObject(*obj);
    return true;
}

bool exportWrite(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Export *exp = exportOfThis(args);
    if (exp == nullptr || ZQ_JS_InvocationCurrent() == nullptr)
        return ZQ_JS_Fail("ExportWrite", ZQ_RSWrongState);
    if (!args.get(0).isObject())
        return ZQ_JS_Fail("ExportWrite", ZQ_RSInvalidParameter);
    JSObject *record = &args[0].toObject();
    auto it = exportables().find(JS::GetClass(record)->name);
    if (it == exportables().end())
        return ZQ_JS_Fail("ExportWrite", ZQ_RSInvalidParameter);
    ZQ_Res_Handle held{0, 0};
    if (!it->second.handleOf(record, &held))
        return ZQ_JS_Fail("ExportWrite", ZQ_RSWrongState);
    const ZQ_Res_Handle self = exp->head.handle;
    ZQ_RS rs = it->second.exportRecord(exp->expHandle, held);
    void *payload = nullptr;
    if (rs == ZQ_RSNoError && ZQ_Res_Find(ZQ_JS_ResType(ZQ_JS_KIND_EXPORT), self, &payload) != ZQ_RSNoError)
        rs = ZQ_RSAborted; /* ended while the output was written */
    return rs == ZQ_RSNoError || ZQ_JS_Fail("ExportWrite", rs);
}

bool exportFinish(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Export *exp = exportOfThis(args);
    if (exp == nullptr || ZQ_JS_InvocationCurrent() == nullptr)
        return ZQ_JS_Fail("ExportFinish", ZQ_RSWrongState);
    ZQ_RS rs = end(&exp->head, nullptr);
    return rs == ZQ_RSNoError || ZQ_JS_Fail("ExportFinish", rs);
}

bool formatList(JSContext *cx, const JS::CallArgs &args, ZQ_RS (*list)(uint32_t, uint32_t *, const ZQ_WCHAR **))
{
    const ZQ_WCHAR *names[kFormatsMax] = {};
    uint32_t count = 0;
    ZQ_RS rs = list(kFormatsMax, &count, names);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("Formats", rs);
    return ZQ_JS_StringArray(cx, std::min(count, kFormatsMax), names, args.rval());
}

bool exportFormats(JSContext *cx, unsigned argc, JS::Value *vp)
{
    return formatList(cx, JS::CallArgsFromVp(argc, vp), ZQ_Engine_ExportFormats);
}

bool exportMimeType(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    std::u16string format;
    if (!ZQ_JS_Units(cx, args.get(0), &format))
        return ZQ_JS_Fail("ExportMimeType", ZQ_RSInvalidParameter);
    const char *type = ZQ_Engine_ExportMimeType(reinterpret_cast<const ZQ_WCHAR *>(format.c_str()));
    if (type == nullptr)
        return true;
    JSString *s = JS_NewStringCopyZ(cx, type);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

/* ---- Importer ---- */

void importError(void *tag, int32_t line, int32_t column, const char *text) noexcept
{
    auto *imp = static_cast<ZQ_JS_Import *>(tag);
    if (column == ZQ_ENGINE_IMPORT_SPANNED) {
        /* The refused record's further lines. */
        if (imp->refused > 0 && line > imp->refusedLine)
            imp->refusedLines += static_cast<uint32_t>(line - imp->refusedLine);
        return;
    }
    imp->failed = 1;
    imp->errorLine = line;
    imp->errorCol = column;
    snprintf(imp->errorText, sizeof imp->errorText, "%s", text ? text : "");
    if (column == ZQ_ENGINE_IMPORT_STOPPED) {
        imp->stopped = 1;
        imp->stopLine = line;
    }
    if (column >= 0) {
        imp->refused++;
        imp->refusedLines++;
        imp->refusedLine = line;
    }
    try {
        if (imp->refusals == nullptr)
            imp->refusals = new std::vector<ZQ_JS_ImportRefusal>;
        if (column < 0 || imp->refused <= kRefusalsKept)
            imp->refusals->push_back({line, column, text ? text : ""});
    } catch (...) {
        /* Without memory the refusal is not kept; the error above is. */
    }
}

/* result.refused: the refusals kept as objects {line, column, text};
 * result.refused_count: the errors reported at a place, kept or not;
 * result.refused_lines: the lines of the records they refused. */
bool refusalsDefine(JSContext *cx, JS::HandleObject result, const std::vector<ZQ_JS_ImportRefusal> *refusals,
                    uint32_t count, uint32_t lines)
{
    const size_t n = refusals != nullptr ? refusals->size() : 0;
    JS::RootedObject list(cx, JS::NewArrayObject(cx, n));
    if (!list)
        return false;
    for (size_t i = 0; i < n; i++) {
        const ZQ_JS_ImportRefusal &r = (*refusals)[i];
        JS::RootedObject one(cx, JS_NewPlainObject(cx));
        JS::RootedString text(cx, ZQ_JS_StringUtf8(cx, r.text.data(), r.text.size()));
        if (!one || !text || !JS_DefineProperty(cx, one, "line", r.line, JSPROP_ENUMERATE) ||
            !JS_DefineProperty(cx, one, "column", r.column, JSPROP_ENUMERATE) ||
            !JS_DefineProperty(cx, one, "text", text, JSPROP_ENUMERATE) ||
            !JS_DefineElement(cx, list, static_cast<uint32_t>(i), one, JSPROP_ENUMERATE))
            return false;
    }
    return JS_DefineProperty(cx, result, "refused", list, JSPROP_ENUMERATE) &&
           JS_DefineProperty(cx, result, "refused_count", static_cast<double>(count), JSPROP_ENUMERATE) &&
           JS_DefineProperty(cx, result, "refused_lines", static_cast<double>(lines), JSPROP_ENUMERATE);
}

bool boolArg(const JS::CallArgs &args, unsigned i)
{
    return args.length() > i && JS::ToBoolean(args[i]);
}

bool importConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (ZQ_JS_InvocationCurrent() == nullptr)
        return ZQ_JS_Fail("ImportConstructor", ZQ_RSWrongState);
    std::u16string format;
    std::string charset;
    if (!ZQ_JS_Units(cx, args.get(0), &format) || !charsetArg(cx, args, 1, &charset))
        return ZQ_JS_Fail("ImportConstructor", ZQ_RSJavascriptCallFailed);
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("ImportConstructor", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn)
        return ZQ_JS_Fail("ImportConstructor", ZQ_RSNotAuthenticated);
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kImportClass, args));
    if (!obj)
        return false;
    ZQ_JS_Wrapper *w = nullptr;
    ZQ_RS rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_IMPORT, session.inv, ZQ_JS_REFS_EXCHANGE, &w);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ImportConstructor", rs);
    auto *imp = reinterpret_cast<ZQ_JS_Import *>(w);
    imp->isImport = 1;
    imp->slice = format == ZQ_ENGINE_EXPORT_XML_FORMAT ? kPiece : kSlice;
    rs = ZQ_Engine_ImportStart(session.user, reinterpret_cast<const ZQ_WCHAR *>(format.c_str()), charset.c_str(),
                               boolArg(args, 2), boolArg(args, 3), importError, imp, &imp->impHandle);
    if (rs != ZQ_RSNoError) {
        ZQ_JS_WrapperDestroy(ZQ_JS_KIND_IMPORT, w);
        return ZQ_JS_Fail("ImportConstructor", rs);
    }
    ZQ_JS_SlotsSetHandle(obj, 0, w->handle);
    args.rval().setObject(*obj);
    return true;
}

/* The import's text in steps: each slice goes to the format, and after a
 * step of ZQ_JS_STEP_MICROS the call gives the others a turn (ZQ_JS_Turn). A
 * turn after which the service stops or the session is gone ends the
 * steps with ended() saying so. */
class Steps {
public:
    explicit Steps(ZQ_JS_Import *imp) : self_(imp->head.handle), imp_(imp), began_(ZQ_JS_MonotonicMicros())
    {
        ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
        if (inv != nullptr)
            ZQ_Engine_SessionInfo(inv->sessHandle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &user_);
    }

    /* Writes the bytes to the import, slice by slice, with turns between. */
    ZQ_RS write(const char *bytes, size_t n)
    {
        for (size_t at = 0; at < n; at += imp_->slice) {
            const uint32_t len = static_cast<uint32_t>(std::min<size_t>(imp_->slice, n - at));
            ZQ_RS rs = ZQ_Engine_ImportWrite(imp_->impHandle, len, bytes + at);
            if (rs == ZQ_RSNoError)
                rs = turn();
            if (rs != ZQ_RSNoError)
                return rs;
        }
        return ZQ_RSNoError;
    }

    /* The others' turn when the step has taken its time. */
    ZQ_RS turn()
    {
        if (ZQ_JS_MonotonicMicros() - began_ < ZQ_JS_STEP_MICROS)
            return ZQ_RSNoError;
        ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
        if (inv == nullptr)
            return ZQ_RSNoError; /* no call to wait in: the import goes on */
        ZQ_RS rs = ZQ_Engine_ImportPause(imp_->impHandle);
        if (rs != ZQ_RSNoError)
            return rs;
        const ZQ_Res_Handle invHandle = inv->handle;
        rs = ZQ_JS_Turn(inv);
        /* The import may have been ended meanwhile (its call unwound). */
        void *payload = nullptr;
        if (ZQ_Res_Find(ZQ_JS_ResType(ZQ_JS_KIND_IMPORT), self_, &payload) != ZQ_RSNoError || payload != imp_)
            return ZQ_RSAborted;
        inv = ZQ_JS_InvocationOf(invHandle);
        if (rs == ZQ_RSAborted && inv != nullptr && inv->aborted)
            ended_ = "the service stopped";
        else if (rs == ZQ_RSNoError && inv != nullptr)
            ended_ = signOnEnded(inv->sessHandle);
        if (ended_ != nullptr)
            return ZQ_RSAborted;
        if (rs != ZQ_RSNoError)
            return rs;
        began_ = ZQ_JS_MonotonicMicros();
        return ZQ_Engine_ImportResume(imp_->impHandle);
    }

    /* What ended the steps at a turn (the service's stop, the session's
     * end), NULL when nothing did. */
    const char *ended() const { return ended_; }

private:
    /* Why the sign-on the import began in has ended, NULL when it holds:
     * the session is gone or signed off (or signed on anew), or the user
     * layer ended the user's sign-on (the user deactivated, deleted or
     * given a new password), when the session is signed off here. */
    const char *signOnEnded(ZQ_Res_Handle sessHandle) const
    {
        uint8_t signedOn = 0, userSignedOn = 0;
        ZQ_Res_Handle user{0, 0};
        if (ZQ_Engine_SessionInfo(sessHandle, nullptr, nullptr, nullptr, &signedOn, nullptr, nullptr, &user) !=
                ZQ_RSNoError ||
            !signedOn || user.l1 != user_.l1 || user.l2 != user_.l2)
            return "the session ended (signed off, or not used for too long)";
        if (ZQ_Engine_UserQuery(user, nullptr, &userSignedOn, nullptr, nullptr) == ZQ_RSNoError && userSignedOn)
            return nullptr;
        /* The session goes with it, as its next request would find: the
         * rest of the call runs without the user. */
        ZQ_Engine_SessionSignOff(sessHandle);
        return "the sign-on ended (the user was deactivated, deleted or given a new password)";
    }

    ZQ_Res_Handle user_{0, 0}; /* the signed-on user the import began with */
    const char *ended_ = nullptr;
    ZQ_Res_Handle self_;
    ZQ_JS_Import *imp_;
    int64_t began_;
};

/* Feeds the arguments: a File object's stored bytes, or the text of each
 * argument, read in pieces of at most kPiece bytes and given to the import
 * in steps. */
ZQ_RS importFeed(JSContext *cx, const JS::CallArgs &args, Steps &steps)
{
    ZQ_Res_Handle file{0, 0};
    if (args.length() > 0 && args[0].isObject() && ZQ_JS_FileHandleOf(&args[0].toObject(), &file)) {
        if (ZQ_Res_HandleIsNull(file))
            return ZQ_RSWrongState;
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPiece]);
        if (!buffer)
            return ZQ_RSOutOfMemory;
        for (;;) {
            uint32_t got = 0;
            ZQ_RS rs = ZQ_Engine_FileRead(file, kPiece, buffer.get(), &got);
            if (rs != ZQ_RSNoError || got == 0)
                return rs;
            rs = steps.write(buffer.get(), got);
            if (rs != ZQ_RSNoError)
                return rs;
        }
    }
    for (unsigned i = 0; i < args.length(); i++) {
        std::u16string text;
        if (!ZQ_JS_Units(cx, args[i], &text))
            return ZQ_RSJavascriptCallFailed;
        std::string bytes;
        ZQ_JS_AppendUtf8(text, &bytes, '?'); /* an unpaired surrogate as "?" */
        ZQ_RS rs = steps.write(bytes.data(), bytes.size());
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

/* The exception of a failed write or finish: the document's error at its
 * place when the import reported one, else the status. */
bool importFailed(JSContext *cx, ZQ_Res_Handle sessHandle, const char *op, const ZQ_JS_Import &imp, ZQ_RS rs)
{
    if (JS_IsExceptionPending(cx))
        return false;
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%s: failed (%s)", op, ZQ_RS_ToString(rs));
    if (imp.failed) {
        /* The format's words are UTF-8 (the file's column names among
         * them, decoded from its charset). */
        const std::u16string text = ZQ_JS_UnitsUtf8(imp.errorText, strnlen(imp.errorText, sizeof imp.errorText));
        ZQ_JS_Exception(cx, sessHandle, kImportSyntax, "iiw", static_cast<int>(imp.errorLine),
                        static_cast<int>(imp.errorCol), text.c_str());
    } else
        ZQ_JS_Exception(cx, sessHandle, kImportFailed, "s", ZQ_RS_ToString(rs));
    return false;
}

/* Stops the import where it is and finishes it; the exception says what
 * stopped it (why), at which line, and what it took. */
bool importStopped(JSContext *cx, ZQ_Res_Handle sessHandle, ZQ_JS_Import *imp, const char *why)
{
    ZQ_Engine_ImportWrite(imp->impHandle, 0, "");
    uint32_t counts[5] = {};
    ZQ_JS_Import ended{};
    ZQ_RS rs = end(&imp->head, counts, &ended);
    delete ended.refusals;
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ImportWrite: stopped, %s (%s)", why, ZQ_RS_ToString(rs));
    std::string what = std::string(why) + " during the import";
    if (ended.stopped)
        what += ", at line " + std::to_string(ended.stopLine) + ": that line and the lines after it were not read";
    if (rs != ZQ_RSNoError) {
        what += "; what it took before may stay";
    } else {
        const uint32_t taken[] = {counts[0], counts[1], counts[2], counts[3], counts[4]};
        const char *names[] = {"users", "contacts", "accounts", "rules", "profiles"};
        std::string took;
        for (int i = 0; i < 5; i++)
            if (taken[i] != 0 || (i == 1 && took.empty() && taken[0] + taken[2] + taken[3] + taken[4] == 0))
                took += (took.empty() ? "" : ", ") + std::to_string(taken[i]) + " " +
                        std::string(names[i], strlen(names[i]) - (taken[i] == 1 ? 1 : 0));
        what += "; it took " + took + ", which stay";
    }
    what += ".";
    /* Without its session the exception is in the default language. */
    const bool session = ZQ_Engine_SessionInfo(sessHandle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr) == ZQ_RSNoError;
    ZQ_JS_Exception(cx, session ? sessHandle : ZQ_Res_Handle{0, 0}, kImportStopped, "s", what.c_str());
    return false;
}

bool importWrite(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Import *imp = importOfThis(args);
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (imp == nullptr || inv == nullptr)
        return ZQ_JS_Fail("ImportWrite", ZQ_RSWrongState);
    const ZQ_Res_Handle self = imp->head.handle;
    const ZQ_Res_Handle sessHandle = inv->sessHandle;
    Steps steps(imp);
    ZQ_RS rs = importFeed(cx, args, steps);
    if (rs == ZQ_RSNoError)
        return true;
    if (steps.ended() != nullptr)
        return importStopped(cx, sessHandle, imp, steps.ended());
    /* The import, or the whole call, may have been ended while it waited
     * for a turn: then the script ends without an exception. */
    void *payload = nullptr;
    if (ZQ_JS_InvocationCurrent() == nullptr ||
        ZQ_Res_Find(ZQ_JS_ResType(ZQ_JS_KIND_IMPORT), self, &payload) != ZQ_RSNoError || payload != imp) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ImportWrite: ended while it waited (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    return importFailed(cx, sessHandle, "ImportWrite", *imp, rs);
}

bool importFinish(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Import *imp = importOfThis(args);
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (imp == nullptr || inv == nullptr)
        return ZQ_JS_Fail("ImportFinish", ZQ_RSWrongState);
    uint32_t counts[5] = {};
    ZQ_JS_Import ended{};
    ZQ_RS rs = end(&imp->head, counts, &ended);
    std::unique_ptr<std::vector<ZQ_JS_ImportRefusal>> refusals(ended.refusals);
    /* A document's error found only at its end (a token the parser held
     * back until then) is answered like one found by a write. */
    if (rs != ZQ_RSNoError && ended.failed)
        return importFailed(cx, inv->sessHandle, "ImportFinish", ended, rs);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ImportFinish", rs);
    if (args.length() > 0 && args[0].isObject()) {
        JS::RootedObject result(cx, &args[0].toObject());
        const char *names[5] = {"users", "contacts", "accounts", "rules", "profiles"};
        for (int i = 0; i < 5; i++)
            if (!JS_DefineProperty(cx, result, names[i], static_cast<double>(counts[i]), JSPROP_ENUMERATE))
                return ZQ_JS_Fail("ImportFinish", ZQ_RSJavascriptCallFailed);
        /* What the import refused and went on after (its records each with
         * the line and the reason). */
        if (!refusalsDefine(cx, result, refusals.get(), ended.refused, ended.refusedLines))
            return ZQ_JS_Fail("ImportFinish", ZQ_RSJavascriptCallFailed);
    }
    return true;
}

bool importFormats(JSContext *cx, unsigned argc, JS::Value *vp)
{
    return formatList(cx, JS::CallArgsFromVp(argc, vp), ZQ_Engine_ImportFormats);
}

const JSFunctionSpec kExportFunctions[] = {JS_FN("write", ZQ_JS_NATIVE(exportWrite), 1, 0),
                                           JS_FN("finish", ZQ_JS_NATIVE(exportFinish), 0, 0), JS_FS_END};
const JSFunctionSpec kExportClassFunctions[] = {JS_FN("formats", ZQ_JS_NATIVE(exportFormats), 0, 0),
                                                JS_FN("mime_type", ZQ_JS_NATIVE(exportMimeType), 1, 0), JS_FS_END};
const JSFunctionSpec kImportFunctions[] = {JS_FN("write", ZQ_JS_NATIVE(importWrite), 0, 0),
                                           JS_FN("finish", ZQ_JS_NATIVE(importFinish), 0, 0), JS_FS_END};
/* Importer.limits(): the bytes an imported document may have
 * ("/engine/import/document_max_bytes", 64 MiB unless set) and the bytes
 * the service reads of one user's form bodies at once (the least of
 * "/engine/http/form_bodies_user_max_bytes" and
 * "/engine/http/form_bodies_max_bytes", 64 and 256 MiB unless set), as
 * {document, forms}; a setting of 0 or less counts as unset. */
bool importLimits(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto setting = [](const char *path, int32_t fallback) {
        const int32_t n = ZQ_Engine_ConfigInt(path, fallback);
        return static_cast<double>(n > 0 ? n : fallback);
    };
    const double document = setting("/engine/import/document_max_bytes", 64 << 20);
    const double forms = std::min(setting("/engine/http/form_bodies_user_max_bytes", 64 << 20),
                                  setting("/engine/http/form_bodies_max_bytes", 256 << 20));
    JS::RootedObject out(cx, JS_NewPlainObject(cx));
    if (!out || !JS_DefineProperty(cx, out, "document", document, JSPROP_ENUMERATE) ||
        !JS_DefineProperty(cx, out, "forms", forms, JSPROP_ENUMERATE))
        return false;
    args.rval().setObject(*out);
    return true;
}

const JSFunctionSpec kImportClassFunctions[] = {JS_FN("formats", ZQ_JS_NATIVE(importFormats), 0, 0),
                                                JS_FN("limits", ZQ_JS_NATIVE(importLimits), 0, 0), JS_FS_END};

}  // namespace

void ZQ_JS_ExportableAdd(const char *className, ZQ_JS_HeldHandleFunc handleOf, ZQ_JS_ExportRecordFunc exportRecord)
{
    exportables()[className] = Exportable{handleOf, exportRecord};
}

int64_t ZQ_JS_MonotonicMicros(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

uint32_t ZQ_JS_ExportRecordSize(void)
{
    return sizeof(ZQ_JS_Export);
}

uint32_t ZQ_JS_ImportRecordSize(void)
{
    return sizeof(ZQ_JS_Import);
}

ZQ_RS ZQ_JS_ExporterClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_InvocationListRelease(ZQ_JS_REFS_EXCHANGE, exchangeRelease);
    ZQ_JS_ExportableAdd("User", ZQ_JS_UserHandleOf, ZQ_Engine_ExportUser);
    ZQ_JS_ExportableAdd("Contact", ZQ_JS_ContactHandleOf, ZQ_Engine_ExportContact);
    ZQ_JS_ExportableAdd("Account", ZQ_JS_AccountHandleOf, ZQ_Engine_ExportAccount);
    ZQ_JS_ExportableAdd("Rule", ZQ_JS_RuleHandleOf, ZQ_Engine_ExportRule);
    ZQ_JS_ExportableAdd("Profile", ZQ_JS_ProfileHandleOf, ZQ_Engine_ExportProfile);
    ZQ_JS_ClassDef def{};
    def.kind = "export";
    def.clasp = &kExportClass;
    def.constructor = ZQ_JS_NATIVE(exportConstruct);
    def.nargs = 1;
    def.fs = kExportFunctions;
    def.static_fs = kExportClassFunctions;
    return ZQ_JS_ClassCreate(cx, global, def);
}

ZQ_RS ZQ_JS_ImporterClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kImportFailed, u"Import failed; %1");
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kImportSyntax,
                                u"Error in import file at line %1, column %2; %3");
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kImportStopped, u"%1");
    ZQ_JS_ClassDef def{};
    def.kind = "import";
    def.clasp = &kImportClass;
    def.constructor = ZQ_JS_NATIVE(importConstruct);
    def.nargs = 1;
    def.fs = kImportFunctions;
    def.static_fs = kImportClassFunctions;
    return ZQ_JS_ClassCreate(cx, global, def);
}
