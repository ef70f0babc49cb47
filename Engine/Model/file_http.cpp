/* Serving a file store's files over HTTP: the command handler registered
 * for each file store. A file without parts is streamed whole, and so is a
 * stored message asked for whole ("whole" in the query); one part of a
 * stored message is run through the MIME parser block by block, and its
 * decoded (and, for text, marked-up) body is written between blocks.
 *
 * A part served as HTML (or any text but plain) runs behind a sandbox, with
 * an origin of its own, so the requests for what it references (its
 * "cid:" references, rewritten to URLs of this handler) go without the
 * session's cookie. Such a part gets a grant: a random token in its
 * rewritten references that lets requests for parts ("part" or "id") of
 * that same file through as the session that asked for the part, while
 * that session lasts, while its user's sign-on lasts (a deactivation, a
 * deletion or a password someone else sets ends it, and so the grant) and
 * kGrantSecs at most. Nothing else (another file,
 * the whole file, a page) is reachable with it, and the part's policy
 * keeps it from running scripts or loading anything from elsewhere. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <deque>
#include <string>

#include "zq_command.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_mem.h"
#include "zq_mime.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "file_internal.h"

namespace {

const char kTrace[] = "Engine:File";
/* Longest value of the "part" and "id" query parameters. */
constexpr uint32_t kParamMax = 126;

/* The charset a response declares: only text has one, the charset it was
 * declared with (WINDOWS-1252 for none, and for us-ascii and iso-8859-1,
 * whose superset it is); NULL for anything else (a PDF, an image, a whole
 * message). */
const char *responseCharset(const char *charset, const char *mimeType)
{
    if (strncasecmp(mimeType, "text/", 5) != 0)
        return nullptr;
    if (charset != nullptr && *charset != '\0' && strcasecmp(charset, "us-ascii") != 0 &&
        strcasecmp(charset, "iso-8859-1") != 0)
        return charset;
    return "WINDOWS-1252";
}

bool param(const ZQ_HTTP_Request *req, const char *name, char (&out)[kParamMax + 1])
{
    uint32_t len = 0;
    const char *value = nullptr;
    if (ZQ_HTTP_ParamGet(req, name, &len, &value) != ZQ_RSNoError || len == 0 || len > kParamMax)
        return false;
    memcpy(out, value, len);
    out[len] = '\0';
    return true;
}

/* ---- Grants ---- */

constexpr size_t kGrantsMax = 1024; /* the oldest goes beyond it */
constexpr int32_t kGrantSecs = 600;

struct Grant {
    char token[ZQ_ENGINE_FILE_GRANT];
    ZQ_Res_Handle session;
    ZQ_Res_Handle handler;
    std::string path; /* the request path of the served part */
    int32_t expires;  /* engine clock seconds */
};

std::deque<Grant> &grants()
{
    static auto *all = new std::deque<Grant>;
    return *all;
}

int32_t clockSecs()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return now.secs;
}

/* A new grant for the served part's file, its token into f->grant; none
 * (an empty token) when no random bytes can be had. */
void grantMake(ZQ_Engine_File *f, const ZQ_Engine_FileHandler *hd, ZQ_Res_Handle session)
{
    unsigned char bytes[(ZQ_ENGINE_FILE_GRANT - 1) / 2];
    Grant g{};
    if (ZQ_Engine_RandomBytes(sizeof bytes, bytes) != ZQ_RSNoError ||
        ZQ_Hex_StringCase(sizeof bytes, bytes, sizeof g.token, g.token, FALSE) != ZQ_RSNoError) {
        f->grant[0] = '\0';
        return;
    }
    g.session = session;
    g.handler = hd->handle;
    g.path = f->path;
    g.expires = clockSecs() + kGrantSecs;
    std::deque<Grant> &all = grants();
    while (!all.empty() && (all.size() >= kGrantsMax || all.front().expires <= clockSecs()))
        all.pop_front();
    all.push_back(g);
    memcpy(f->grant, g.token, sizeof f->grant);
}

