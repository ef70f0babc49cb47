/* request.formdata(): the query text, URL-encoded bodies and multipart
 * bodies decoded into the properties of a new object. An uploaded file
 * becomes a new stored file of the session's user, named "HTTP Uploaded
 * <base name> <time>", which is the field's value; an upload cut short is
 * abandoned, never kept half written, and one the script does not take
 * up (no File object of it made) is removed when the call ends. A body
 * (URL-encoded or multipart) over kBodyMax (or the bound the page names),
 * more fields (query and
 * URL-encoded fields, or parts of a multipart body) than
 * "/engine/http/form_fields_max", text values (all but uploads) of more
 * bytes in all than "/engine/http/form_text_max_bytes" (counted as they
 * come, before any is decoded), or uploads that would take the user's
 * stored files past "/module/javascript/user_store_max_bytes" (0, the
 * default: no limit), are refused with 413; an upload the disk has no
 * room for with 507 (the file store's alert names the full disk), one the
 * store fails otherwise (no descriptor for its file, say) with 503 and a
 * Retry-After, and so a multipart body that cannot be spooled (see below)
 * for either reason. The bodies held at once, from
 * their Content-Length on, are bounded in all by
 * "/engine/http/form_bodies_max_bytes" and for one user (or, without a
 * sign-on, one address) by "/engine/http/form_bodies_user_max_bytes": a
 * body whose Content-Length alone is over a bound gets 413 at once; a body
 * holds the room of the bytes of it that came, and one whose bytes find
 * the room taken by others gets 503 with a Retry-After. A body that stops
 * coming, or falls below the server's pace, gets 408. A
 * refused form gives the script void, and the answer is the refusal with
 * its reason whatever the script writes.
 *
 * A multipart body is first read whole into an unlinked temporary file
 * while a parser of its own counts the parts, so that a body with too many
 * is refused before anything of it is stored; then it is decoded from
 * there. Uploads are scratch: stored and removed without a sync, made as
 * the file store's scratch files (ZQ_ENGINE_FILE_FIND_SCRATCH) so that its
 * next start removes those a crash left; the script keeps one by taking it
 * up (a File object of it), which keeps it in the store and makes it
 * durable before the script goes on (one sync), or reads one without
 * keeping it (File.source), after which it is never kept in the call and
 * the store's record of it says so (the next start deletes it rather than
 * moving it aside). The dispatcher's other work gets its turn
 * after each upload. A full disk at any step of an upload (its record,
 * content, row, or keeping it) refuses the call with 507. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "js_form_url.h"
#include "js_http.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_iconv.h"
#include "zq_mime.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_thread.h"
#include "zq_trace.h"
#include "zq_time.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace {

constexpr uint32_t kBodyMax = 16u << 20;      /* URL-encoded and multipart bodies */
constexpr size_t kNameMax = 63;               /* field names */
constexpr size_t kBaseNameMax = 64;           /* an upload's base name */
constexpr int32_t kFieldsMaxDefault = 128;    /* fields of one request */
constexpr uint32_t kReplayBlock = 8192;       /* bytes decoded at a time */
constexpr int32_t kBodiesMaxDefault = 256 << 20;    /* form bodies held at once */
constexpr int32_t kBodiesUserMaxDefault = 64 << 20; /* of one user's */
constexpr int32_t kTextMaxDefault = 5 << 19;        /* text values of a form, 2.5 MiB */
const char kRetrySecs[] = "5";                /* a 503's Retry-After */

/* The most fields one request may carry. */
uint32_t fieldsMax()
{
    const int32_t n = ZQ_Engine_ConfigInt("/engine/http/form_fields_max", kFieldsMaxDefault);
    return static_cast<uint32_t>(n > 0 ? n : kFieldsMaxDefault);
}

/* Refuses a request that carries more fields than allowed: 413. */
ZQ_RS fieldsCheck(ZQ_JS_HTTP *http, size_t fields)
{
    if (fields <= fieldsMax())
        return ZQ_RSNoError;
    ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPFormDataParse: more than %u fields", fieldsMax());
    ZQ_JS_HTTPRefuse(http, 413, "The form has more than " + std::to_string(fieldsMax()) + " fields.");
    return ZQ_RSTooMany;
}

/* The most bytes the text values of one request (the query, a URL-encoded
 * body, the parts of a multipart body that are no files) may have in all. */
uint32_t textMax()
{
    const int32_t n = ZQ_Engine_ConfigInt("/engine/http/form_text_max_bytes", kTextMaxDefault);
    return static_cast<uint32_t>(n > 0 ? n : kTextMaxDefault);
}

/* Refuses a request whose text values have more bytes than allowed: 413. */
ZQ_RS textCheck(ZQ_JS_HTTP *http, uint64_t bytes)
{
    if (bytes <= textMax())
        return ZQ_RSNoError;
    ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPFormDataParse: text values of more than %u bytes", textMax());
    ZQ_JS_HTTPRefuse(http, 413, "The form's text fields are larger than the " + std::to_string(textMax()) +
                                    " bytes the text of a form may have.");
    return ZQ_RSBufferOverflow;
}

/* ---- The room for form bodies ---- */

/* Bytes of the form bodies being read or decoded now: in all, and by
 * whose they are (a user's name, or an address without a sign-on). */
struct Bodies {
    uint64_t total = 0;
    std::map<std::string, uint64_t> byOwner;
};
Bodies &bodies()
{
    static auto *held = new Bodies;
    return *held;
}

