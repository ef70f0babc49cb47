/* Stored files: the registry of file stores, the routing of file lookups
 * by key prefix, the engine file handles that wrap the stores' own handles,
 * and the choice of the one MIME part of a stored message that a client can
 * display.
 *
 * A file store registers a table of eight functions under a key prefix; a
 * lookup goes to the registration with the longest prefix that starts the
 * file key (equal lengths: the first in walk order; the empty prefix fits
 * every key). Every registration also gets an HTTP command handler named
 * "personal(<prefix>)" for the URL prefix "/personal/<prefix>/".
 *
 * The forwarding calls look the engine handle up and pass the store's own
 * handle and the caller's other arguments unchanged; the store's status is
 * returned unchanged. Dispatcher thread only. */
#ifndef ZQ_FILE_H
#define ZQ_FILE_H

#include "zq_defs.h"
#include "zq_http.h"
#include "zq_ip.h"
#include "zq_list.h"
#include "zq_records.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Longest key prefix of a registration. */
#define ZQ_ENGINE_FILE_PREFIX_MAX 15
/* Sizes of the texts of a registration and of a file handle. */
#define ZQ_ENGINE_FILE_CMD_TEXT 32
#define ZQ_ENGINE_FILE_PATH 260
#define ZQ_ENGINE_FILE_PART 64
/* A grant's token: 30 hexadecimal digits and the terminator. */
#define ZQ_ENGINE_FILE_GRANT 31
/* First size of the output buffer of a served part. */
#define ZQ_ENGINE_FILE_SEND_BUFF 4096
/* Bytes read from a store per parser step; text kept back for a link that
 * may still grow stays below it. */
#define ZQ_ENGINE_FILE_PLAY_BUFF 2048

/* Find flags of the file store, beside a find mode. A new file found with
 * ZQ_ENGINE_FILE_FIND_SCRATCH (and ZQ_ENGINE_FIND_NEW) is scratch once
 * committed: written for a moment (an upload that its page has not kept
 * yet), it is removed, row and disk file, at the store's next start,
 * unless it was kept by then: a commit of it found again with
 * ZQ_ENGINE_FILE_FIND_KEEP (and ZQ_ENGINE_FIND_EXACT) keeps it and changes
 * nothing else. The store records which files are scratch itself; no
 * value of a file's row says so. A commit of a scratch file found with
 * ZQ_ENGINE_FILE_FIND_SOURCE (and ZQ_ENGINE_FIND_EXACT) marks it read,
 * never kept (an upload a page only reads): from then on a keep of it is
 * refused (ZQ_RSWrongState), and a start that finds it, or its disk file
 * being removed, deletes its disk file rather than moving it aside; a
 * file that is not scratch is refused (ZQ_RSWrongState) and nothing
 * changes. The mark needs no sync of its own: one a crash takes back
 * leaves a scratch file, moved aside at the start. */
#define ZQ_ENGINE_FILE_FIND_SCRATCH 0x2000000u
#define ZQ_ENGINE_FILE_FIND_KEEP 0x4000000u
#define ZQ_ENGINE_FILE_FIND_SOURCE 0x8000000u

/* The comment (a first unit 0x0001, then "scratch") by which an earlier
 * build marked its scratch files: such a row, of that build, is removed
 * with its disk file at the store's start; a commit of a file with this
 * comment is refused (ZQ_RSInvalidValue). */
#define ZQ_ENGINE_FILE_SCRATCH_MARK "\001scratch"

/* Markup modes of a served text part. */
#define ZQ_ENGINE_FILE_MARKUP_NONE 0      /* decoded bytes as they come */
#define ZQ_ENGINE_FILE_MARKUP_HTML_EXTRA 1 /* HTML, links open in the window "extra" */
#define ZQ_ENGINE_FILE_MARKUP_HTML 2      /* HTML, no target window */
#define ZQ_ENGINE_FILE_MARKUP_WML 3       /* lower-case tags, WML escaping */
#define ZQ_ENGINE_FILE_MARKUP_CID 4       /* only "cid:" references rewritten */

/* ---- The store's function table ----
 * find and partFind take find modes (ZQ_ENGINE_FIND_*); release takes a
 * release code (ZQ_ENGINE_RELEASE_*). Pointers a store hands out point into
 * its own records and stay valid while the file is held. */
typedef ZQ_RS (*ZQ_Engine_FileFindFunc)(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *userKey,
                                        const char *fileKey, uint32_t flags, const ZQ_WCHAR **userName,
                                        const char **fileName, ZQ_Engine_TableFileEntry **fileInfo,
                                        ZQ_Res_Handle *fileHandle);
typedef ZQ_RS (*ZQ_Engine_FilePartFindFunc)(ZQ_Res_Handle fileHandle, const char *partKey, uint32_t flags,
                                            const char **selectedKey, ZQ_Engine_TableFilePartEntry **partInfo);
typedef ZQ_RS (*ZQ_Engine_FilePartAddFunc)(ZQ_Res_Handle fileHandle, const char *partKey,
                                           const ZQ_Engine_TableFilePartEntry *partInfo);
