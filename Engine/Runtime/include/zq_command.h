/* The command layer: request handlers chosen by URL path prefix and MIME
 * type, decoupled from the transport that carries the request; and the
 * built-in shared-files handler that serves static files from one
 * directory.
 *
 * A request source (the HTTP server, a script) hands each request to
 * ZQ_Engine_CommandExecute with a table of its own transport callbacks. The
 * layer picks a handler and gives it a command instance handle; every
 * response call on the instance is routed back to the source's callbacks.
 *
 * Every call answers ZQ_RSNotInitialized before the component is started;
 * a handle that names no registration or instance gives the resource
 * lookup's status. Only the dispatcher thread calls these. */
#ifndef ZQ_COMMAND_H
#define ZQ_COMMAND_H

#include <stdio.h>

#include "zq_defs.h"
#include "zq_hash.h"
#include "zq_http.h"
#include "zq_ip.h"
#include "zq_list.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Kinds of registrations and instances. */
#define ZQ_ENGINE_COMMAND_NORMAL 1 /* command handler / normal instance */
#define ZQ_ENGINE_COMMAND_ERROR 2  /* error handler / error instance */

/* Bytes of a registration's values buffer (name, MIME types, prefix). */
#define ZQ_ENGINE_COMMAND_VALUES 512

/* An error handed to error handlers and error responses. */
typedef struct ZQ_Engine_CommandError {
    uint16_t code;            /* HTTP status */
    const ZQ_WCHAR *message;  /* UTF-16, NUL-terminated */
} ZQ_Engine_CommandError;

/* Completion of a request body read: bytes 0 means no more body. */
typedef void (*ZQ_Engine_CommandReadCompletion)(void *tag, ZQ_RS status, uint32_t bytes);
/* Completion of a response write. */
typedef void (*ZQ_Engine_CommandWriteCompletion)(void *tag, ZQ_RS status);

/* The transport callbacks of a request source; each takes the source's
 * request tag first and returns a status code. Text and data handed to a
 * write must stay valid until its completion; one write at a time. */
typedef struct ZQ_Engine_CommandProcs {
    ZQ_RS (*reqRead)(void *reqTag, uint32_t size, void *buffer, ZQ_Engine_CommandReadCompletion completion,
                     void *tag);
    ZQ_RS (*sesReplace)(void *reqTag, ZQ_Res_Handle sessionHandle);
    ZQ_RS (*respStart)(void *reqTag);
    ZQ_RS (*respError)(void *reqTag, const ZQ_Engine_CommandError *error);
    ZQ_RS (*respWriteText)(void *reqTag, uint32_t chars, const ZQ_WCHAR *text,
                           ZQ_Engine_CommandWriteCompletion completion, void *tag);
    ZQ_RS (*respWriteData)(void *reqTag, uint32_t size, const void *data,
                           ZQ_Engine_CommandWriteCompletion completion, void *tag);
    ZQ_RS (*respWriteFile)(void *reqTag, ZQ_Res_Handle fileHandle, ZQ_Engine_CommandWriteCompletion completion,
                           void *tag);
    ZQ_RS (*respFinish)(void *reqTag);
    /* Writes length bytes of an open system file from offset on; NULL for
     * a source that cannot (handlers then write the bytes themselves). */
    ZQ_RS (*respSendFile)(void *reqTag, int fd, uint64_t offset, uint64_t length,
                          ZQ_Engine_CommandWriteCompletion completion, void *tag);
    /* Ends an answer that started but could not be given whole, so that
     * the client sees it cut off (a reset connection), never as a whole
     * answer; NULL for a source that cannot (respFinish then ends it). */
    ZQ_RS (*respAbort)(void *reqTag);
} ZQ_Engine_CommandProcs;

/* A command handler. It fills the response record (status, reason,
 * version, content type and charset, headers) and answers through the
 * instance; it must end the instance with ZQ_Engine_CommandResponseFinish or
 * ZQ_Engine_CommandResponseError, now or later. Its result is not
 * examined. */
typedef ZQ_RS (*ZQ_Engine_CommandHandlerFunc)(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *remote,
                                              ZQ_HTTP_Request *req, ZQ_HTTP_Headers *reqHdrs,
                                              ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs,
                                              ZQ_Res_Handle sessionHandle, int encoding);
/* An error handler: answers like a command handler, for the error. */
typedef ZQ_RS (*ZQ_Engine_CommandErrorHandlerFunc)(void *tag, ZQ_Res_Handle instance,
                                                   const ZQ_IP_Address *remote, ZQ_HTTP_Request *req,
                                                   ZQ_HTTP_Headers *reqHdrs, const ZQ_Engine_CommandError *error,
                                                   ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs,
                                                   ZQ_Res_Handle sessionHandle, int encoding);