/* A bound from the configuration; 0 or less: none. */
uint64_t bound(const char *key, int32_t fallback)
{
    const int32_t n = ZQ_Engine_ConfigInt(key, fallback);
    return n > 0 ? static_cast<uint64_t>(n) : UINT64_MAX;
}

/* The room one body takes as its bytes come, given back when the decoding
 * ends. */
class BodyRoom {
public:
    BodyRoom() = default;
    BodyRoom(const BodyRoom &) = delete;
    BodyRoom &operator=(const BodyRoom &) = delete;
    ~BodyRoom()
    {
        if (bytes_ == 0)
            return;
        Bodies &b = bodies();
        b.total -= bytes_;
        auto it = b.byOwner.find(owner_);
        if (it != b.byOwner.end() && (it->second -= bytes_) == 0)
            b.byOwner.erase(it);
    }
    /* The body of length bytes is the owner's: one larger than a bound is
     * refused at once (413), as is one that finds the room already taken
     * (503). */
    ZQ_RS open(ZQ_JS_HTTP *http, const std::string &owner, uint32_t length)
    {
        const uint64_t least = std::min(bound("/engine/http/form_bodies_max_bytes", kBodiesMaxDefault),
                                        bound("/engine/http/form_bodies_user_max_bytes", kBodiesUserMaxDefault));
        if (length > least) {
            ZQ_JS_HTTPRefuse(http, 413, "The form is larger than the " + std::to_string(least) +
                                            " bytes the service reads of one user's forms at once.");
            return ZQ_RSBufferOverflow;
        }
        owner_ = owner;
        return grow(http, 0);
    }
    /* Takes the room of n more bytes that came, or refuses the request
     * while other forms take it (503). */
    ZQ_RS grow(ZQ_JS_HTTP *http, uint32_t n)
    {
        const uint64_t all = bound("/engine/http/form_bodies_max_bytes", kBodiesMaxDefault);
        const uint64_t mine = bound("/engine/http/form_bodies_user_max_bytes", kBodiesUserMaxDefault);
        Bodies &b = bodies();
        const auto it = b.byOwner.find(owner_);
        const uint64_t ownerHolds = it != b.byOwner.end() ? it->second : 0;
        if (ownerHolds + n > mine || (n == 0 && ownerHolds >= mine)) {
            ZQ_JS_HTTPRefuse(http, 503,
                             "Your other forms still being read take the room for this one; send it again when they "
                             "are done.",
                             kRetrySecs);
            return ZQ_RSTooMany;
        }
        if (b.total + n > all || (n == 0 && b.total >= all)) {
            ZQ_JS_HTTPRefuse(http, 503,
                             "The forms being read take all the room the service gives them; send this one again "
                             "shortly.",
                             kRetrySecs);
            return ZQ_RSTooMany;
        }
        if (n == 0)
            return ZQ_RSNoError;
        bytes_ += n;
        b.total += n;
        b.byOwner[owner_] += n;
        return ZQ_RSNoError;
    }

private:
    std::string owner_;
    uint64_t bytes_ = 0;
};

/* Whose a body is: the session's user, or the address it came from. */
std::string ownerOf(const ZQ_JS_Invocation *inv, const ZQ_JS_HTTP *http)
{
    uint8_t signedOn = 0;
    const ZQ_WCHAR *user = nullptr;
    if (inv != nullptr &&
        ZQ_Engine_SessionInfo(inv->sessHandle, nullptr, nullptr, nullptr, &signedOn, &user, nullptr, nullptr) ==
            ZQ_RSNoError &&
        signedOn && user != nullptr) {
        std::string name = "user ";
        for (const ZQ_WCHAR *u = user; *u; u++) {
            name.push_back(static_cast<char>(*u & 0xFF));
            name.push_back(static_cast<char>(*u >> 8));
        }
        return name;
    }
    return std::string("address ") + http->remote.ip;
}

/* Reads the next body bytes into readBuff, which take their room; a body
 * that stopped coming, or fell below the pace, is refused with 408. */
ZQ_RS bodyRead(ZQ_JS_HTTP *http, uint32_t n, BodyRoom *room)
{
    ZQ_RS rs = ZQ_JS_HTTPRead(http, n);
    if (rs == ZQ_RSNoError && http->readUsed == 0)
        rs = ZQ_RSNoMoreData;
    if (rs == ZQ_RSTimedOut)
        ZQ_JS_HTTPRefuse(http, 408, "The form stopped arriving before its end.");
    if (rs == ZQ_RSNoError)
        rs = room->grow(http, http->readUsed);
    return rs;
}

/* Defines the field on the result; a long value is moved into the
 * script's string, not copied. */
bool defineValue(JSContext *cx, JS::HandleObject result, const std::string &name, std::u16string *value)
{
    JS::RootedValue v(cx);
    if (value) {
        JSString *s = ZQ_JS_StringTake(cx, value);
        if (!s)
            return false;
        v.setString(s);
    }
    return JS_DefineProperty(cx, result, name.c_str(), v, JSPROP_ENUMERATE);
}

/* Bytes of a form decoded between two turns of the dispatcher's other
 * work. */
constexpr size_t kDecodeStep = 64u << 10;

ZQ_RS giveTurn(ZQ_JS_HTTP *http);

/* Decodes exactly len bytes of "name=value&..." into the result; *count
 * adds up the fields of the request. turns: the others get a turn after
 * each step of the decoding. */