typedef ZQ_RS (*ZQ_Engine_FileReadFunc)(ZQ_Res_Handle fileHandle, uint32_t size, void *buffer, uint32_t *bytesRead);
/* origin: 0 from the start, 1 from the current position, 2 from the end. */
typedef ZQ_RS (*ZQ_Engine_FileSeekFunc)(ZQ_Res_Handle fileHandle, uint32_t offset, int origin);
typedef ZQ_RS (*ZQ_Engine_FileWriteFunc)(ZQ_Res_Handle fileHandle, uint32_t size, const void *bytes);
typedef ZQ_RS (*ZQ_Engine_FileQueryFunc)(ZQ_Res_Handle fileHandle, const ZQ_WCHAR **userName, const char **fileName,
                                         ZQ_Engine_TableFileEntry **fileInfo);
typedef ZQ_RS (*ZQ_Engine_FileReleaseFunc)(ZQ_Res_Handle fileHandle, uint16_t commit);

typedef struct ZQ_Engine_FileFunctions {
    ZQ_Engine_FileFindFunc find;
    ZQ_Engine_FilePartFindFunc partFind;
    ZQ_Engine_FilePartAddFunc partAdd;
    ZQ_Engine_FileReadFunc read;
    ZQ_Engine_FileSeekFunc seek;
    ZQ_Engine_FileWriteFunc write;
    ZQ_Engine_FileQueryFunc query;
    ZQ_Engine_FileReleaseFunc release;
} ZQ_Engine_FileFunctions;

/* A file store registration (resource type 33, "File Handler"). */
typedef struct ZQ_Engine_FileHandler {
    ZQ_Res_Handle handle;
    char prefix[ZQ_ENGINE_FILE_PREFIX_MAX + 1];
    ZQ_Engine_FileFunctions functions;
    ZQ_ListTag files; /* engine file handles open through it */
    ZQ_Res_Handle cmdHandler;
    char cmdHandlerPrefix[ZQ_ENGINE_FILE_CMD_TEXT];
    char cmdHandlerName[ZQ_ENGINE_FILE_CMD_TEXT];
} ZQ_Engine_FileHandler;

struct ZQ_Mime_Parser;

/* An engine file handle (resource type 32, "File"). The fields after
 * fileHandle hold the state of a file served over HTTP. */
typedef struct ZQ_Engine_File {
    ZQ_Res_Handle handle;
    ZQ_ListTag list; /* link in its registration's files */
    char path[ZQ_ENGINE_FILE_PATH];
    ZQ_Engine_FileFunctions *functions;
    ZQ_Res_Handle fileHandle; /* the store's handle */
    ZQ_ListTag notifyList;
    ZQ_Res_Handle httpHandle;
    struct ZQ_Mime_Parser *parser;
    uint8_t done;
    char part[ZQ_ENGINE_FILE_PART];
    int encoding; /* markup mode, ZQ_ENGINE_FILE_MARKUP_* */
    /* Output waiting to be written and decoded text waiting for markup.
     * Both grow from the debug heap as needed (nothing is ever dropped);
     * playBuff is kept NUL-terminated. */
    char *sendBuff;
    uint32_t sendBuffUsed;
    uint32_t sendBuffSize;
    char *playBuff;
    uint32_t playBuffUsed;
    uint32_t playBuffSize;
    ZQ_RS status;    /* first failure inside the MIME parser's callbacks */
    /* The grant that the rewritten part references of a served HTML part
     * carry ("" for none). */
    char grant[ZQ_ENGINE_FILE_GRANT];
} ZQ_Engine_File;

/* Registers a file store under prefix (at most ZQ_ENGINE_FILE_PREFIX_MAX
 * characters, else ZQ_RSInvalidParameter; NULL is refused likewise) and
 * its command handler. handle may be NULL. */
ZQ_API ZQ_RS ZQ_Engine_FileHandlerAdd(const char *prefix, ZQ_Engine_FileFindFunc find,
                                      ZQ_Engine_FilePartFindFunc partFind, ZQ_Engine_FilePartAddFunc partAdd,
                                      ZQ_Engine_FileReadFunc read, ZQ_Engine_FileSeekFunc seek,
                                      ZQ_Engine_FileWriteFunc write, ZQ_Engine_FileQueryFunc query,
                                      ZQ_Engine_FileReleaseFunc release, ZQ_Res_Handle *handle);
/* Abandons every file still open through the registration, removes its
 * command handler and the registration. */
ZQ_API ZQ_RS ZQ_Engine_FileHandlerRemove(ZQ_Res_Handle handle);

/* Routes by file key to a store's find and wraps the store's handle in a
 * new engine file handle. ZQ_RSNotFound when no registration fits. */
ZQ_API ZQ_RS ZQ_Engine_FileFind(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *userKey, const char *fileKey,
                                uint32_t flags, const ZQ_WCHAR **userName, const char **fileName,
                                ZQ_Engine_TableFileEntry **fileInfo, ZQ_Res_Handle *fileHandle);