/* The session of a grant of this handler for this path; false when there
 * is none (or it ran out). */
bool grantFind(const char *token, const ZQ_Engine_FileHandler *hd, const char *path, ZQ_Res_Handle *session)
{
    const int32_t now = clockSecs();
    for (const Grant &g : grants())
        if (strcmp(g.token, token) == 0 && g.expires > now && g.handler.l1 == hd->handle.l1 &&
            g.handler.l2 == hd->handle.l2 && g.path == path) {
            *session = g.session;
            return true;
        }
    return false;
}

/* Forgets every grant of the session: its user's sign-on has ended. */
void grantsEnd(ZQ_Res_Handle session)
{
    std::deque<Grant> &all = grants();
    for (auto it = all.begin(); it != all.end();)
        it = it->session.l1 == session.l1 && it->session.l2 == session.l2 ? all.erase(it) : std::next(it);
}

/* Whether the user handle of a grant's session is still signed on: the
 * user store ends a user's sign-ons when the user is deleted, made
 * inactive or given a new password by someone else, and the user's grants
 * end with them. */
bool grantUserCurrent(ZQ_Res_Handle userHandle)
{
    uint8_t current = 0;
    return ZQ_Engine_UserQuery(userHandle, nullptr, &current, nullptr, nullptr) == ZQ_RSNoError && current;
}

/* Whether text is a token (RFC 9110, 5.6.2): one or more of the
 * characters allowed in one. */
bool isToken(const char *text, size_t length)
{
    static const char kSpecial[] = "!#$%&'*+-.^_`|~";
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c != 0 && strchr(kSpecial, c) != nullptr)))
            return false;
    }
    return true;
}

/* The type and charset an answer declares: as the mail gave them when the
 * type is "token/token" and the charset (if any) a token, else
 * application/octet-stream without a charset. */
void declaredType(ZQ_HTTP_Response *resp, const char *mimeType, const char *charset)
{
    const char *slash = mimeType != nullptr ? strchr(mimeType, '/') : nullptr;
    if (slash != nullptr && isToken(mimeType, static_cast<size_t>(slash - mimeType)) &&
        isToken(slash + 1, strlen(slash + 1)) &&
        (charset == nullptr || *charset == '\0' || isToken(charset, strlen(charset)))) {
        resp->content.type = mimeType;
        resp->content.charset = charset;
        return;
    }
    resp->content.type = "application/octet-stream";
    resp->content.charset = nullptr;
}

/* The Content-Disposition of a part that has a file name ("" for one
 * without): "attachment" (or "inline" where the mail said so), the name as
 * a quoted string with anything but printable ASCII, '"' and '\\' made '_',
 * and, when the name holds more than that, the name in UTF-8 in filename*
 * (RFC 6266, RFC 8187). The name's bytes are read as UTF-8
 * (ZQ_WChar_FromUtf8), as the pages show it. */
std::string dispositionOf(const ZQ_Engine_TableFilePartEntry *part)
{
    if (part == nullptr || part->nameType != ZQ_ENGINE_PART_NAME_FILE)
        return "";
    const size_t stored = strnlen(part->name.fileName, sizeof part->name.fileName);
    if (stored == 0)
        return "";
    ZQ_WCHAR units[sizeof part->name.fileName + 1];
    const uint32_t count = ZQ_WChar_FromUtf8(part->name.fileName, static_cast<uint32_t>(stored), units,
                                             sizeof units / sizeof units[0]);
    char name[4 * sizeof part->name.fileName + 1];
    const size_t length = ZQ_WChar_ToUtf8(units, count, name, sizeof name);
    const bool inlined = strncasecmp(part->disposition, "inline", sizeof part->disposition) == 0;
    std::string value = inlined ? "inline; filename=\"" : "attachment; filename=\"";
    std::string encoded;
    bool plain = true;
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool printable = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        plain = plain && printable;
        value.push_back(printable ? static_cast<char>(c) : '_');
        if (isToken(reinterpret_cast<const char *>(&c), 1) && c != '%' && c != '\'' && c != '*') {
            encoded.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    value += '"';
    if (!plain)
        value += "; filename*=UTF-8''" + encoded;
    return value;
}

ZQ_Engine_File *fileByHandle(ZQ_Res_Handle h)
{
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_RES_TYPE_FILE, h, &payload) == ZQ_RSNoError ? static_cast<ZQ_Engine_File *>(payload)
                                                                      : nullptr;
}