ZQ_RS decodeUrl(JSContext *cx, ZQ_JS_HTTP *http, JS::HandleObject result, const char *charset, size_t len,
                const char *text, size_t *count, bool turns)
{
    std::vector<ZQ_JS_FormField> fields;
    ZQ_JS_FormUrlDecoder decoder;
    ZQ_RS rs = decoder.open(charset);
    while (rs == ZQ_RSNoError) {
        rs = decoder.step(len, text, turns ? kDecodeStep : SIZE_MAX, &fields);
        if (rs == ZQ_RSIncomplete)
            rs = giveTurn(http);
        else
            break;
    }
    *count += fields.size();
    if (rs == ZQ_RSNoError)
        rs = fieldsCheck(http, *count);
    for (size_t i = 0; rs == ZQ_RSNoError && i < fields.size(); i++)
        if (!defineValue(cx, result, fields[i].name, fields[i].hasValue ? &fields[i].value : nullptr))
            rs = ZQ_RSJavascriptCallFailed;
    return rs;
}

/* The body length: a plain decimal Content-Length within the limit (one
 * beyond it is refused with 413). */
ZQ_RS contentLength(ZQ_JS_HTTP *http, uint32_t limit, uint32_t *length)
{
    const char *text = http->reqHdrs->hdr[ZQ_HTTP_HDR_CONTENT_LENGTH];
    if (text == nullptr || *text == 0)
        return ZQ_RSNotFound;
    uint64_t n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return ZQ_RSInvalidRequest;
        n = n * 10 + static_cast<uint32_t>(*p - '0');
        if (n > limit) {
            ZQ_JS_HTTPRefuse(http, 413,
                             "The form is larger than the " + std::to_string(limit) + " bytes a form may have.");
            return ZQ_RSBufferOverflow;
        }
    }
    *length = static_cast<uint32_t>(n);
    return n == 0 ? ZQ_RSNotFound : ZQ_RSNoError;
}

/* ---- Multipart ---- */

struct FormState {
    ZQ_JS_HTTP *http;
    uint64_t room;             /* bytes the user's uploads may still take */
    JSContext *cx;
    JS::PersistentRootedObject *result;
    ZQ_Res_Handle user;
    std::u16string owner;      /* the user's name */
    const char *charset;
    ZQ_RS status;              /* the first failure of a handler */
    uint32_t stored;           /* uploads stored so far */
    std::string name;          /* the field of the part in hand */
    std::string dispositionName;
    bool inPart;
    bool upload;
    std::u16string value;
    ZQ_JS_FormConverter text;  /* a field's bytes converted as they come */
    bool more;                 /* body bytes follow those being decoded */
    zq_iconv_t conv;
    ZQ_Res_Handle file;        /* the upload's new stored file */
};

void partStart(void *tag, const char *) noexcept
{
    auto *s = static_cast<FormState *>(tag);
    s->dispositionName.clear();
}

void header(void *tag, const char *name, const char *, const char *const *params) noexcept
{
    auto *s = static_cast<FormState *>(tag);
    if (strcmp(name, "content-disposition") != 0 || params == nullptr)
        return;
    for (const char *const *p = params; p[0] && p[1]; p += 2)
        if (strcmp(p[0], "name") == 0)
            s->dispositionName = p[1];
}

void body(void *tag, uint32_t length, const char *bytes) noexcept;
void partEnd(void *tag, const char *label) noexcept;
void uploadNotStored(ZQ_JS_HTTP *http, int error);

void summary(void *tag, const char *label, const char *type, const char *charset, const char *disposition,
             const char *, const ZQ_WCHAR *, const char *fileName) noexcept
{
    auto *s = static_cast<FormState *>(tag);
    s->inPart = false;
    if (strcmp(label, "0") == 0)
        return;
    ZQ_RS rs = ZQ_RSNoError;
    if (strcmp(disposition, "form-data") != 0 || s->dispositionName.empty())
        rs = ZQ_RSInvalidPDU;
    else if (s->dispositionName.size() > kNameMax)
        rs = ZQ_RSBufferOverflow;
    s->name = s->dispositionName;
    s->value.clear();
    s->upload = false;
    if (rs == ZQ_RSNoError && fileName && *fileName) {
        const char *base = fileName;
        for (const char *p = fileName; *p; p++)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        char key[128];
        int n = 0;
        if (strlen(base) >= kBaseNameMax)
            rs = ZQ_RSBufferOverflow;
        else
            n = snprintf(key, sizeof key, "HTTP Uploaded %s %s", base, ZQ_Time_ToString(nullptr));
        if (rs == ZQ_RSNoError && (n < 0 || static_cast<size_t>(n) >= sizeof key))
            rs = ZQ_RSBufferOverflow;
        ZQ_Engine_TableFileEntry *entry = nullptr;
        if (rs == ZQ_RSNoError) {
            /* Scratch until the page keeps it: a crash before that leaves
             * it to the file store's next start to remove. The store's
             * record of it is written without a sync. */
            const bool scratch = ZQ_Engine_StoreScratch(1) == ZQ_RSNoError;
            errno = 0;
            rs = ZQ_Engine_FileFind(s->user, nullptr, key, ZQ_ENGINE_FIND_NEW | ZQ_ENGINE_FILE_FIND_SCRATCH, nullptr,
                                    nullptr, &entry, &s->file);
            const int error = errno;
            if (scratch)
                ZQ_Engine_StoreScratch(0);
            /* The store could not make it: the form is refused. */
            if (rs == ZQ_RSOSCallFailed || rs == ZQ_RSDatabaseCallFailed) {
                uploadNotStored(s->http, error);
                if (s->status == ZQ_RSNoError)
                    s->status = rs;
            }
        }
        if (rs == ZQ_RSNoError) {
            snprintf(entry->mimeType, sizeof entry->mimeType, "%s", type);
            snprintf(entry->charSet, sizeof entry->charSet, "%s", charset);
            s->upload = true;
            for (const char *p = key; *p; p++)
                s->value.push_back(static_cast<unsigned char>(*p));
        }
    } else if (rs == ZQ_RSNoError) {
        s->conv = zq_iconv_open("UTF-16LE", *charset ? charset : s->charset);
        if (s->conv == nullptr)
            rs = ZQ_RSInvalidCharset;
        s->text.start(s->conv, ZQ_JS_FormCharsetIsUtf8(*charset ? charset : s->charset));
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPFormDataSummary: part %s left out (%s)", label, ZQ_RS_ToString(rs));
        return;
    }
    s->inPart = true;
}

