/* Serving a file store's files over HTTP: the command handler registered
 * for each file store. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "zq_command.h"
#include "zq_file.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"

// Answers an HTTP request for a stored file. The command handler cuts the file key out of the
// request path, requires a signed-on session, has the store find the file, wraps the store's
// handle in an engine file and starts a whole-file response. Once the write has started, the
// engine file stays open until ZQ_Engine_FileHTTPComplete finishes the response and ends it. When
// a step fails before that, the handler sends an error response instead.
ZQ_RS _ZQ_Engine_FileWrap(ZQ_Engine_FileHandler *hd, ZQ_Res_Handle storeHandle, ZQ_Engine_File **file);
void _ZQ_Engine_FileEnd(ZQ_Engine_File *f, uint16_t commit);

namespace {

const char kTrace[] = "Engine:File";
/* Longest value of the "part" and "id" query parameters. */
constexpr uint32_t kParamMax = 126;

/* The charset a response declares. */
const char *responseCharset(const char *charset, const char *mimeType, bool whole)
{
    if (charset != nullptr && *charset != '\0' && strcasecmp(charset, "us-ascii") != 0 &&
        strcasecmp(charset, "iso-8859-1") != 0)
        return charset;
    // A whole file that is not text keeps its charset as it is, even null or empty. The "text/"
    // test is case-sensitive, unlike the charset tests above.
    if (whole && strncmp(mimeType, "text/", 5) != 0)
        return charset;
    // Reached for a missing charset, us-ascii or iso-8859-1: a whole text/html file marked
    // "us-ascii" is declared as WINDOWS-1252, which contains all of ASCII.
    return "WINDOWS-1252";
}

// A value that is empty or longer than 126 bytes counts as absent and is not cut. out is written
// only when the result is true.
bool param(const ZQ_HTTP_Request *req, const char *name, char (&out)[kParamMax + 1])
{
    uint32_t len = 0;
    const char *value = nullptr;
    if (ZQ_HTTP_ParamGet(req, name, &len, &value) != ZQ_RSNoError || len == 0 || len > kParamMax)
        return false;
    // The value comes with a length, so the terminator is added here; at 126 bytes it lands in the
    // last element of out.
    memcpy(out, value, len);
    out[len] = '\0';
    return true;
}

/* A ".." segment, with '/' or '\\' as separator. */
bool hasParentSegment(const char *key)
{
    for (const char *p = key;;) {
        size_t n = strcspn(p, "/\\");
        // Only a segment of exactly two dots matches: "a/../b" does at its second segment, while
        // "a..b" and "..." do not. Testing before the end check also catches a key that ends in
        // "..".
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (p[n] == '\0')
            return false;
        p += n + 1;
    }
}

ZQ_Engine_File *fileByHandle(ZQ_Res_Handle h)
{
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_RES_TYPE_FILE, h, &payload) == ZQ_RSNoError ? static_cast<ZQ_Engine_File *>(payload)
                                                                      : nullptr;
}

}  // namespace

/* Completion of a whole-file response; tag: the engine file handle. */
void ZQ_Engine_FileHTTPComplete(void *tag, ZQ_RS status)
{
    // The tag is the ZQ_Engine_File pointer that the command handler passed to the write call, not
    // a handle value.
    auto *f = static_cast<ZQ_Engine_File *>(tag);
    if (status == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "HTTPComplete: success");
    else
        ZQ_TRACE_FAIL(kTrace, "HTTPComplete: failed (%s)", ZQ_RS_ToString(status));
    // Done for success and failure alike, and before the file is ended, because httpHandle is read
    // from f.
    ZQ_Engine_CommandResponseFinish(f->httpHandle);
    _ZQ_Engine_FileEnd(f, ZQ_ENGINE_RELEASE_ABANDON);
}