/* Write completions carry the file's handle, not its address: a file that
 * was ended meanwhile (its store removed) is then simply not found. */
static_assert(sizeof(void *) >= sizeof(uint64_t), "a handle must fit a completion tag");

void *tagOf(const ZQ_Engine_File *f)
{
    uint64_t packed = static_cast<uint64_t>(f->handle.l1) << 32 | f->handle.l2;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(packed));
}

ZQ_Engine_File *fileOfTag(void *tag)
{
    uint64_t packed = reinterpret_cast<uintptr_t>(tag);
    return fileByHandle(ZQ_Res_Handle{static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)});
}

/* Stored files are served on the site's own origin, where the session
 * cookie lives, and came from outside: every one goes out behind a policy
 * that loads nothing from elsewhere (styles inside the document, images
 * of the service itself and data: URLs only), runs no script or plug-in,
 * posts no form and, sandboxed without any allowance, navigates nowhere,
 * so that a received mail (HTML, or an SVG or XHTML attachment) can
 * neither act as the signed-on user, nor report its reading, nor move the
 * reader to another site. A policy the document carries itself can only
 * narrow it further. Like the pages, a file is not sniffed for another
 * type, not framed and not named in requests to other sites. */
const ZQ_HTTP_Extra kFileHeaders[] = {
    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; "
                                "base-uri 'none'; form-action 'none'; sandbox"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
    {"X-Frame-Options", "DENY"}};
static_assert(sizeof kFileHeaders / sizeof kFileHeaders[0] <= ZQ_HTTP_EXTRA_COUNT, "the headers fit the table");

/* Sets the headers above in the response's headers outside the table (in
 * place of any of the same name); a user's file is kept by no cache, shared
 * or the browser's. */
ZQ_RS policySet(ZQ_HTTP_Headers *respHdrs)
{
    if (respHdrs == nullptr) /* a request source that writes no headers */
        return ZQ_RSNoError;
    respHdrs->hdr[ZQ_HTTP_HDR_CACHE_CONTROL] = "private, no-store";
    for (const ZQ_HTTP_Extra &header : kFileHeaders) {
        ZQ_HTTP_Extra *slot = nullptr;
        for (ZQ_HTTP_Extra &x : respHdrs->extra) {
            if (x.name != nullptr && strcasecmp(x.name, header.name) == 0) {
                slot = &x;
                break;
            }
            if (x.name == nullptr && slot == nullptr)
                slot = &x;
        }
        if (slot == nullptr)
            return ZQ_RSBufferOverflow;
        *slot = header;
    }
    return ZQ_RSNoError;
}

/* Reads and parses blocks until output is waiting or the message has been
 * read to its end. A short read is not taken for the end: only a read of 0
 * bytes ends the input, so that the last part is always closed. */
ZQ_RS fill(ZQ_Engine_File *f)
{
    while (f->sendBuffUsed == 0 && !f->done) {
        char block[ZQ_ENGINE_FILE_PLAY_BUFF];
        uint32_t got = 0;
        ZQ_RS rs = f->functions->read != nullptr ? f->functions->read(f->fileHandle, sizeof block, block, &got)
                                                 : ZQ_RSNoSuchOperation;
        if (rs == ZQ_RSNoMoreData) {
            rs = ZQ_RSNoError;
            got = 0;
        }
        if (rs != ZQ_RSNoError)
            return rs;
        if (got > sizeof block)
            return ZQ_RSInternalInconsistency;
        rs = ZQ_Mime_Parse(f->parser, got, block, got == 0 ? TRUE : FALSE, nullptr);
        if (rs != ZQ_RSNoError && rs != ZQ_RSIncomplete)
            return rs;
        if (rs == ZQ_RSNoError || got == 0)
            f->done = 1;
        if (f->status != ZQ_RSNoError)
            return f->status;
    }
    return ZQ_RSNoError;
}