/* An upload the store could not take (errno of its failure: its content,
 * its record or its row): the form is refused, 507 when the disk is
 * full. */
void uploadNotStored(ZQ_JS_HTTP *http, int error)
{
    if (error == ENOSPC || error == EDQUOT)
        ZQ_JS_HTTPRefuse(http, 507, "The service's disk is full: the upload was not stored.");
    else
        ZQ_JS_HTTPRefuse(http, 503, "The service could not store the upload; send it again later.", kRetrySecs);
}

void body(void *tag, uint32_t length, const char *bytes) noexcept
{
    auto *s = static_cast<FormState *>(tag);
    if (!s->inPart)
        return;
    if (s->upload) {
        errno = 0;
        ZQ_RS rs = length <= s->room ? ZQ_Engine_FileWrite(s->file, length, bytes) : ZQ_RSBufferOverflow;
        const int error = errno;
        if (rs == ZQ_RSNoError)
            s->room -= length;
        else if (length > s->room)
            ZQ_JS_HTTPRefuse(s->http, 413, "The uploads would take your stored files past the bytes you may keep.");
        else if (rs == ZQ_RSOSCallFailed)
            uploadNotStored(s->http, error);
        if (rs != ZQ_RSNoError && s->status == ZQ_RSNoError)
            s->status = rs;
    } else {
        /* The value is bounded by the text bound, checked as it was
         * spooled. */
        s->text.feed(bytes, length, false, &s->value);
    }
}

/* Abandons an upload that did not end (a cut-short body, a failure). */
void uploadAbandon(FormState *s)
{
    if (!ZQ_Res_HandleIsNull(s->file))
        ZQ_Engine_FileRelease(s->file, ZQ_ENGINE_RELEASE_ABANDON);
    s->file = ZQ_Res_Handle{0, 0};
    zq_iconv_close(s->conv);
    s->conv = nullptr;
    s->inPart = false;
}

ZQ_RS giveTurn(ZQ_JS_HTTP *http);

void partEnd(void *tag, const char *) noexcept
{
    auto *s = static_cast<FormState *>(tag);
    if (!s->inPart)
        return;
    s->inPart = false;
    if (s->upload) {
        ZQ_RS rs;
        if (s->status == ZQ_RSNoError) {
            const bool scratch = ZQ_Engine_StoreScratch(1) == ZQ_RSNoError;
            errno = 0;
            rs = ZQ_Engine_FileRelease(s->file, ZQ_ENGINE_RELEASE_COMMIT);
            const int error = errno;
            if (scratch)
                ZQ_Engine_StoreScratch(0);
            if (rs != ZQ_RSNoError)
                uploadNotStored(s->http, error);
        } else {
            rs = ZQ_Engine_FileRelease(s->file, ZQ_ENGINE_RELEASE_ABANDON);
        }
        s->file = ZQ_Res_Handle{0, 0};
        if (rs != ZQ_RSNoError) {
            if (s->status == ZQ_RSNoError)
                s->status = rs;
            return;
        }
        std::string key;
        for (char16_t unit : s->value)
            key.push_back(static_cast<char>(unit));
        s->http->uploadOwner = s->owner;
        s->http->uploads.push_back(key);
        s->stored++;
    } else {
        s->text.feed(nullptr, 0, true, &s->value);
        zq_iconv_close(s->conv);
        s->conv = nullptr;
    }
    JS::RootedObject result(s->cx, s->result->get());
    if (!defineValue(s->cx, result, s->name, &s->value) && s->status == ZQ_RSNoError)
        s->status = ZQ_RSJavascriptCallFailed;
    /* The others' turn after each stored upload (the parser waits with
     * this call). */
    if (s->upload && s->more && s->status == ZQ_RSNoError)
        s->status = giveTurn(s->http);
}

/* The bytes of the user's stored files. */
uint64_t storedBytes(ZQ_Res_Handle user)
{
    uint64_t total = 0;
    std::string key;
    uint32_t mode = ZQ_ENGINE_FIND_FIRST;
    for (;;) {
        const char *name = nullptr;
        ZQ_Engine_TableFileEntry *entry = nullptr;
        ZQ_Res_Handle h{0, 0};
        if (ZQ_Engine_FileFind(user, nullptr, key.empty() ? nullptr : key.c_str(), mode, nullptr, &name, &entry,
                               &h) != ZQ_RSNoError)
            return total;
        total += entry != nullptr ? entry->size : 0;
        key = name != nullptr ? name : "";
        ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        if (key.empty())
            return total;
        mode = ZQ_ENGINE_FIND_NEXT;
    }
}

