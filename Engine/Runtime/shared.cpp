/* The built-in shared-files handler: static files from one directory under
 * "/shared/", and optionally an index file for "/". */
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_failed.h"
#include "zq_command.h"
#include "zq_facade.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "command_internal.h"

namespace {

// Turns a request path into a name, the name into a file and the file into a response. The open
// descriptor lives in a resource record that lasts until the final completion. The body leaves
// either in one send of the whole file or as a chain of writes in which each completion reads and
// sends the next part; both ways end in sharedSent. The start function must run first, because it
// fills the type table, reads the configuration and registers the handlers. The stop function
// removes the handlers before it closes the files still open and drops the table.
const char kTrace[] = "Engine:Shared";
// Serves both to register the handler and to strip the request path. Its sizeof minus 1 is 8, the
// length without the terminator, so "/shared/a.css" leaves "a.css".
const char kSharedPrefix[] = "/shared/";
const char kBinary[] = "application/octet-stream";
/* The methods the handler serves, for the Allow header of its 405. */
const char kAllowed[] = "GET, HEAD";
const ZQ_Engine_CommandError methodNotAllowed = {405, u"Method not allowed"};

// The keys must be lower case, without the dot and at most 15 characters long, because the lookup
// folds the extension into a buffer of 16 bytes before it compares. The hash table is given
// pointers to these rows, so they must stay in static storage.
const ZQ_Engine_SharedMimeMap sharedMimeMap[] = {
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmls", "text/vnd.wap.wmlscript"},
    {"wmlsc", "application/vnd.wap.wmlscriptc"},
    {"wmlx", "application/xhtml+wml"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"aif", "sound/aif"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"txt", "text/plain"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "font/woff2"},
};

// Set as the last step of a start and cleared as the first real step of a stop, so a request that
// comes in between is answered with ZQ_RSNotInitialized.
bool moduleInitialized = false;
// While this is null the type lookup scans the static rows instead.
ZQ_HashTableTag *sharedMimeTable = nullptr;
std::string sharedDir;
// A file name relative to sharedDir, used when "/" is asked for. It passes the same checks as a
// name taken from a request.
std::string indexUrl;
/* The charset sent with text types: the HTTP server's default charset. */
std::string textCharset;
bool haveIndex = false;
ZQ_Res_Handle sharedHandler = {0, 0};
// Stays a null handle when no index is configured; the stop function tests for that before it
// removes the handler.
ZQ_Res_Handle sharedRootHandler = {0, 0};

ZQ_ENGINE_FAILED_HELPER(kTrace)

/* A name is served only when it stays inside the directory: no ".."
 * segment, with '/' or '\' as separator. */
bool confined(const char *name)
{
    const char *segment = name;
    for (const char *p = name;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            // In "a/../b" the segment starts at offset 2 and the next separator is at 4, so its
            // length is 2 and both characters are dots: refused. "a..b" is one segment of 4
            // characters and passes.
            if (p - segment == 2 && segment[0] == '.' && segment[1] == '.')
                return false;
            // The terminator is tested only after the segment check, so that a name ending in ".."
            // is caught as well.
            if (*p == '\0')
                return true;
            segment = p + 1;
        }
    }
}