ZQ_API ZQ_RS ZQ_Engine_FilePartFind(ZQ_Res_Handle fileHandle, const char *partKey, uint32_t flags,
                                    const char **selectedKey, ZQ_Engine_TableFilePartEntry **partInfo);
ZQ_API ZQ_RS ZQ_Engine_FilePartAdd(ZQ_Res_Handle fileHandle, const char *partKey,
                                   const ZQ_Engine_TableFilePartEntry *partInfo);
ZQ_API ZQ_RS ZQ_Engine_FileRead(ZQ_Res_Handle fileHandle, uint32_t size, void *buffer, uint32_t *bytesRead);
ZQ_API ZQ_RS ZQ_Engine_FileSeek(ZQ_Res_Handle fileHandle, uint32_t offset, int origin);
ZQ_API ZQ_RS ZQ_Engine_FileWrite(ZQ_Res_Handle fileHandle, uint32_t size, const void *bytes);
ZQ_API ZQ_RS ZQ_Engine_FileQuery(ZQ_Res_Handle fileHandle, const ZQ_WCHAR **userName, const char **fileName,
                                 ZQ_Engine_TableFileEntry **fileInfo);
/* Calls the store's release and always ends the engine handle; the store's
 * status is returned (a commit that did not store the file fails). */
ZQ_API ZQ_RS ZQ_Engine_FileRelease(ZQ_Res_Handle fileHandle, uint16_t commit);

/* Chooses what of a stored file to show for the accept list (an Accept
 * header value), an optional Content-ID (idKey) and an optional part label
 * (partKey). A file without parts: *selectedKey NULL, the file's MIME type
 * and charset. A stored message ("message/rfc822"): the label, MIME type and
 * charset of the part chosen by descending through enclosed messages,
 * mixed and related multiparts (their first part) and alternatives (the
 * best-accepted part, HTML preferred). A missing MIME type counts as
 * "text/plain". ZQ_RSDataNotDisplayable when nothing fits the accept list,
 * ZQ_RSWrongState for a file with parts that is not a message. The out texts
 * stay valid while the file is held and no other part is looked up; each
 * out pointer may be NULL. */
ZQ_API ZQ_RS ZQ_Engine_FileMatch(ZQ_Res_Handle fileHandle, const char *accept, const char *idKey,
                                 const char *partKey, const char **selectedKey, const char **mimeType,
                                 const char **charSet);

/* ---- Serving over HTTP ---- */

/* The command handler of every registration (tag: the registration). A
 * file without parts is streamed whole; a stored message is served one
 * part at a time, chosen by the query parameter "part" (a label) or "id"
 * (a Content-ID) and the Accept header, decoded and, for text, marked up
 * in the mode given (text/plain) or forced by the part's type (0 for
 * non-text, 4 for other text). Answers the store's status when the
 * signed-on user has no such file, ZQ_RSNotAuthenticated without a
 * signed-on user, ZQ_RSNotFound for an empty part. */
ZQ_API ZQ_RS ZQ_Engine_FileCommandHandler(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *remote,
                                          ZQ_HTTP_Request *req, ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp,
                                          ZQ_HTTP_Headers *respHdrs, ZQ_Res_Handle sessionHandle, int encoding);
/* Write completions of a whole-file response and of one block of a part
 * response; tag: the engine file handle, packed by the handler. */
ZQ_API void ZQ_Engine_FileHTTPComplete(void *tag, ZQ_RS status);
ZQ_API void ZQ_Engine_FileCommandSendComplete(void *tag, ZQ_RS status);
/* MIME parser callbacks of a part response; tag: the ZQ_Engine_File. */
ZQ_API void ZQ_Engine_FilePartStart(void *tag, const char *label);
ZQ_API void ZQ_Engine_FilePartEnd(void *tag, const char *label);
ZQ_API void ZQ_Engine_FileBody(void *tag, uint32_t length, const char *bytes);

/* Marks up the text in playBuff into sendBuff. Without last, a link that
 * ends near the end of the text is kept back (it may still grow). */
ZQ_API ZQ_RS ZQ_Engine_FileEmit(ZQ_Engine_File *file, ZQ_BOOL last);
/* Append to sendBuff: text as it is; text escaped for the mode; a link
 * (prefix, target, middle, text, close) for modes 1 to 3, else
 * ZQ_RSWrongState. ZQ_RSOutOfMemory when the buffer cannot grow. */
ZQ_API ZQ_RS ZQ_Engine_FileEncodeNone(ZQ_Engine_File *file, uint32_t length, const char *text);
ZQ_API ZQ_RS ZQ_Engine_FileEncodeText(ZQ_Engine_File *file, uint32_t length, const char *text);
ZQ_API ZQ_RS ZQ_Engine_FileEncodeUrl(ZQ_Engine_File *file, const char *prefix, const char *middle,
                                     const char *close, uint32_t length, const char *text);

ZQ_END_C

#endif