/* Feeds the next bytes of the body (the head first); last: they end it. */
ZQ_RS feed(ZQ_Mime_Parser *parser, uint32_t n, const char *bytes, bool last)
{
    ZQ_RS rs = ZQ_Mime_Parse(parser, n, bytes, last ? TRUE : FALSE, nullptr);
    if (!last)
        rs = rs == ZQ_RSIncomplete ? ZQ_RSNoError : rs == ZQ_RSNoError ? ZQ_RSInvalidPDU : rs;
    return rs;
}

/* A parser of the body with the request's type and boundary for its head,
 * the handlers set by setUp before the head goes in. A parser the service
 * cannot make (its converters, between charsets it always has, need
 * descriptors and memory) refuses the form as one it cannot store. */
template <typename SetUp>
ZQ_RS parserOpen(ZQ_JS_HTTP *http, ZQ_Mime_Parser **parser, SetUp setUp)
{
    errno = 0;
    ZQ_RS rs = ZQ_Mime_ParserCreate(parser, nullptr, FALSE);
    if (rs != ZQ_RSNoError) {
        uploadNotStored(http, errno);
        return rs;
    }
    setUp(*parser);
    const std::string head = std::string("Content-Type: ") +
                             (http->req->content.type ? http->req->content.type : "") + "; boundary=\"" +
                             (http->req->content.boundary ? http->req->content.boundary : "") + "\"\r\n\r\n";
    return feed(*parser, static_cast<uint32_t>(head.size()), head.data(), false);
}

/* What the spooling counts of a multipart body: its parts, and the bytes
 * of those that are no files (text values). */
struct Counted {
    size_t parts;
    uint64_t text;
    bool inText;
};

void partCounted(void *tag, const char *label) noexcept
{
    auto *c = static_cast<Counted *>(tag);
    c->inText = false;
    if (label != nullptr && strcmp(label, "0") != 0)
        c->parts++;
}

void summaryCounted(void *tag, const char *label, const char *, const char *, const char *, const char *,
                    const ZQ_WCHAR *, const char *fileName) noexcept
{
    static_cast<Counted *>(tag)->inText = strcmp(label, "0") != 0 && (fileName == nullptr || *fileName == 0);
}

void bodyCounted(void *tag, uint32_t length, const char *) noexcept
{
    auto *c = static_cast<Counted *>(tag);
    if (c->inText)
        c->text += length;
}

/* Reads the body of length bytes into the spool, counting its parts after
 * the request's other fields, and its text values' bytes after those of
 * the query (text): more than the fields or the text allowed end the
 * reading. */
ZQ_RS spool(ZQ_JS_HTTP *http, uint32_t length, FILE *to, size_t fields, size_t text, BodyRoom *room)
{
    Counted counted{fields, text, false};
    ZQ_Mime_Parser *counter = nullptr;
    ZQ_RS rs = parserOpen(http, &counter, [&counted](ZQ_Mime_Parser *p) {
        ZQ_Mime_UserDataSet(p, &counted);
        ZQ_Mime_PartHandlerSet(p, partCounted, nullptr);
        ZQ_Mime_SummaryHandlerSet(p, summaryCounted);
        ZQ_Mime_BodyHandlerSet(p, bodyCounted);
    });
    for (uint32_t got = 0; rs == ZQ_RSNoError && got < length;) {
        rs = bodyRead(http, std::min<uint32_t>(length - got, ZQ_JS_READ_MAX), room);
        if (rs != ZQ_RSNoError)
            break;
        got += http->readUsed;
        rs = feed(counter, http->readUsed, http->readBuff, got >= length);
        if (rs == ZQ_RSNoError)
            rs = fieldsCheck(http, counted.parts);
        if (rs == ZQ_RSNoError)
            rs = textCheck(http, counted.text);
        if (rs == ZQ_RSNoError && fwrite(http->readBuff, 1, http->readUsed, to) != http->readUsed) {
            uploadNotStored(http, errno);
            rs = ZQ_RSOSCallFailed;
        }
    }
    if (counter)
        ZQ_Mime_ParserDestroy(counter);
    if (rs == ZQ_RSNoError && (fflush(to) != 0 || fseek(to, 0, SEEK_SET) != 0)) {
        uploadNotStored(http, errno);
        rs = ZQ_RSOSCallFailed;
    }
    return rs;
}

void turnTaken(void *tag) noexcept
{
    auto *invocation = static_cast<ZQ_Res_Handle *>(tag);
    if (ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(*invocation))
        ZQ_Engine_SemaphorePost(inv->semaphore);
    delete invocation;
}

/* The call waits until the dispatcher has run what is queued and looked
 * for new input: a timer that is due at once would run before that, so the
 * wait is one microsecond. */
ZQ_RS giveTurn(ZQ_JS_HTTP *http)
{
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(http->invocation);
    if (inv == nullptr)
        return ZQ_RSAborted;
    return ZQ_JS_Turn(inv);
}

}  // namespace

ZQ_RS ZQ_JS_Turn(ZQ_JS_Invocation *inv)
{
    auto *tag = new (std::nothrow) ZQ_Res_Handle(inv->handle);
    if (tag == nullptr)
        return ZQ_RSOutOfMemory;
    ZQ_Res_Handle timer{0, 0};
    ZQ_RS rs = ZQ_Engine_TimerCreate(0, 1, turnTaken, tag, &timer);
    if (rs != ZQ_RSNoError) {
        delete tag;
        return rs;
    }
    return ZQ_JS_Wait(inv);
}