/* Escapes the glob metacharacters of text. */
std::string globEscaped(const std::string &text)
{
    // Without this, a name such as "a*" would match files the client did not name. "a[1]" becomes
    // "a\[1]", which matches only itself.
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

/* Among the files "<dir>/<name>.*", the one whose type the client accepts
 * with the strictly greatest quality (in name order on ties: the first).
 * ZQ_RSNotFound when there is no such file, ZQ_RSDataNotDisplayable when
 * the client accepts none of them. */
ZQ_RS chooseFile(const std::string &name, const char *accept, std::string *path)
{
    // Only the ".*" added here may act as a wildcard. Directory "shared" and name "logo" give
    // "shared/logo.*".
    std::string pattern = globEscaped(sharedDir) + "/" + globEscaped(name) + ".*";
    glob_t found;
    // GLOB_MARK puts a '/' after directories, by which the loop tells them from files. The result
    // is sorted, as GLOB_NOSORT is not given, and the rule for ties depends on that order.
    int g = glob(pattern.c_str(), GLOB_MARK, nullptr, &found);
    if (g != 0 && g != GLOB_NOMATCH)
        return ZQ_RSOSCallFailed;
    // Starting at 0 means that a type the client lists with quality 0 is never chosen, since the
    // comparison is strict.
    float bestQ = 0;
    bool any = false;
    for (size_t i = 0; g == 0 && i < found.gl_pathc; i++) {
        const char *file = found.gl_pathv[i];
        size_t len = strlen(file);
        // Directories and paths over the limit do not count as candidates, so if nothing else
        // matches the result is ZQ_RSNotFound.
        if (len == 0 || file[len - 1] == '/' || len > ZQ_ENGINE_SHARED_PATH_MAX)
            continue;
        any = true;
        float q = 0;
        // If logo.gif is accepted at 0.5 and logo.png at 0.8, the first raises bestQ to 0.5 and
        // the second then replaces it. At equal qualities logo.gif stays.
        if (ZQ_HTTP_MimeTypesMatch(accept, ZQ_Engine_SharedMimeType(file), &q) && q > bestQ) {
            bestQ = q;
            *path = file;
        }
    }
    if (g == 0)
        globfree(&found);
    if (!any)
        return ZQ_RSNotFound;
    return bestQ > 0 ? ZQ_RSNoError : ZQ_RSDataNotDisplayable;
}

/* The file a name stands for: the name itself when it has an extension or
 * is a regular file as it stands, else the best accepted "<name>.*". */
ZQ_RS findFile(const std::string &name, const char *accept, std::string *path)
{
    std::string exact = sharedDir + "/" + name;
    struct stat st;
    // A name with a dot is returned without a look at the disk or at the accept list; whether the
    // file exists shows when the handler opens it.
    if (name.find('.') != std::string::npos || (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        *path = exact;
        return ZQ_RSNoError;
    }
    return chooseFile(name, accept, path);
}

bool isText(const char *mimeType)
{
    return strncmp(mimeType, "text/", 5) == 0;
}

// Closes the descriptor and destroys the record, which must not be touched afterwards. The handle
// is copied out first because it is stored in the very record that is destroyed.
void endShared(ZQ_Engine_Shared *shared)
{
    if (shared->fd >= 0)
        close(shared->fd);
    shared->fd = -1;
    ZQ_Res_Handle handle = shared->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_SHARED, &handle);
}

/* Reads the next part of the file into the record's buffer. */
ZQ_RS readNext(ZQ_Engine_Shared *shared)
{
    /* A whole buffer unless the file ends first. */
    size_t used = 0;
    // read may return less than asked for, so the loop goes on until the buffer is full or the
    // file ends. At the end of the file buffUsed becomes 0, which ZQ_Engine_SharedHTTPComplete
    // takes as the sign to finish.
    while (used < sizeof shared->buff) {
        ssize_t n = read(shared->fd, shared->buff + used, sizeof shared->buff - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            shared->buffUsed = 0;
            return ZQ_RSOSCallFailed;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    shared->buffUsed = static_cast<uint32_t>(used);
    return ZQ_RSNoError;
}

}  // namespace

// The code is computed from the extension alone, the same field the equality test compares, so
// that equal keys get equal codes.
uint32_t ZQ_Engine_SharedMimeCode(const void *elem)
{
    const char *ext = static_cast<const ZQ_Engine_SharedMimeMap *>(elem)->ext;
    return ZQ_HashTable_StringCodeCompute(ext, strlen(ext));
}

// Compares only the extension: the key built for a lookup has a null mimeType.
ZQ_BOOL ZQ_Engine_SharedMimeEqual(const void *stored, const void *key)
{
    return strcmp(static_cast<const ZQ_Engine_SharedMimeMap *>(stored)->ext,
                  static_cast<const ZQ_Engine_SharedMimeMap *>(key)->ext) == 0
               ? TRUE
               : FALSE;
}

void ZQ_Engine_SharedMimeDelete(void *)
{
    /* The rows are static. */
}

// Looks up the text after the last dot in lower case, so "Photo.JPG" is found as "jpg" and gives
// image/jpeg. Whatever cannot be matched gets the binary type, and the result is never null.
const char *ZQ_Engine_SharedMimeType(const char *fileName)
{
    if (fileName == nullptr)
        return kBinary;
    const char *dot = strrchr(fileName, '.');
    // A separator after the last dot means the dot belongs to a directory: "v1.2/readme" yields
    // ".2/readme" here and has no extension.
    if (dot == nullptr || strchr(dot, '/') != nullptr || strchr(dot, '\\') != nullptr)
        return kBinary;
    char ext[16];
    size_t len = strlen(dot + 1);
    // Keeps room for the terminator: 15 characters fit, 16 do not. Longer extensions cannot be in
    // the table anyway.
    if (len >= sizeof ext)
        return kBinary;
    // Running up to and including len copies the terminator too. Only ASCII letters are folded,
    // whatever the locale.
    for (size_t i = 0; i <= len; i++) {
        char c = dot[1 + i];
        ext[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    ZQ_Engine_SharedMimeMap key = {ext, nullptr};
    void *found = nullptr;
    if (sharedMimeTable != nullptr) {
        if (ZQ_HashTable_Find(sharedMimeTable, &key, &found) == ZQ_RSNoError)
            return static_cast<const ZQ_Engine_SharedMimeMap *>(found)->mimeType;
        return kBinary;
    }
    for (const auto &row : sharedMimeMap)
        if (strcmp(row.ext, ext) == 0)
            return row.mimeType;
    return kBinary;
}

namespace {

/* The end of a file, sent in one piece or the last of its pieces: close
 * it and finish. */
void sharedSent(void *tag, ZQ_RS status)
{
    auto *shared = static_cast<ZQ_Engine_Shared *>(tag);
    // A failed transfer is only logged; the response is finished and the record released just the
    // same.
    if (status != ZQ_RSNoError)
        failed("HTTPComplete", status);
    ZQ_Res_Handle instance = shared->httpHandle;
    ZQ_Engine_CommandResponseFinish(instance);
    endShared(shared);
    if (status == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "HTTPComplete: done");
}

}  // namespace

// Serves both registrations; the tag tells whether "/" or "/shared/" was matched. A return of
// ZQ_RSNoError means the transfer has started, and its end is handled in the completions.
ZQ_RS ZQ_Engine_SharedHTTPHandler(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *, ZQ_HTTP_Request *req,
                                  ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs,
                                  ZQ_Res_Handle, int)
{
    static const char op[] = "SharedHTTPHandler";
    const bool root = reinterpret_cast<uintptr_t>(tag) == ZQ_ENGINE_SHARED_TAG_ROOT;
    const char *path = req != nullptr && req->path != nullptr ? req->path : "";
    ZQ_TRACE_INFO(kTrace, "%s: %s invoked for url %s", op, root ? "root" : "shared",
                  req != nullptr && req->url != nullptr ? req->url : "");

    /* Files are only read: other methods are not allowed here. */
    const int method = req != nullptr ? req->method : ZQ_HTTP_METHOD_GET;
    // Before the module is started this test is skipped, so that the answer is "not initialized"
    // and not a 405.
    if (moduleInitialized && method != ZQ_HTTP_METHOD_GET && method != ZQ_HTTP_METHOD_HEAD) {
        if (respHdrs != nullptr)
            respHdrs->hdr[ZQ_HTTP_HDR_ALLOW] = kAllowed;
        ZQ_Engine_CommandResponseError(instance, &methodNotAllowed);
        ZQ_TRACE_WARN(kTrace, "%s: method not allowed", op);
        return ZQ_RSNotAllowed;
    }

    // Each step below runs only while rs is ZQ_RSNoError, so every failure reaches the one exit
    // that answers the client and releases what is held.
    ZQ_RS rs = ZQ_RSNoError;
    std::string name;
    if (!moduleInitialized)
        rs = ZQ_RSNotInitialized;
    else if (root) {
        if (strcmp(path, "/") == 0 && haveIndex)
            name = indexUrl;
        else
            rs = ZQ_RSNotFound;
    } else if (strncmp(path, kSharedPrefix, sizeof kSharedPrefix - 1) == 0)
        name = path + sizeof kSharedPrefix - 1;
    else
        rs = ZQ_RSNotFound;
    // The path "/shared/" alone leaves an empty name and is not found. The check covers the
    // configured index too.
    if (rs == ZQ_RSNoError && (name.empty() || !confined(name.c_str())))
        rs = ZQ_RSNotFound;

    std::string file;
    if (rs == ZQ_RSNoError)
        rs = findFile(name, ZQ_HTTP_AcceptList(reqHdrs), &file);
    // chooseFile leaves out long paths itself, but findFile returns a name with a dot unmeasured,
    // so the limit is applied here again.
    if (rs == ZQ_RSNoError && file.size() > ZQ_ENGINE_SHARED_PATH_MAX)
        rs = ZQ_RSNotFound;

    /* Read in whole buffers straight into the record (or sent from the
     * descriptor): no stream of the C library around it. */
    int fd = -1;
    uint64_t size = 0;
    if (rs == ZQ_RSNoError) {
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // The check is made on the open descriptor and not on the path, so the size and kind
        // belong to the very file that is sent. A directory can be opened for reading, hence the
        // test for a regular file.
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            rs = ZQ_RSNotFound;
        else
            size = static_cast<uint64_t>(st.st_size);
    }

    ZQ_Engine_Shared *shared = nullptr;
    if (rs == ZQ_RSNoError) {
        ZQ_Res_Handle handle;
        void *payload = nullptr;
        rs = ZQ_Res_Create(ZQ_RES_TYPE_SHARED, &handle, &payload);
        if (rs == ZQ_RSNoError) {
            shared = static_cast<ZQ_Engine_Shared *>(payload);
            shared->handle = handle;
            shared->httpHandle = instance;
            // The record owns the descriptor from here on. Setting fd to -1 keeps the error exit
            // from closing it a second time.
            shared->fd = fd;
            fd = -1;
        }
    }
    if (rs == ZQ_RSNoError) {
        resp->versionMajor = 1;
        resp->versionMinor = 1;
        resp->resCode = 200;
        resp->resText = "Document follows";
        resp->content.type = ZQ_Engine_SharedMimeType(file.c_str());
        if (isText(resp->content.type))
            resp->content.charset = textCharset.c_str();
        /* The length lets a client tell a whole file from a cut one; a
         * size the field cannot hold is left out. */
        resp->content.length = size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
        /* A length of 0 in the content means "not given": an empty file
         * says its length through the header. */
        if (size == 0 && respHdrs != nullptr)
            respHdrs->hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] = "0";
        // The type, length and headers must be filled in before this call, which starts the
        // response with them.
        rs = ZQ_Engine_CommandResponseStart(instance);
    }
    /* The whole file in one write where the source can send from a file;
     * else 2048 bytes a write. */
    bool whole = false;
    if (rs == ZQ_RSNoError) {
        // On success the record belongs to sharedSent, so the code after this reads only local
        // variables.
        rs = ZQ_Engine_CommandResponseSendFile(instance, shared->fd, 0, size, sharedSent, shared);
        whole = rs == ZQ_RSNoError;
    }
    // The source cannot send from a file, so the first buffer is written here and
    // ZQ_Engine_SharedHTTPComplete carries on. An empty file still makes one write, of 0 bytes,
    // whose completion ends the response.
    if (rs == ZQ_RSNoSuchOperation) {
        rs = readNext(shared);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_CommandResponseWriteData(instance, shared->buffUsed, shared->buff,
                                                    ZQ_Engine_SharedHTTPComplete, shared);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_CommandResponseError(instance, ZQ_Engine_CommandErrorFromRS(rs));
        if (fd >= 0)
            close(fd);
        if (shared != nullptr)
            endShared(shared);
        return failed(op, rs);
    }
    ZQ_TRACE_INFO(kTrace, "%s: started (%s)", op, whole ? "whole file" : "in pieces");
    return ZQ_RSNoError;
}

// Runs after each write and keeps the chain going. With a buffer of 2048 bytes, a file of 5000
// goes out as 2048, 2048 and 904, and then an empty read ends it.
void ZQ_Engine_SharedHTTPComplete(void *tag, ZQ_RS status)
{
    auto *shared = static_cast<ZQ_Engine_Shared *>(tag);
    ZQ_RS rs = status;
    if (rs == ZQ_RSNoError)
        rs = readNext(shared);
    if (rs == ZQ_RSNoError && shared->buffUsed > 0) {
        rs = ZQ_Engine_CommandResponseWriteData(shared->httpHandle, shared->buffUsed, shared->buff,
                                                ZQ_Engine_SharedHTTPComplete, shared);
        // The write now under way uses the record's buffer, so the record must be left alone until
        // the next completion.
        if (rs == ZQ_RSNoError)
            return;
    }
    sharedSent(shared, rs);
}

ZQ_RS _ZQ_Engine_SharedLibStart(void)
{
    static const char op[] = "SharedLibStart";
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_HashTable_Create(ZQ_Engine_SharedMimeCode, ZQ_Engine_SharedMimeEqual, 32, &sharedMimeTable);
    for (size_t i = 0; rs == ZQ_RSNoError && i < sizeof sharedMimeMap / sizeof sharedMimeMap[0]; i++)
        rs = ZQ_HashTable_Insert(sharedMimeTable, const_cast<ZQ_Engine_SharedMimeMap *>(&sharedMimeMap[i]));
    if (rs == ZQ_RSNoError)
        rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_SHARED, "Shared", sizeof(ZQ_Engine_Shared), TRUE);
    // The record type is created last, so when anything up to here fails only the table has to be
    // undone.
    if (rs != ZQ_RSNoError) {
        if (sharedMimeTable != nullptr)
            ZQ_HashTable_Destroy(&sharedMimeTable);
        return failed(op, rs);
    }

    ZQ_Engine_ConfigNone("/engine/shared_files");
    // A relative directory, such as the default, is resolved against the working directory of the
    // process.
    const char *dir = ZQ_Engine_ConfigString("/engine/shared_files/directory", "shared");
    sharedDir = dir != nullptr ? dir : "shared";
    const char *charset = ZQ_Engine_ConfigString("/engine/http/default_charset", "UTF-8");
    textCharset = charset != nullptr ? charset : "UTF-8";
    const char *index = nullptr;
    haveIndex = ZQ_Engine_ConfigGetString("/engine/shared_files/index_url", &index) && index != nullptr &&
                index[0] != '\0';
    indexUrl = haveIndex ? index : "";

    rs = ZQ_Engine_CommandHandlerAdd("shared(/shared/)", "*/*", kSharedPrefix, ZQ_Engine_SharedHTTPHandler,
                                     reinterpret_cast<void *>(static_cast<uintptr_t>(ZQ_ENGINE_SHARED_TAG_SHARED)),
                                     &sharedHandler);
    if (rs == ZQ_RSNoError && haveIndex) {
        rs = ZQ_Engine_CommandHandlerAdd("shared(/)", "*/*", "/", ZQ_Engine_SharedHTTPHandler,
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(ZQ_ENGINE_SHARED_TAG_ROOT)),
                                         &sharedRootHandler);
        // Takes back the first registration, so that a failed start leaves no handler behind.
        if (rs != ZQ_RSNoError) {
            ZQ_Engine_CommandHandlerRemove(sharedHandler);
            sharedHandler = ZQ_Res_Handle{0, 0};
        }
    }
    if (rs != ZQ_RSNoError) {
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SHARED);
        ZQ_HashTable_Destroy(&sharedMimeTable);
        return failed(op, rs);
    }
    moduleInitialized = true;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SharedLibStop(void)
{
    static const char op[] = "SharedLibStop";
    if (!moduleInitialized)
        return ZQ_RSNoError;
    moduleInitialized = false;
    ZQ_RS rs = ZQ_RSNoError;
    if (!ZQ_Res_HandleIsNull(sharedRootHandler))
        rs = ZQ_Engine_CommandHandlerRemove(sharedRootHandler);
    sharedRootHandler = ZQ_Res_Handle{0, 0};
    ZQ_RS rs2 = ZQ_Engine_CommandHandlerRemove(sharedHandler);
    sharedHandler = ZQ_Res_Handle{0, 0};
    // The first failure is the one reported, but the remaining steps are still carried out.
    if (rs == ZQ_RSNoError)
        rs = rs2;
    /* Files still being served when the engine stops are closed. */
    std::vector<ZQ_Engine_Shared *> left;
    // The records are collected first and ended afterwards, because endShared destroys them and
    // would change the set while it is being walked.
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_SHARED,
        [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
            static_cast<std::vector<ZQ_Engine_Shared *> *>(context)->push_back(
                static_cast<ZQ_Engine_Shared *>(payload));
            return ZQ_RSNoError;
        },
        &left);
    for (auto *shared : left)
        endShared(shared);
    // Comes after the loop above, so that no record of the type is left when the type goes.
    rs2 = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SHARED);
    if (rs == ZQ_RSNoError)
        rs = rs2;
    ZQ_HashTable_Destroy(&sharedMimeTable);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}