/* The markup mode of a part: non-text parts are written as decoded, text
 * other than text/plain gets only its part references rewritten. */
ZQ_RS partMode(const char *mimeType, int given, int *mode)
{
    if (strncasecmp(mimeType, "text/", 5) != 0)
        *mode = ZQ_ENGINE_FILE_MARKUP_NONE;
    else if (strcasecmp(mimeType, "text/plain") != 0)
        *mode = ZQ_ENGINE_FILE_MARKUP_CID;
    else if (given < ZQ_ENGINE_FILE_MARKUP_NONE || given > ZQ_ENGINE_FILE_MARKUP_CID)
        return ZQ_RSInvalidParameter;
    else
        *mode = given;
    return ZQ_RSNoError;
}

/* Starts the parse of the file for the output of the selected part, the
 * file read from its beginning (rewind: the store goes back to it). */
ZQ_RS partStart(ZQ_Engine_File *f, bool rewind)
{
    if (f->parser != nullptr)
        ZQ_Mime_ParserDestroy(f->parser);
    f->parser = nullptr;
    f->done = 0;
    f->status = ZQ_RSNoError;
    f->sendBuffUsed = 0;
    f->playBuffUsed = 0;
    if (f->playBuff != nullptr)
        f->playBuff[0] = '\0';
    ZQ_RS rs = rewind ? f->functions->seek(f->fileHandle, 0, 0) : ZQ_RSNoError;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Mime_ParserCreate(&f->parser, nullptr, FALSE);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Mime_UserDataSet(f->parser, f);
    ZQ_Mime_PartHandlerSet(f->parser, ZQ_Engine_FilePartStart, nullptr);
    return ZQ_RSNoError;
}

/* The bytes of the part's output, made and dropped to the file's end. */
ZQ_RS partLength(ZQ_Engine_File *f, uint64_t *length)
{
    *length = 0;
    do {
        const ZQ_RS rs = fill(f);
        if (rs != ZQ_RSNoError)
            return rs;
        *length += f->sendBuffUsed;
        f->sendBuffUsed = 0;
    } while (!f->done);
    return ZQ_RSNoError;
}

/* Sets a part response going: the first output is written before the
 * handler returns; ZQ_RSNotFound when the part yields none. */