namespace {

ZQ_RS decodeMultipart(JSContext *cx, ZQ_JS_Invocation *inv, ZQ_JS_HTTP *http, const char *charset,
                      JS::HandleObject result, size_t fields, size_t text, uint32_t bodyMax)
{
    uint32_t length = 0;
    ZQ_RS rs = contentLength(http, bodyMax, &length);
    if (rs != ZQ_RSNoError)
        return rs;
    BodyRoom room;
    rs = room.open(http, ownerOf(inv, http), length);
    if (rs != ZQ_RSNoError)
        return rs;
    const ZQ_Res_Handle session = inv->sessHandle;
    /* A body the service cannot hold (no descriptor, a full disk) is
     * refused as such, never taken for a form without its uploads. */
    errno = 0;
    FILE *spooled = tmpfile();
    if (spooled == nullptr)
        uploadNotStored(http, errno);
    rs = spooled != nullptr ? spool(http, length, spooled, fields, text, &room) : ZQ_RSOSCallFailed;
    JS::PersistentRootedObject rooted(cx, result);
    FormState s{};
    s.http = http;
    s.room = UINT64_MAX;
    s.cx = cx;
    s.result = &rooted;
    s.charset = charset;
    const ZQ_WCHAR *ownerName = nullptr;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, &ownerName, nullptr, &s.user);
    if (rs == ZQ_RSNoError && ownerName != nullptr)
        s.owner = ownerName;
    const int32_t storeMax = ZQ_Engine_ConfigInt("/module/javascript/user_store_max_bytes", 0);
    if (rs == ZQ_RSNoError && storeMax > 0) {
        const uint64_t stored = storedBytes(s.user);
        s.room = stored < static_cast<uint64_t>(storeMax) ? static_cast<uint64_t>(storeMax) - stored : 0;
    }
    ZQ_Mime_Parser *parser = nullptr;
    if (rs == ZQ_RSNoError)
        rs = parserOpen(http, &parser, [&s](ZQ_Mime_Parser *p) {
            ZQ_Mime_UserDataSet(p, &s);
            ZQ_Mime_PartHandlerSet(p, partStart, partEnd);
            ZQ_Mime_HeaderHandlerSet(p, header);
            ZQ_Mime_SummaryHandlerSet(p, summary);
            ZQ_Mime_BodyHandlerSet(p, body);
        });
    static_assert(kReplayBlock <= 16384, "a block lives on a script thread's stack");
    char block[kReplayBlock];
    /* The others get a turn after each step of the decoding, as after
     * each stored upload. */
    size_t sinceTurn = 0;
    for (uint32_t done = 0; rs == ZQ_RSNoError && done < length;) {
        const size_t n = fread(block, 1, std::min<uint32_t>(length - done, sizeof block), spooled);
        if (n == 0) {
            uploadNotStored(http, ferror(spooled) ? errno : EIO);
            rs = ZQ_RSOSCallFailed;
            break;
        }
        done += static_cast<uint32_t>(n);
        s.more = done < length;
        const uint32_t storedBefore = s.stored;
        rs = feed(parser, static_cast<uint32_t>(n), block, done >= length);
        if (rs == ZQ_RSNoError)
            rs = s.status;
        sinceTurn = s.stored != storedBefore ? 0 : sinceTurn + n;
        if (rs == ZQ_RSNoError && s.more && sinceTurn >= kDecodeStep) {
            sinceTurn = 0;
            rs = giveTurn(http);
        }
    }
    if (s.inPart)
        uploadAbandon(&s);
    if (parser)
        ZQ_Mime_ParserDestroy(parser);
    if (spooled)
        fclose(spooled);
    return rs;
}

}  // namespace

ZQ_RS ZQ_JS_HTTPFormData(JSContext *cx, ZQ_JS_Invocation *inv, ZQ_JS_HTTP *http, const char *charset,
                         JS::MutableHandleObject out, uint32_t bodyMax)
{
    if (bodyMax == 0)
        bodyMax = kBodyMax;
    out.set(nullptr);
    const char *method = nullptr;
    ZQ_HTTP_MethodInfoById(http->req->method, &method, nullptr);
    const bool get = method && strcmp(method, "GET") == 0, post = method && strcmp(method, "POST") == 0;
    if (!get && !post)
        return ZQ_RSNoError;
    JS::RootedObject result(cx, JS_NewObject(cx, &ZQ_JS_GlobalHelperClass));
    if (!result)
        return ZQ_RSJavascriptCallFailed;
    ZQ_RS rs = ZQ_RSNoError;
    size_t fields = 0;
    const char *search = http->req->search;
    const size_t text = search != nullptr ? strlen(search) : 0;
    if (text != 0)
        rs = decodeUrl(cx, http, result, charset, text, search, &fields, false);
    if (rs != ZQ_RSNoError || get) {
        out.set(rs == ZQ_RSNoError ? result.get() : nullptr);
        return rs;
    }
    const char *type = http->req->content.type ? http->req->content.type : "";
    if (strcmp(type, "application/x-www-form-urlencoded") == 0) {
        uint32_t length = 0;
        rs = contentLength(http, bodyMax, &length);
        if (rs == ZQ_RSNotFound) {
            ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPFormDataParse: POST method without content-length");
            return ZQ_RSNoError;
        }
        if (rs == ZQ_RSBufferOverflow)
            ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPFormDataParse: Too much url-encoded form data");
        /* All of it is text: refused before a byte of it is read. */
        if (rs == ZQ_RSNoError)
            rs = textCheck(http, static_cast<uint64_t>(text) + length);
        /* The body is held in memory: it takes its room like a spooled one. */
        BodyRoom room;
        if (rs == ZQ_RSNoError)
            rs = room.open(http, ownerOf(inv, http), length);
        /* Held as it comes, never by the length it announced. */
        std::string bodyText;
        while (rs == ZQ_RSNoError && bodyText.size() < length) {
            rs = bodyRead(http, std::min<uint32_t>(length - static_cast<uint32_t>(bodyText.size()), ZQ_JS_READ_MAX),
                          &room);
            if (rs == ZQ_RSNoError)
                bodyText.append(http->readBuff, http->readUsed);
        }
        if (rs == ZQ_RSNoError)
            rs = decodeUrl(cx, http, result, charset, bodyText.size(), bodyText.data(), &fields, true);
    } else if (strcmp(type, "multipart/form-data") == 0) {
        rs = decodeMultipart(cx, inv, http, charset, result, fields, text, bodyMax);
    } else {
        return ZQ_RSNoError;
    }
    if (rs == ZQ_RSNoError)
        out.set(result);
    return rs;
}