/* One registration (resource type 28, "Command Handler"). */
typedef struct ZQ_Engine_CommandPlugin {
    const char *name;      /* for traces */
    ZQ_ListTag list;       /* link in the handler or error list */
    const char *proxyProt; /* not used */
    const char *prefix;    /* URL path prefix (command handlers) */
    const char *mimeTypes; /* MIME types the handler can produce */
    int type;              /* ZQ_ENGINE_COMMAND_NORMAL or _ERROR */
    union {
        ZQ_Engine_CommandHandlerFunc command;
        ZQ_Engine_CommandErrorHandlerFunc error;
    } handler;
    void *tag;
    uint32_t valsFree;
    char *valsPtr;
    char valsBuff[ZQ_ENGINE_COMMAND_VALUES];
} ZQ_Engine_CommandPlugin;

/* One dispatched request (resource type 29, "Command Instance"). */
typedef struct ZQ_Engine_CommandInstance {
    ZQ_Res_Handle handle;
    void *reqTag;
    ZQ_Engine_CommandProcs procs;
    int type; /* ZQ_ENGINE_COMMAND_NORMAL or _ERROR */
    ZQ_IP_Address remote;
    ZQ_HTTP_Request *req;
    ZQ_HTTP_Headers *reqHdrs;
    ZQ_HTTP_Response *resp;
    ZQ_HTTP_Headers *respHdrs;
    ZQ_Res_Handle sesHandle;
    int encoding;
} ZQ_Engine_CommandInstance;

/* ---- Registrations ---- */

/* Registers a command handler behind the earlier ones. name, mimeTypes and
 * prefix are copied (each may be NULL; with their terminators they must
 * fit ZQ_ENGINE_COMMAND_VALUES bytes, else ZQ_RSBufferOverflow and nothing
 * is registered). Without MIME types or prefix it is never chosen. handle
 * may be NULL. */
ZQ_API ZQ_RS ZQ_Engine_CommandHandlerAdd(const char *name, const char *mimeTypes, const char *prefix,
                                         ZQ_Engine_CommandHandlerFunc handler, void *tag, ZQ_Res_Handle *handle);
/* Registers an error handler behind the earlier ones. */
ZQ_API ZQ_RS ZQ_Engine_CommandErrorHandlerAdd(const char *name, const char *mimeTypes,
                                              ZQ_Engine_CommandErrorHandlerFunc handler, void *tag,
                                              ZQ_Res_Handle *handle);
/* Removes a registration of either kind. */
ZQ_API ZQ_RS ZQ_Engine_CommandHandlerRemove(ZQ_Res_Handle handle);

/* ---- Requests ---- */

/* Dispatches one request: among the command handlers whose prefix starts
 * the request path and whose MIME types match the Accept header (a request
 * without one accepts any type, ZQ_HTTP_AcceptList), the one
 * with the longest prefix; among equal prefixes the strictly higher Accept
 * quality, else the earliest registered. Without one the request is
 * answered 404 through the error handlers (or the source's respError).
 * 0 once a handler or an error response has been started. The records
 * must stay valid until the instance ends. */
ZQ_API ZQ_RS ZQ_Engine_CommandExecute(const ZQ_IP_Address *remote, ZQ_HTTP_Request *req, ZQ_HTTP_Headers *reqHdrs,
                                      ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs, ZQ_Res_Handle sessionHandle,
                                      int encoding, void *reqTag, const ZQ_Engine_CommandProcs *procs);
/* The source's sesReplace. */
ZQ_API ZQ_RS ZQ_Engine_CommandSessionReplace(ZQ_Res_Handle instance, ZQ_Res_Handle sessionHandle);
/* The source's respStart. */
ZQ_API ZQ_RS ZQ_Engine_CommandResponseStart(ZQ_Res_Handle instance);
/* On a normal instance: answers through the best-matching error handler
 * (or the source's respError, which ends the instance). On an error
 * instance: the source's respError, and the instance ends when it
 * succeeds. */
ZQ_API ZQ_RS ZQ_Engine_CommandResponseError(ZQ_Res_Handle instance, const ZQ_Engine_CommandError *error);
/* Ends the instance whose answer started but failed before its end: the
 * source's respAbort (its respFinish when it has none). */