ZQ_RS startPart(ZQ_Engine_File *f, const ZQ_Engine_FileHandler *hd, ZQ_Res_Handle session, ZQ_Res_Handle instance,
                ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs, const char *selected, const char *mimeType,
                const char *charset, int given)
{
    if (strlen(selected) >= sizeof f->part)
        return ZQ_RSInvalidParameter;
    snprintf(f->part, sizeof f->part, "%s", selected);
    ZQ_RS rs = partMode(mimeType, given, &f->encoding);
    if (rs != ZQ_RSNoError)
        return rs;
    /* A part whose references are rewritten gets a grant for them; one
     * served through a grant passes that one on. */
    if (f->encoding == ZQ_ENGINE_FILE_MARKUP_CID && f->grant[0] == '\0')
        grantMake(f, hd, session);
    /* The answer carries its length, so that a client tells an answer cut
     * short from the whole: a first pass makes the output and counts it,
     * the second sends it. */
    uint64_t length = 0;
    const bool counted = f->functions->seek != nullptr; /* else the file is read once */
    rs = partStart(f, false);
    if (rs == ZQ_RSNoError && counted)
        rs = partLength(f, &length);
    if (rs == ZQ_RSNoError && counted)
        rs = partStart(f, true);
    if (rs != ZQ_RSNoError)
        return rs;
    declaredType(resp, mimeType, responseCharset(charset, mimeType));
    if (counted && length <= UINT32_MAX)
        resp->content.length = static_cast<uint32_t>(length);
    /* The part's file name goes with it; the value lives until the
     * response's head is written below. */
    ZQ_Engine_TableFilePartEntry *entry = nullptr;
    const char *found = nullptr;
    std::string disposition;
    if (respHdrs != nullptr &&
        ZQ_Engine_FilePartFind(f->handle, f->part, ZQ_ENGINE_FIND_EXACT, &found, &entry) == ZQ_RSNoError)
        disposition = dispositionOf(entry);
    /* Content-Disposition is no header of the table's responses: it goes
     * among the extra headers, behind the policy's. */
    ZQ_HTTP_Extra *named = nullptr;
    for (size_t i = 0; !disposition.empty() && named == nullptr && i < ZQ_HTTP_EXTRA_COUNT; i++)
        if (respHdrs->extra[i].name == nullptr)
            named = &respHdrs->extra[i];
    if (named != nullptr)
        *named = ZQ_HTTP_Extra{"Content-Disposition", disposition.c_str()};
    rs = fill(f);
    if (rs == ZQ_RSNoError && f->sendBuffUsed == 0)
        rs = ZQ_RSNotFound;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_CommandResponseStart(instance);
    if (named != nullptr)
        *named = ZQ_HTTP_Extra{nullptr, nullptr};
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_CommandResponseWriteData(instance, f->sendBuffUsed, f->sendBuff,
                                                ZQ_Engine_FileCommandSendComplete, tagOf(f));
    return rs;
}

}  // namespace

void _ZQ_Engine_FileGrantsClear(void)
{
    grants().clear();
}

void _ZQ_Engine_FileServeFree(ZQ_Engine_File *f)
{
    if (f->parser != nullptr)
        ZQ_Mime_ParserDestroy(f->parser);
    f->parser = nullptr;
    ZQ_Mem_Free(f->sendBuff);
    ZQ_Mem_Free(f->playBuff);
    f->sendBuff = f->playBuff = nullptr;
    f->sendBuffUsed = f->sendBuffSize = f->playBuffUsed = f->playBuffSize = 0;
}

void ZQ_Engine_FilePartStart(void *tag, const char *label)
{
    auto *f = static_cast<ZQ_Engine_File *>(tag);
    if (label == nullptr || strcmp(label, f->part) != 0)
        return;
    ZQ_Mime_BodyHandlerSet(f->parser, ZQ_Engine_FileBody);
    ZQ_Mime_PartHandlerSet(f->parser, nullptr, ZQ_Engine_FilePartEnd);
}

void ZQ_Engine_FilePartEnd(void *tag, const char *label)
{
    auto *f = static_cast<ZQ_Engine_File *>(tag);
    if (label == nullptr || strcmp(label, f->part) != 0)
        return;
    if (f->playBuffUsed != 0) {
        ZQ_RS rs = ZQ_Engine_FileEmit(f, TRUE);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "FilePartEnd: failed (%s)", ZQ_RS_ToString(rs));
            if (f->status == ZQ_RSNoError)
                f->status = rs;
        }
    }
    /* Nothing after the part is collected. */
    ZQ_Mime_BodyHandlerSet(f->parser, nullptr);
    ZQ_Mime_PartHandlerSet(f->parser, nullptr, nullptr);
}

void ZQ_Engine_FileBody(void *tag, uint32_t length, const char *bytes)
{
    auto *f = static_cast<ZQ_Engine_File *>(tag);
    if (length == 0)
        return;
    ZQ_RS rs;
    if (f->encoding == ZQ_ENGINE_FILE_MARKUP_NONE)
        rs = ZQ_Engine_FileEncodeNone(f, length, bytes);
    else {
        rs = _ZQ_Engine_FilePlayAppend(f, length, bytes);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_FileEmit(f, FALSE);
    }
    /* The request fails once the parser returns: no text is left out
     * silently. */
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "FileBody: failed (%s)", ZQ_RS_ToString(rs));
        if (f->status == ZQ_RSNoError)
            f->status = rs;
    }
}