void ZQ_JS_HTTPRefuse(ZQ_JS_HTTP *http, uint16_t code, const std::string &reason, const char *retryAfter)
{
    if (http->refusal != 0)
        return;
    ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPFormDataParse: refused with %u (%s)", code, reason.c_str());
    http->refusal = code;
    http->refusalText.assign(reason.begin(), reason.end());
    http->retryAfter = retryAfter;
}

namespace {

/* The uploads are found and removed as the system user, naming their
 * owner: the session they came with may have ended (or been pushed out by
 * the user's newer ones) by the time they go. */
class UploadKeeper {
public:
    UploadKeeper()
    {
        if (ZQ_Engine_UserSystem(&system_) != ZQ_RSNoError)
            system_ = ZQ_Res_Handle{0, 0};
    }
    UploadKeeper(const UploadKeeper &) = delete;
    UploadKeeper &operator=(const UploadKeeper &) = delete;
    ~UploadKeeper()
    {
        if (!ZQ_Res_HandleIsNull(system_))
            ZQ_Engine_UserSignOff(system_);
    }
    /* Removes one upload of the owner, as scratch (nothing synced) unless
     * it was kept. False when it is still there (its removal failed). */
    bool remove(const std::u16string &owner, const std::string &key, bool kept = false) const
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_FileFind(system_, owner.empty() ? nullptr : owner.c_str(), key.c_str(),
                                      ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h);
        if (rs == ZQ_RSNoError) {
            const bool scratch = !kept && ZQ_Engine_StoreScratch(1) == ZQ_RSNoError;
            rs = ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_DELETE);
            if (scratch)
                ZQ_Engine_StoreScratch(0);
        }
        if (rs == ZQ_RSNoError)
            ZQ_TRACE_INFO(ZQ_JS_TRACE, "HTTPUploads: '%s' not kept, removed", key.c_str());
        else
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "HTTPUploads: '%s' not removed (%s)", key.c_str(), ZQ_RS_ToString(rs));
        return rs == ZQ_RSNoError || rs == ZQ_RSNotFound;
    }

    /* Keeps one upload: the store's scratch record of it taken out without
     * a sync, then everything stored so far synced at once (a batch of
     * another caller's may hold the syncs back). A full disk leaves errno
     * ENOSPC. */
    ZQ_RS keep(const ZQ_JS_HTTP *http, const std::string &key) const
    {
        ZQ_Res_Handle h{0, 0};
        errno = 0;
        ZQ_RS rs = ZQ_Engine_FileFind(system_, http->uploadOwner.empty() ? nullptr : http->uploadOwner.c_str(),
                                      key.c_str(), ZQ_ENGINE_FIND_EXACT | ZQ_ENGINE_FILE_FIND_KEEP, nullptr,
                                      nullptr, nullptr, &h);
        if (rs == ZQ_RSNoError) {
            const bool scratch = ZQ_Engine_StoreScratch(1) == ZQ_RSNoError;
            rs = ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
            const int error = errno;
            if (scratch)
                ZQ_Engine_StoreScratch(0);
            errno = error;
        }
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_StoreSync();
        if (rs == ZQ_RSNoError)
            ZQ_TRACE_INFO(ZQ_JS_TRACE, "HTTPUploads: '%s' kept", key.c_str());
        else
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "HTTPUploads: '%s' not kept (%s)", key.c_str(), ZQ_RS_ToString(rs));
        return rs;
    }

    /* Marks one upload in the store as read, never kept, without a sync:
     * a mark a crash takes back leaves a scratch file, moved aside at the
     * store's start. */
    ZQ_RS markSource(const ZQ_JS_HTTP *http, const std::string &key) const
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_FileFind(system_, http->uploadOwner.empty() ? nullptr : http->uploadOwner.c_str(),
                                      key.c_str(), ZQ_ENGINE_FIND_EXACT | ZQ_ENGINE_FILE_FIND_SOURCE, nullptr,
                                      nullptr, nullptr, &h);
        if (rs == ZQ_RSNoError) {
            const bool scratch = ZQ_Engine_StoreScratch(1) == ZQ_RSNoError;
            rs = ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
            if (scratch)
                ZQ_Engine_StoreScratch(0);
        }
        if (rs == ZQ_RSNoError)
            ZQ_TRACE_INFO(ZQ_JS_TRACE, "HTTPUploads: '%s' read, never kept", key.c_str());
        else
            ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPUploads: '%s' not marked read (%s)", key.c_str(), ZQ_RS_ToString(rs));
        return rs;
    }

