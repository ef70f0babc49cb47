/* The HTTP call of the scripting module: the record of one engine HTTP
 * call (request and response with their arena and buffers), the
 * invocation member of HTTP and HTTP-error calls, and the form-data
 * decoding. */
#ifndef ZQ_JS_HTTP_H
#define ZQ_JS_HTTP_H

#include <string>
#include <vector>

#include "js_internal.h"
#include "zq_http.h"
#include "zq_ip.h"
#include "zq_records.h"

/* Fixed sizes of one call. */
#define ZQ_JS_HTTP_VALUES 1024   /* arena of the texts a script sets */
#define ZQ_JS_READ_MAX 1024      /* bytes of one body read */
#define ZQ_JS_WRITE_MAX 1024     /* UTF-16 units of buffered response text */
#define ZQ_JS_HEADER_NAME_MAX 32 /* header property names are shorter */
#define ZQ_JS_CHARSET_MAX 16     /* formdata charset names are shorter */

struct ZQ_JS_HTTP {
    ZQ_Res_Handle instance;   /* the engine's command instance */
    ZQ_Res_Handle invocation; /* whose semaphore the waits use */
    ZQ_IP_Address remote;
    ZQ_HTTP_Request *req;
    ZQ_HTTP_Headers *reqHdrs;
    ZQ_HTTP_Response *resp;
    ZQ_HTTP_Headers *respHdrs;
    uint8_t respStarted;
    uint8_t command;          /* a Command's own request and response */
    uint32_t valsFree;
    char *valsPtr;
    char vals[ZQ_JS_HTTP_VALUES];
    ZQ_RS readStatus;
    uint32_t readUsed;
    char readBuff[ZQ_JS_READ_MAX];
    ZQ_RS writeStatus;
    uint32_t writeUsed;
    char16_t writeBuff[ZQ_JS_WRITE_MAX];
    /* Files formdata() stored for this call that the script has not taken
     * up (a File object of it made): removed when the call ends; and those
     * it took up, made durable then unless the script removed them; and
     * those of uploads it read as a source (File.source), which stay in
     * uploads and are never kept in this call. */
    std::u16string uploadOwner;
    std::vector<std::string> uploads;
    std::vector<std::string> kept;
    std::vector<std::string> sourced;
    /* A status the answer gets whatever the script writes (413 for a form
     * too large, 503 while other forms take the room, 408 for a body that
     * stalled), its reason, the answer's text, and, for a 503, the seconds
     * of its Retry-After; 0 for none. */
    uint16_t refusal;
    std::u16string refusalText;
    const char *retryAfter;
};

/* The call-specific member of an HTTP or HTTP-error invocation. */
struct ZQ_JS_HTTPInvocation {
    ZQ_JS_HTTP *http;
    ZQ_Res_Handle handler;     /* the handler record */
    JSObject *httpObj;         /* the `http` object while the call runs */
    bool error;                /* an error call */
    uint16_t errorCode;
    std::u16string errorMessage;
};

ZQ_JS_HTTP *ZQ_JS_HTTPCreate(ZQ_Res_Handle instance, const ZQ_IP_Address *remote, ZQ_HTTP_Request *req,
                             ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs);
/* A request (or response) object over the HTTP record that the handle in
 * the owner's slots 0 and 1 leads to: an HTTP invocation's, or a
 * Command's; NULL when it cannot be made. */
JSObject *ZQ_JS_HTTPPartCreate(JSContext *cx, JS::HandleObject owner, bool response);
/* The HTTP record of a Command record's handle; NULL when it has gone. */
ZQ_JS_HTTP *ZQ_JS_CommandHTTP(ZQ_Res_Handle command);
/* Frees the record; completions that come later are dropped. */
void ZQ_JS_HTTPDestroy(ZQ_JS_HTTP *http);
/* The `http` object of an HTTP invocation. */
ZQ_RS ZQ_JS_HTTPObjectCreate(JSContext *cx, ZQ_JS_Invocation *inv, JS::MutableHandleObject out);
/* Reads up to n body bytes into readBuff (readUsed), waiting for them. */
ZQ_RS ZQ_JS_HTTPRead(ZQ_JS_HTTP *http, uint32_t n);
/* The response outlives the call when its answer goes on elsewhere (the
 * error handler that answers for a page that failed or was refused before
 * its response started): the values the script set in the call's own
 * arena are taken out of it first. */
void ZQ_JS_HTTPResponseValuesForget(ZQ_JS_HTTP *http);
/* Writes the buffered response text and waits; 0 when none is buffered. */
ZQ_RS ZQ_JS_HTTPResponseFlush(ZQ_JS_HTTP *http);
/* Writes bytes into the response after its buffered text (starting the
 * response first) and waits until they are taken. */
ZQ_RS ZQ_JS_HTTPResponseWriteData(ZQ_JS_HTTP *http, uint32_t size, const void *data);
/* request.formdata(): the fields as properties of a new object, or none
 * (out null) where the request has no form data of a known kind. bodyMax:
 * the bytes the body may have (0: the usual 16 MiB; a page that takes
 * larger documents, such as the import's, names its own). */
ZQ_RS ZQ_JS_HTTPFormData(JSContext *cx, ZQ_JS_Invocation *inv, ZQ_JS_HTTP *http, const char *charset,
                         JS::MutableHandleObject out, uint32_t bodyMax = 0);
/* The answer to the call is the refusal with its reason, whatever the
 * script writes (the first refusal stands); retryAfter: the seconds of a
 * Retry-After header, or NULL. */
void ZQ_JS_HTTPRefuse(ZQ_JS_HTTP *http, uint16_t code, const std::string &reason, const char *retryAfter = nullptr);
/* The current HTTP call's upload of that name is the script's: not
 * removed when the call ends. It is kept in the file store (no longer
 * scratch) and made durable before this returns, so that whatever the
 * page answers after it keeps it; the status of that (a file that is no
 * upload of the call, or one read as a source: 0, nothing kept). One the
 * disk has no room to keep refuses the call with 507. */
ZQ_RS ZQ_JS_HTTPUploadKept(const char *file);
/* Whether the current HTTP call has an upload of that name that it has
 * not kept; if so it becomes a source, read only (File.source, an import's
 * text): never kept in this call (a File object of it made later leaves it
 * scratch), removed after the answer, and marked in the file store as read,
 * never kept (ZQ_ENGINE_FILE_FIND_SOURCE, no sync), so that the store's
 * next start after a crash deletes it rather than moving it aside. */
bool ZQ_JS_HTTPUploadSource(const char *file);
/* An upload of the current HTTP call that the service could not open
 * (error: the errno of that) refuses the call as one whose upload it could
 * not store: 503 with a Retry-After (507 for a full disk). */
void ZQ_JS_HTTPUploadUnreadable(int error);
/* After the call's answer, on its thread: removes the uploads that were not
 * kept, one per turn of the dispatcher, and, when the call was refused,
 * also those it kept (a refused form keeps none of its uploads); those whose removal failed (a full
 * disk) are tried again after each later answer and every few seconds. */
void ZQ_JS_HTTPUploadsEnd(ZQ_JS_HTTP *http);
/* Removes the call's uploads that were not kept, at once. */
void ZQ_JS_HTTPUploadsDrop(ZQ_JS_HTTP *http);
/* At the module's stop: no more retries (the file store's next start
 * removes what is left). */
void ZQ_JS_HTTPUploadsStop(void);
/* Whether the object is a File object; *file its open engine handle, or
 * {0, 0} when its record has gone. */
bool ZQ_JS_FileHandleOf(JSObject *obj, ZQ_Res_Handle *file);

#endif