/* Completion of a whole-file response. */
void ZQ_Engine_FileHTTPComplete(void *tag, ZQ_RS status)
{
    ZQ_Engine_File *f = fileOfTag(tag);
    if (f == nullptr) {
        ZQ_TRACE_WARN(kTrace, "HTTPComplete: file already ended");
        return;
    }
    if (status == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "HTTPComplete: success");
    else
        ZQ_TRACE_FAIL(kTrace, "HTTPComplete: failed (%s)", ZQ_RS_ToString(status));
    ZQ_Engine_CommandResponseFinish(f->httpHandle);
    _ZQ_Engine_FileEnd(f, ZQ_ENGINE_RELEASE_ABANDON);
}

/* Completion of one written block of a part response: the next output is
 * produced and written, or the response ends. */
void ZQ_Engine_FileCommandSendComplete(void *tag, ZQ_RS status)
{
    ZQ_Engine_File *f = fileOfTag(tag);
    if (f == nullptr) {
        ZQ_TRACE_WARN(kTrace, "CommandSend: file already ended");
        return;
    }
    ZQ_RS rs = status;
    if (rs == ZQ_RSNoError) {
        f->sendBuffUsed = 0;
        rs = fill(f);
    }
    if (rs == ZQ_RSNoError && f->sendBuffUsed != 0) {
        rs = ZQ_Engine_CommandResponseWriteData(f->httpHandle, f->sendBuffUsed, f->sendBuff,
                                                ZQ_Engine_FileCommandSendComplete, tagOf(f));
        if (rs == ZQ_RSNoError)
            return;
    }
    if (rs == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "CommandSend: finished");
    else
        ZQ_TRACE_FAIL(kTrace, "CommandSend: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_Engine_CommandResponseFinish(f->httpHandle);
    _ZQ_Engine_FileEnd(f, ZQ_ENGINE_RELEASE_ABANDON);
}

ZQ_RS ZQ_Engine_FileCommandHandler(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *, ZQ_HTTP_Request *req,
                                   ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs,
                                   ZQ_Res_Handle sessionHandle, int encoding)
{
    auto *hd = static_cast<ZQ_Engine_FileHandler *>(tag);
    const char *path = req->path != nullptr ? req->path : "";
    size_t skip = strlen(hd->cmdHandlerPrefix);
    const char *fileKey = strlen(path) >= skip ? path + skip : "";
    ZQ_Engine_File *f = nullptr;
    uint8_t signedOn = 0;
    const ZQ_WCHAR *user = nullptr;
    ZQ_Res_Handle userHandle = {0, 0};
    ZQ_RS rs = ZQ_Engine_SessionInfo(sessionHandle, nullptr, nullptr, nullptr, &signedOn, &user, nullptr, &userHandle);
    /* Without a sign-on, a grant reaches the parts of its own file as the
     * session it was made for. */
    char grant[kParamMax + 1];
    char asked[kParamMax + 1];
    const bool forPart = param(req, "part", asked) || param(req, "id", asked);
    ZQ_Res_Handle granted = {0, 0};
    bool byGrant = rs == ZQ_RSNoError && !signedOn && forPart && param(req, "grant", grant) &&
                   grantFind(grant, hd, path, &granted) &&
                   ZQ_Engine_SessionInfo(granted, nullptr, nullptr, nullptr, &signedOn, &user, nullptr,
                                         &userHandle) == ZQ_RSNoError &&
                   signedOn;
    if (byGrant && !grantUserCurrent(userHandle)) {
        ZQ_TRACE_WARN(kTrace, "CommandHandler: the grant's user is signed on no more, its grants end");
        grantsEnd(granted);
        byGrant = false;
        signedOn = 0;
    }
    if (byGrant)
        sessionHandle = granted;
    else
        grant[0] = '\0';
    if (rs == ZQ_RSNoError && !signedOn)
        rs = ZQ_RSNotAuthenticated;
    /* The key is the store's, found exactly among the user's own files: a
     * ".." in it names nothing above (an account's address may hold one).
     * A path too long to be kept for the part references names no file. */
    if (rs == ZQ_RSNoError && strlen(path) >= ZQ_ENGINE_FILE_PATH)
        rs = ZQ_RSNotFound;
    ZQ_Res_Handle storeHandle = {0, 0};
    if (rs == ZQ_RSNoError)
        rs = hd->functions.find != nullptr ? hd->functions.find(userHandle, user, fileKey, ZQ_ENGINE_FIND_EXACT,
                                                                nullptr, nullptr, nullptr, &storeHandle)
                                           : ZQ_RSNoSuchOperation;
    if (rs == ZQ_RSNoError)
        rs = _ZQ_Engine_FileWrap(hd, storeHandle, &f);
    /* A stored file whose content has gone answers "not found" here,
     * before any response starts. */
    if (rs == ZQ_RSNoError && hd->functions.seek != nullptr)
        rs = hd->functions.seek(storeHandle, 0, 0);
    const char *selected = nullptr;
    const char *mimeType = nullptr;
    const char *charset = nullptr;
    if (rs == ZQ_RSNoError) {
        f->httpHandle = instance;
        f->encoding = encoding;
        snprintf(f->path, sizeof f->path, "%s", path);
        /* A grant found is a token of the grant's own length. */
        const size_t n = strnlen(grant, sizeof f->grant - 1);
        memcpy(f->grant, grant, n);
        f->grant[n] = '\0';
        resp->versionMajor = 1;
        resp->versionMinor = 1;
        resp->resCode = 200;
        resp->resText = "OK File follows";
        rs = policySet(respHdrs);
    }
    char whole[kParamMax + 1];
    if (rs == ZQ_RSNoError && !forPart && param(req, "whole", whole)) {
        /* The file as stored, a message with all its parts. */
        ZQ_Engine_TableFileEntry *entry = nullptr;
        rs = ZQ_Engine_FileQuery(f->handle, nullptr, nullptr, &entry);
        if (rs == ZQ_RSNoError) {
            mimeType = entry->mimeType[0] != '\0' ? entry->mimeType : "text/plain";
            charset = entry->charSet;
            /* The store counts the bytes it holds: the answer's length. */
            resp->content.length = entry->size;
        }
    } else if (rs == ZQ_RSNoError) {
        const char *accept = ZQ_HTTP_AcceptList(reqHdrs);
        char part[kParamMax + 1];
        char id[kParamMax + 1];
        bool hasPart = param(req, "part", part);
        bool hasId = !hasPart && param(req, "id", id);
        rs = ZQ_Engine_FileMatch(f->handle, accept, hasId ? id : nullptr, hasPart ? part : nullptr, &selected,
                                 &mimeType, &charset);
    }
    if (rs == ZQ_RSNoError && selected != nullptr) {
        rs = startPart(f, hd, sessionHandle, instance, resp, respHdrs, selected, mimeType, charset, encoding);
        if (rs == ZQ_RSNoError) {
            ZQ_TRACE_INFO(kTrace, "FileCommandHandler: started (part %s)", f->part);
            return ZQ_RSNoError;
        }
    } else if (rs == ZQ_RSNoError) {
        declaredType(resp, mimeType, responseCharset(charset, mimeType));
        rs = ZQ_Engine_CommandResponseStart(instance);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_CommandResponseWriteFile(instance, f->handle, ZQ_Engine_FileHTTPComplete, tagOf(f));
        if (rs == ZQ_RSNoError) {
            ZQ_TRACE_INFO(kTrace, "FileCommandHandler: started (no part selection)");
            return ZQ_RSNoError;
        }
    }
    ZQ_Engine_CommandResponseError(instance, ZQ_Engine_CommandErrorFromRS(rs));
    if (f != nullptr && fileByHandle(f->handle) == f)
        _ZQ_Engine_FileEnd(f, ZQ_ENGINE_RELEASE_ABANDON);
    ZQ_TRACE_FAIL(kTrace, "FileCommandHandler: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}