private:
    ZQ_Res_Handle system_{0, 0};
};

/* Uploads whose removal failed (a full disk): tried again after each later
 * answer and, while any is left, every kLeftRetrySecs (so that one goes as
 * soon as the disk has room, whether requests come or not), until they
 * are gone (or the file store's next start removes them). */
std::vector<std::pair<std::u16string, std::string>> g_notRemoved;
constexpr int32_t kLeftRetrySecs = 5;
ZQ_Res_Handle g_retryTimer{0, 0};
bool g_retryArmed = false;

void notRemovedRetry(const UploadKeeper &keeper)
{
    std::vector<std::pair<std::u16string, std::string>> left;
    for (const auto &u : g_notRemoved)
        if (!keeper.remove(u.first, u.second))
            left.push_back(u);
    g_notRemoved.swap(left);
}

void notRemovedLater();

void notRemovedTimer(void *) noexcept
{
    g_retryArmed = false;
    g_retryTimer = ZQ_Res_Handle{0, 0};
    {
        const UploadKeeper keeper;
        notRemovedRetry(keeper);
    }
    notRemovedLater();
}

/* Arms the retry timer while uploads are left. */
void notRemovedLater()
{
    if (!g_notRemoved.empty() && !g_retryArmed)
        g_retryArmed = ZQ_Engine_TimerCreate(kLeftRetrySecs, 0, notRemovedTimer, nullptr, &g_retryTimer) ==
                       ZQ_RSNoError;
}

}  // namespace

void ZQ_JS_HTTPUploadsStop(void)
{
    if (g_retryArmed)
        ZQ_Engine_TimerDestroy(&g_retryTimer);
    g_retryArmed = false;
}

namespace {

/* The current HTTP call's record; NULL outside one. */
ZQ_JS_HTTP *currentCall()
{
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (inv == nullptr || inv->type != ZQ_JS_INVOCATION_HTTP || inv->invocation == nullptr)
        return nullptr;
    return static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http;
}

}  // namespace

ZQ_RS ZQ_JS_HTTPUploadKept(const char *file)
{
    ZQ_JS_HTTP *http = currentCall();
    if (http == nullptr || file == nullptr)
        return ZQ_RSNoError;
    /* One read as a source stays the call's, to go after the answer. */
    if (std::find(http->sourced.begin(), http->sourced.end(), file) != http->sourced.end())
        return ZQ_RSNoError;
    for (auto it = http->uploads.begin(); it != http->uploads.end(); ++it)
        if (*it == file) {
            const ZQ_RS rs = UploadKeeper().keep(http, *it);
            if (rs != ZQ_RSNoError) {
                if (errno == ENOSPC || errno == EDQUOT)
                    ZQ_JS_HTTPRefuse(http, 507, "The service's disk is full: the upload was not kept.");
                return rs;
            }
            http->kept.push_back(*it);
            http->uploads.erase(it);
            return ZQ_RSNoError;
        }
    return ZQ_RSNoError;
}

bool ZQ_JS_HTTPUploadSource(const char *file)
{
    ZQ_JS_HTTP *http = currentCall();
    if (http == nullptr || file == nullptr ||
        std::find(http->uploads.begin(), http->uploads.end(), file) == http->uploads.end())
        return false;
    if (std::find(http->sourced.begin(), http->sourced.end(), file) == http->sourced.end()) {
        /* Never kept from here on, whether the mark is written or not. */
        http->sourced.push_back(file);
        UploadKeeper().markSource(http, file);
    }
    return true;
}

void ZQ_JS_HTTPUploadUnreadable(int error)
{
    if (ZQ_JS_HTTP *http = currentCall())
        uploadNotStored(http, error);
}

void ZQ_JS_HTTPUploadsEnd(ZQ_JS_HTTP *http)
{
    if (http->uploads.empty() && http->kept.empty() && g_notRemoved.empty())
        return;
    const UploadKeeper keeper;
    notRemovedRetry(keeper);
    bool turns = true;
    while (!http->uploads.empty()) {
        const std::string key = http->uploads.back();
        http->uploads.pop_back();
        if (!keeper.remove(http->uploadOwner, key))
            g_notRemoved.emplace_back(http->uploadOwner, key);
        if (turns && !http->uploads.empty())
            turns = giveTurn(http) == ZQ_RSNoError;
    }
    http->sourced.clear();
    /* An upload the script kept was made durable when it was kept; a
     * refused call (a later upload the disk had no room to keep, a limit)
     * keeps none of them. */
    if (http->refusal != 0 && !http->respStarted)
        for (const std::string &key : http->kept)
            if (!keeper.remove(http->uploadOwner, key, true))
                g_notRemoved.emplace_back(http->uploadOwner, key);
    http->kept.clear();
    notRemovedLater();
}

void ZQ_JS_HTTPUploadsDrop(ZQ_JS_HTTP *http)
{
    if (http->uploads.empty())
        return;
    const UploadKeeper keeper;
    for (const std::string &key : http->uploads)
        if (!keeper.remove(http->uploadOwner, key))
            g_notRemoved.emplace_back(http->uploadOwner, key);
    http->uploads.clear();
    http->sourced.clear();
    notRemovedLater();
}