ZQ_API ZQ_RS ZQ_Engine_CommandResponseAbort(ZQ_Res_Handle instance);
/* Forwarded to the source's slots. */
ZQ_API ZQ_RS ZQ_Engine_CommandResponseWriteText(ZQ_Res_Handle instance, uint32_t chars, const ZQ_WCHAR *text,
                                                ZQ_Engine_CommandWriteCompletion completion, void *tag);
ZQ_API ZQ_RS ZQ_Engine_CommandResponseWriteData(ZQ_Res_Handle instance, uint32_t size, const void *data,
                                                ZQ_Engine_CommandWriteCompletion completion, void *tag);
ZQ_API ZQ_RS ZQ_Engine_CommandResponseWriteFile(ZQ_Res_Handle instance, ZQ_Res_Handle fileHandle,
                                                ZQ_Engine_CommandWriteCompletion completion, void *tag);
ZQ_API ZQ_RS ZQ_Engine_CommandRequestRead(ZQ_Res_Handle instance, uint32_t size, void *buffer,
                                          ZQ_Engine_CommandReadCompletion completion, void *tag);
/* The source's respSendFile; ZQ_RSNoSuchOperation for a source without it.
 * fd stays open until the completion. */
ZQ_API ZQ_RS ZQ_Engine_CommandResponseSendFile(ZQ_Res_Handle instance, int fd, uint64_t offset, uint64_t length,
                                               ZQ_Engine_CommandWriteCompletion completion, void *tag);
/* The source's respFinish; when it succeeds the instance ends. */
ZQ_API ZQ_RS ZQ_Engine_CommandResponseFinish(ZQ_Res_Handle instance);
/* Fills one static error record: 404 for ZQ_RSNotFound, 401 for
 * ZQ_RSNotAuthenticated (the HTTP server adds a Basic challenge), 406 for
 * ZQ_RSDataNotDisplayable (nothing the client accepts), 500 for any other
 * status, and the status text. Overwritten by the next call. */
ZQ_API ZQ_Engine_CommandError *ZQ_Engine_CommandErrorFromRS(ZQ_RS status);

/* ---- Shared files ---- */

/* Bytes read from a shared file per write. */
#define ZQ_ENGINE_SHARED_BUFF 2048
/* Longest built path of a shared file (characters). */
#define ZQ_ENGINE_SHARED_PATH_MAX 259
/* Registration tags of the shared-files handler. */
#define ZQ_ENGINE_SHARED_TAG_ROOT 1   /* "/" serves the index file */
#define ZQ_ENGINE_SHARED_TAG_SHARED 2 /* "/shared/<name>" */

/* One row of the extension table. */
typedef struct ZQ_Engine_SharedMimeMap {
    const char *ext;
    const char *mimeType;
} ZQ_Engine_SharedMimeMap;

/* One file being served (resource type 34, "Shared"). */
typedef struct ZQ_Engine_Shared {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle httpHandle; /* the command instance */
    int fd;                   /* the file, open for reading; -1 when none */
    uint32_t buffUsed;
    uint8_t buff[ZQ_ENGINE_SHARED_BUFF];
} ZQ_Engine_Shared;

/* The shared-files command handler; tag ZQ_ENGINE_SHARED_TAG_*. It serves
 * GET and HEAD (any other method: 405 with "Allow: GET, HEAD"). A name
 * with an extension, or naming a regular file as it stands, is that file;
 * any other name is the best-accepted of its "<name>.*" files (none there:
 * 404, none acceptable: 406). Text types go out with the charset
 * "/engine/http/default_charset". A source with respSendFile gets the
 * whole file in one write; any other 2048 bytes a write. */
ZQ_API ZQ_RS ZQ_Engine_SharedHTTPHandler(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *remote,
                                         ZQ_HTTP_Request *req, ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp,
                                         ZQ_HTTP_Headers *respHdrs, ZQ_Res_Handle sessionHandle, int encoding);
/* Its write completion; tag is the ZQ_Engine_Shared record. */
ZQ_API void ZQ_Engine_SharedHTTPComplete(void *tag, ZQ_RS status);
/* The MIME type of a file name by its extension (compared in lower case);
 * "application/octet-stream" for an unknown extension or a name without
 * '.'. */
ZQ_API const char *ZQ_Engine_SharedMimeType(const char *fileName);
/* Hash-table callbacks over ZQ_Engine_SharedMimeMap rows (keyed by ext);
 * the rows are static, so the delete callback frees nothing. */
ZQ_API uint32_t ZQ_Engine_SharedMimeCode(const void *elem);
ZQ_API ZQ_BOOL ZQ_Engine_SharedMimeEqual(const void *stored, const void *key);
ZQ_API void ZQ_Engine_SharedMimeDelete(void *elem);

ZQ_END_C

#endif