// Most steps run only while rs is ZQ_RSNoError, so the first failure skips the work after it and
// its code picks the error response at the end.
ZQ_RS ZQ_Engine_FileCommandHandler(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *, ZQ_HTTP_Request *req,
                                   ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *,
                                   ZQ_Res_Handle sessionHandle, int encoding)
{
    auto *hd = static_cast<ZQ_Engine_FileHandler *>(tag);
    const char *path = req->path != nullptr ? req->path : "";
    size_t skip = strlen(hd->cmdHandlerPrefix);
    // The prefix is skipped by length and not compared. With the prefix "/files/" (7 characters),
    // "/files/a/b.txt" gives the key "a/b.txt"; a path shorter than the prefix gives an empty key.
    const char *fileKey = strlen(path) >= skip ? path + skip : "";
    ZQ_Engine_File *f = nullptr;
    uint8_t signedOn = 0;
    const ZQ_WCHAR *user = nullptr;
    ZQ_Res_Handle userHandle = {0, 0};
    ZQ_RS rs = ZQ_Engine_SessionInfo(sessionHandle, nullptr, nullptr, nullptr, &signedOn, &user, nullptr, &userHandle);
    if (rs == ZQ_RSNoError && !signedOn)
        rs = ZQ_RSNotAuthenticated;
    /* A key with a ".." segment names no stored file. */
    if (rs == ZQ_RSNoError && hasParentSegment(fileKey))
        rs = ZQ_RSNotFound;
    // snprintf further down would cut a long path without an error, so such a path is refused
    // here, before the store is asked.
    if (rs == ZQ_RSNoError && strlen(path) >= ZQ_ENGINE_FILE_PATH)
        rs = ZQ_RSNotFound;
    ZQ_Res_Handle storeHandle = {0, 0};
    if (rs == ZQ_RSNoError)
        rs = hd->functions.find != nullptr ? hd->functions.find(userHandle, user, fileKey, ZQ_ENGINE_FIND_EXACT,
                                                                nullptr, nullptr, nullptr, &storeHandle)
                                           : ZQ_RSNoSuchOperation;
    if (rs == ZQ_RSNoError) {
        rs = _ZQ_Engine_FileWrap(hd, storeHandle, &f);
        // Without an engine file there is nothing to release the store's handle later, so it is
        // given back at once.
        if (rs != ZQ_RSNoError && hd->functions.release != nullptr)
            hd->functions.release(storeHandle, ZQ_ENGINE_RELEASE_ABANDON);
    }
    const char *selected = nullptr;
    const char *mimeType = nullptr;
    const char *charset = nullptr;
    if (rs == ZQ_RSNoError) {
        f->httpHandle = instance;
        f->encoding = encoding;
        snprintf(f->path, sizeof f->path, "%s", path);
        resp->versionMajor = 1;
        resp->versionMinor = 1;
        resp->resCode = 200;
        resp->resText = "OK File follows";
        // A request without an Accept header is taken to accept every type.
        const char *accept = reqHdrs->hdr[ZQ_HTTP_HDR_ACCEPT] != nullptr ? reqHdrs->hdr[ZQ_HTTP_HDR_ACCEPT] : "*/*";
        char part[kParamMax + 1];
        char id[kParamMax + 1];
        bool hasPart = param(req, "part", part);
        // "part" wins: "id" is looked at only when no usable "part" was given.
        bool hasId = !hasPart && param(req, "id", id);
        rs = ZQ_Engine_FileMatch(f->handle, accept, hasId ? id : nullptr, hasPart ? part : nullptr, &selected,
                                 &mimeType, &charset);
    }
    // Only whole files are sent; a match that selected a part ends in an error, which is why
    // responseCharset is called with whole set to true.
    if (rs == ZQ_RSNoError && selected != nullptr)
        rs = ZQ_RSNotImplemented;
    if (rs == ZQ_RSNoError) {
        resp->content.type = mimeType;
        resp->content.charset = responseCharset(charset, mimeType, true);
        rs = ZQ_Engine_CommandResponseStart(instance);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_CommandResponseWriteFile(instance, f->handle, ZQ_Engine_FileHTTPComplete, f);
        // From here the completion owns f and ends it, so the handler returns without touching it
        // again.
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
