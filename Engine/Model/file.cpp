/* Stored files: file store registrations, routing by key prefix, engine
 * file handles, forwarding to the stores, and part selection. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "engine_internal.h"
#include "store_facade.h"
#include "zq_command.h"
#include "zq_file.h"
#include "zq_http.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"
#include "file_internal.h"

namespace {

// Gives callers one handle type for files kept by different stores. A store registers a key prefix
// and a table of functions; a find is routed by the key to such a registration, and the store's
// handle is wrapped in an engine handle linked to it. Reads, writes and the other operations go
// through that handle to the store's function, until a release ends both handles. Removing a
// registration first ends the files still linked to it. The match call walks the parts of a stored
// message down to one that the caller's accept list takes.
const char kTrace[] = "Engine:File";
// Also read by the shared store object below, through the function it is given, so a single flag
// governs both the direct checks here and the forwarded calls.
bool fileInitialized = false;

using Handler = ZQ_Engine_FileHandler;
using File = ZQ_Engine_File;

// Tells the shared store template where things lie: which list of a registration holds its files,
// which function table a file uses and which handle the store knows it by.
struct FileStore {
    using Handler = ZQ_Engine_FileHandler;
    using Object = ZQ_Engine_File;
    using Functions = ZQ_Engine_FileFunctions;
    static constexpr ZQ_ListTag Handler::*objects = &Handler::files;
    static const Functions &functions(const Object &file) { return *file.functions; }
    static ZQ_Res_Handle storeHandle(const Object &file) { return file.fileHandle; }
};
/* The file store registrations and the engine file handles. */
const ZqEngineRoutedStore<FileStore> files{kTrace, ZQ_RES_TYPE_FILE_HANDLER, ZQ_RES_TYPE_FILE, ZQ_RSNoSuchOperation,
                                          [] { return fileInitialized; }};

// The list links files by a member inside the record; this steps back from that member to the
// record holding it. It must not be given the list head, which is no File.
File *fileOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, File, list);
}

ZQ_RS failed(const char *operation, ZQ_RS rs)
{
    return files.fail(operation, rs);
}

/* Unlinks and frees an engine file handle. */
void fileDestroy(File *f)
{
    // Resources for serving go while the record is still whole. The handle is copied because the
    // record it lies in is freed by the destroy call, which takes the handle by address.
    _ZQ_Engine_FileServeFree(f);
    ZQ_List_Delete(&f->list);
    ZQ_Res_Handle h = f->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_FILE, &h);
}

/* Calls the store's release; its status, traced when it fails. */
ZQ_RS storeRelease(File *f, uint16_t commit)
{
    // A store without a release function has nothing to give back, so this counts as success.
    ZQ_RS rs = f->functions->release != nullptr ? f->functions->release(f->fileHandle, commit) : ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(kTrace, "FileRelease: module returned '%s'", ZQ_RS_ToString(rs));
    return rs;
}

bool isMissing(const char *text)
{
    return text == nullptr || *text == '\0';
}

/* A missing MIME type counts as "text/plain". */
const char *typeOf(const char *mimeType)
{
    return isMissing(mimeType) ? "text/plain" : mimeType;
}

/* The quality with which the accept list takes the type; 0 when it does
 * not. */
float acceptQuality(const char *accept, const char *mimeType)
{
    // A match with quality 0 and no match give the same result. The callers test for "not above 0"
    // and so treat both as refused.
    float q = 0;
    if (!ZQ_HTTP_MimeTypesMatch(accept, typeOf(mimeType), &q))
        return 0;
    return q;
}

// The callers' prefixes end in a slash, so a type must have exactly that main type:
// "message/rfc822" starts with "message/", "messages/x" does not.
bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

ZQ_RS _ZQ_Engine_FileLibStart(void)
{
    if (fileInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "FileLibStart");
    // The markup part is started first and is stopped again when the resource types cannot be
    // made, so a failed start leaves nothing running.
    ZQ_RS rs = _ZQ_Engine_FileMarkupStart();
    if (rs == ZQ_RSNoError) {
        rs = zqEngineResTypesCreate({
            {ZQ_RES_TYPE_FILE, "File", sizeof(File)},
            {ZQ_RES_TYPE_FILE_HANDLER, "File Handler", sizeof(Handler)},
        });
        if (rs != ZQ_RSNoError)
            _ZQ_Engine_FileMarkupStop();
    }
    if (rs != ZQ_RSNoError)
        return failed("FileLibStart", rs);
    fileInitialized = true;
    ZQ_TRACE_INFO(kTrace, "FileLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_FileLibStop(void)
{
    if (!fileInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "FileLibStop");
    // The types go first, because this step can fail. In that case the markup part, the grants and
    // the flag are left untouched and the library stays in use.
    const ZQ_RS rs = zqEngineResTypesDestroy({ZQ_RES_TYPE_FILE_HANDLER, ZQ_RES_TYPE_FILE});
    if (rs != ZQ_RSNoError)
        return failed("FileLibStop", rs);
    _ZQ_Engine_FileMarkupStop();
    _ZQ_Engine_FileGrantsClear();
    fileInitialized = false;
    ZQ_TRACE_INFO(kTrace, "FileLibStop: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_FileHandlerAdd(const char *prefix, ZQ_Engine_FileFindFunc find, ZQ_Engine_FilePartFindFunc partFind,
                               ZQ_Engine_FilePartAddFunc partAdd, ZQ_Engine_FileReadFunc read,
                               ZQ_Engine_FileSeekFunc seek, ZQ_Engine_FileWriteFunc write,
                               ZQ_Engine_FileQueryFunc query, ZQ_Engine_FileReleaseFunc release,
                               ZQ_Res_Handle *handle)
{
    Handler *hd = nullptr;
    // The prefix test is evaluated before it is passed on, so a null or overlong prefix is turned
    // down by the store object and does not reach the formatting below.
    ZQ_RS rs = files.add("FileHandler", prefix != nullptr && strlen(prefix) <= ZQ_ENGINE_FILE_PREFIX_MAX,
                         ZQ_Engine_FileFunctions{find, partFind, partAdd, read, seek, write, query, release}, &hd);
    if (rs != ZQ_RSNoError)
        return rs;
    snprintf(hd->prefix, sizeof hd->prefix, "%s", prefix);
    snprintf(hd->cmdHandlerName, sizeof hd->cmdHandlerName, "%s(%s)", "personal", prefix);
    // The path must end in exactly one slash. A prefix "docs" gives "/personal/docs" and gets one
    // appended; "docs/" gives "/personal/docs/" and stays as it is.
    int n = snprintf(hd->cmdHandlerPrefix, sizeof hd->cmdHandlerPrefix, "/%s/%s", "personal", prefix);
    if (n > 0 && hd->cmdHandlerPrefix[n - 1] != '/')
        snprintf(hd->cmdHandlerPrefix + n, sizeof hd->cmdHandlerPrefix - static_cast<size_t>(n), "/");
    /* Without its command handler a registration could not serve its files:
     * it is not kept. */
    rs = ZQ_Engine_CommandHandlerAdd(hd->cmdHandlerName, "*/*", hd->cmdHandlerPrefix, ZQ_Engine_FileCommandHandler, hd,
                                     &hd->cmdHandler);
    if (rs != ZQ_RSNoError) {
        files.remove(hd);
        return failed("FileHandler", rs);
    }
    if (handle != nullptr)
        *handle = hd->handle;
    ZQ_TRACE_INFO(kTrace, "FileHandler: success");
    return ZQ_RSNoError;
}

// Ends the registration with everything that hangs on it. Afterwards the engine handles of its
// files are invalid, even if callers still hold them.
ZQ_RS ZQ_Engine_FileHandlerRemove(ZQ_Res_Handle handle)
{
    ZQ_TRACE_INFO(kTrace, "FileHandlerRemove");
    Handler *hd = nullptr;
    ZQ_RS rs = files.registration("FileHandlerRemove", handle, &hd);
    if (rs != ZQ_RSNoError)
        return rs;
    // Takes the head of the list until none is left. This ends because fileDestroy unlinks the
    // file; a saved next link is not needed.
    while (!ZQ_List_Empty(&hd->files)) {
        File *f = fileOf(hd->files.fwd);
        /* A response still being served ends first: its transport must not
         * keep writing from the buffers freed below. */
        if (!ZQ_Res_HandleIsNull(f->httpHandle))
            ZQ_Engine_CommandResponseFinish(f->httpHandle);
        // The files are abandoned, not committed, and a store's failure to release does not stop
        // the removal.
        storeRelease(f, ZQ_ENGINE_RELEASE_ABANDON);
        fileDestroy(f);
    }
    // The command handler was given the registration as its argument, so it has to go before the
    // registration is freed.
    ZQ_Engine_CommandHandlerRemove(hd->cmdHandler);
    files.remove(hd);
    ZQ_TRACE_INFO(kTrace, "FileHandlerRemove: success");
    return ZQ_RSNoError;
}

/* Wraps a store's handle in a new engine file handle of the registration;
 * when none can be made, the store's file is not left held. */
ZQ_RS _ZQ_Engine_FileWrap(ZQ_Engine_FileHandler *hd, ZQ_Res_Handle storeHandle, ZQ_Engine_File **file)
{
    File *f = nullptr;
    // On both outcomes the store's handle changes hands: it belongs to the new file, or it has
    // been abandoned on return. A caller must not release it again after a failure.
    ZQ_RS rs = files.wrap(hd, &f);
    if (rs != ZQ_RSNoError) {
        if (hd->functions.release != nullptr)
            hd->functions.release(storeHandle, ZQ_ENGINE_RELEASE_ABANDON);
        return rs;
    }
    // Points into the registration instead of copying the table. This holds because a
    // registration's files are destroyed before it is.
    f->functions = &hd->functions;
    f->fileHandle = storeHandle;
    ZQ_List_Init(&f->notifyList);
    *file = f;
    return ZQ_RSNoError;
}

/* Ends an engine file handle after releasing the store's file. */
ZQ_RS _ZQ_Engine_FileEnd(ZQ_Engine_File *f, uint16_t commit)
{
    // The store's file is released while the record still has its handle and functions. The engine
    // handle ends even if that fails, so the status is the caller's one sign of a lost commit.
    ZQ_RS rs = storeRelease(f, commit);
    fileDestroy(f);
    return rs;
}

// The file handle is the one output tested here; the others are passed to the store as they came.
ZQ_RS ZQ_Engine_FileFind(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *userKey, const char *fileKey,
                         uint32_t flags, const ZQ_WCHAR **userName, const char **fileName,
                         ZQ_Engine_TableFileEntry **fileInfo, ZQ_Res_Handle *fileHandle)
{
    if (!fileInitialized)
        return failed("FileFind", ZQ_RSNotInitialized);
    if (fileHandle == nullptr)
        return failed("FileFind", ZQ_RSInvalidParameter);
    // Registrations without a find function are not considered, so the pointer can be called below
    // without a further test. A key that fits no registration is reported as not found.
    Handler *hd = files.route(fileKey, [](const Handler &h) { return h.functions.find != nullptr; });
    if (hd == nullptr)
        return failed("FileFind", ZQ_RSNotFound);
    ZQ_Res_Handle storeHandle = {0, 0};
    ZQ_RS rs =
        hd->functions.find(currentUserHandle, userKey, fileKey, flags, userName, fileName, fileInfo, &storeHandle);
    if (rs != ZQ_RSNoError)
        return failed("FileFind", rs);
    File *f = nullptr;
    // No release is needed on failure, as the wrapping has already given the store's file back.
    rs = _ZQ_Engine_FileWrap(hd, storeHandle, &f);
    if (rs != ZQ_RSNoError)
        return failed("FileFind", rs);
    *fileHandle = f->handle;
    return ZQ_RSNoError;
}

// This and the following forwarding calls name their entry of the store's function table by member
// pointer; the shared object finds the file, checks it and passes on the remaining arguments
// unchanged.
ZQ_RS ZQ_Engine_FilePartFind(ZQ_Res_Handle fileHandle, const char *partKey, uint32_t flags, const char **selectedKey,
                             ZQ_Engine_TableFilePartEntry **partInfo)
{
    return files.call("FilePartFind", fileHandle, &ZQ_Engine_FileFunctions::partFind, partKey, flags, selectedKey,
                      partInfo);
}

ZQ_RS ZQ_Engine_FilePartAdd(ZQ_Res_Handle fileHandle, const char *partKey, const ZQ_Engine_TableFilePartEntry *partInfo)
{
    return files.call("FilePartAdd", fileHandle, &ZQ_Engine_FileFunctions::partAdd, partKey, partInfo);
}

ZQ_RS ZQ_Engine_FileRead(ZQ_Res_Handle fileHandle, uint32_t size, void *buffer, uint32_t *bytesRead)
{
    return files.call("FileRead", fileHandle, &ZQ_Engine_FileFunctions::read, size, buffer, bytesRead);
}

ZQ_RS ZQ_Engine_FileSeek(ZQ_Res_Handle fileHandle, uint32_t offset, int origin)
{
    return files.call("FileSeek", fileHandle, &ZQ_Engine_FileFunctions::seek, offset, origin);
}

ZQ_RS ZQ_Engine_FileWrite(ZQ_Res_Handle fileHandle, uint32_t size, const void *bytes)
{
    return files.call("FileWrite", fileHandle, &ZQ_Engine_FileFunctions::write, size, bytes);
}

ZQ_RS ZQ_Engine_FileQuery(ZQ_Res_Handle fileHandle, const ZQ_WCHAR **userName, const char **fileName,
                          ZQ_Engine_TableFileEntry **fileInfo)
{
    return files.call("FileQuery", fileHandle, &ZQ_Engine_FileFunctions::query, userName, fileName, fileInfo);
}

// The engine handle is spent after this call even when an error comes from the store. An error
// from the lookup means that no file was touched.
ZQ_RS ZQ_Engine_FileRelease(ZQ_Res_Handle fileHandle, uint16_t commit)
{
    File *f = nullptr;
    ZQ_RS rs = files.lookup("FileRelease", fileHandle, &f);
    if (rs != ZQ_RSNoError)
        return rs;
    /* A commit that did not store the file is the caller's to know. */
    return _ZQ_Engine_FileEnd(f, commit);
}

/* ---- Part selection ---- */

namespace {

/* The current part of the descent. */
struct Part {
    // Both pointers are the store's. The code below copies a key or builds the next one in its own
    // buffer before it asks the store again.
    const char *key;
    ZQ_Engine_TableFilePartEntry *entry;
};

// Looks up one part by its full label. The target is written on success alone, so a failed lookup
// leaves the caller's current part as it was.
ZQ_RS partExact(File *f, const char *key, Part *p)
{
    if (f->functions->partFind == nullptr)
        return ZQ_RSNoSuchOperation;
    const char *selected = nullptr;
    ZQ_Engine_TableFilePartEntry *entry = nullptr;
    ZQ_RS rs = f->functions->partFind(f->fileHandle, key, ZQ_ENGINE_FIND_EXACT, &selected, &entry);
    // A store that reports success without a key or an entry is treated as faulty here, which lets
    // the callers use both without tests.
    if (rs == ZQ_RSNoError && (selected == nullptr || entry == nullptr))
        rs = ZQ_RSInternalInconsistency;
    if (rs == ZQ_RSNoError)
        *p = {selected, entry};
    return rs;
}

/* The key of child n of key; ZQ_RSBufferOverflow when it would not fit a
 * part label. */
ZQ_RS childKey(const char *key, int n, char (&out)[ZQ_ENGINE_FILE_PART])
{
    // Child 3 of "1.2" is "1.2.3". snprintf returns the length it would have needed, so a length
    // equal to the buffer size is already too long: the terminator has no room.
    int len = snprintf(out, sizeof out, "%s.%d", key, n);
    return len < 0 || static_cast<size_t>(len) >= sizeof out ? ZQ_RSBufferOverflow : ZQ_RSNoError;
}

// Picks the child of a multipart/alternative part that suits the accept list best and makes it the
// current part. On equal quality the earlier child stays, because a later one has to be strictly
// better.
ZQ_RS chooseAlternative(File *f, const char *accept, Part *current)
{
    char parent[ZQ_ENGINE_FILE_PART];
    snprintf(parent, sizeof parent, "%s", current->key);
    char best[ZQ_ENGINE_FILE_PART] = "";
    float bestQuality = 0;
    // Children are numbered from 1 without gaps, so the first failing lookup marks the end of the
    // list. If already child 1 fails, there is nothing to choose from and that status is returned.
    for (int n = 1;; n++) {
        char key[ZQ_ENGINE_FILE_PART];
        ZQ_RS rs = childKey(parent, n, key);
        Part child;
        if (rs == ZQ_RSNoError)
            rs = partExact(f, key, &child);
        if (rs != ZQ_RSNoError) {
            if (n == 1)
                return rs;
            break;
        }
        const char *type = typeOf(child.entry->mimeType);
        float q = 1.0f;
        // Containers are not tested against the accept list, as the caller goes on into them and
        // tests what it finds there. They enter the choice with quality 1.
        if (!startsWith(type, "message/") && !startsWith(type, "multipart/")) {
            q = acceptQuality(accept, type);
            if (q <= 0)
                continue;
            // Favours HTML slightly. With plain text and HTML both at 1.0, HTML gets 1.1 and wins;
            // with HTML at 0.9 it gets 0.99 and loses to plain text at 1.0.
            if (strcmp(type, "text/html") == 0)
                q *= 1.1f;
        }
        if (q > bestQuality) {
            bestQuality = q;
            snprintf(best, sizeof best, "%s", key);
        }
    }
    if (best[0] == '\0')
        return ZQ_RSDataNotDisplayable;
    // Looked up again, since later children were asked for after the best one and its entry was
    // not kept.
    return partExact(f, best, current);
}

}  // namespace

// Selects what to show of a file and reports its label, type and character set; the three outputs
// may be null. The file is not read or moved. The start is found first, then containers are opened
// down to a displayable part.
ZQ_RS ZQ_Engine_FileMatch(ZQ_Res_Handle fileHandle, const char *accept, const char *idKey, const char *partKey,
                          const char **selectedKey, const char **mimeType, const char **charSet)
{
    File *f = nullptr;
    ZQ_RS rs = files.lookup("FileMatch", fileHandle, &f);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_TableFileEntry *info = nullptr;
    rs = f->functions->query != nullptr ? f->functions->query(f->fileHandle, nullptr, nullptr, &info)
                                        : ZQ_RSNoSuchOperation;
    if (rs == ZQ_RSNoError && info == nullptr)
        rs = ZQ_RSInternalInconsistency;
    if (rs != ZQ_RSNoError)
        return failed("FileMatch", rs);
    // A file without parts is judged as a whole by its own type, and a null label tells the caller
    // that no part was selected.
    if (!info->hasParts) {
        if (acceptQuality(accept, info->mimeType) <= 0)
            return failed("FileMatch", ZQ_RSDataNotDisplayable);
        if (selectedKey != nullptr)
            *selectedKey = nullptr;
        if (mimeType != nullptr)
            *mimeType = typeOf(info->mimeType);
        if (charSet != nullptr)
            *charSet = info->charSet;
        ZQ_TRACE_INFO(kTrace, "FileMatch: success (no part selection)");
        return ZQ_RSNoError;
    }
    // Parts are understood just for stored mail messages; a file of another type that claims to
    // have parts is refused.
    if (strcmp(info->mimeType, "message/rfc822") != 0)
        return failed("FileMatch", ZQ_RSWrongState);
    if (f->functions->partFind == nullptr)
        return failed("FileMatch", ZQ_RSNoSuchOperation);

    /* The starting part: by Content-ID, else by label, else the first. */
    char start[ZQ_ENGINE_FILE_PART] = "";
    if (partKey != nullptr)
        snprintf(start, sizeof start, "%s", partKey);
    // A Content-ID takes precedence over the label. The walk overwrites the start with each part
    // it passes, so the label given by the caller survives just when the walk finds no part at
    // all.
    if (!isMissing(idKey)) {
        const char *key = nullptr;
        ZQ_Engine_TableFilePartEntry *entry = nullptr;
        uint32_t mode = ZQ_ENGINE_FIND_FIRST;
        char walk[ZQ_ENGINE_FILE_PART] = "";
        while (f->functions->partFind(f->fileHandle, mode == ZQ_ENGINE_FIND_FIRST ? nullptr : walk, mode, &key,
                                      &entry) == ZQ_RSNoError &&
               key != nullptr && entry != nullptr) {
            // The key is copied because it is the store's memory and is handed back to the store
            // as the position for the next step.
            snprintf(walk, sizeof walk, "%s", key);
            /* Without a match the walk ends on the last part. */
            snprintf(start, sizeof start, "%s", key);
            if (strcmp(entry->id, idKey) == 0)
                break;
            mode = ZQ_ENGINE_FIND_NEXT;
        }
    }
    Part current = {nullptr, nullptr};
    // Preset so that an empty start takes the same path as a label that is not found: both fall
    // back to the file's first part.
    rs = ZQ_RSNotFound;
    if (start[0] != '\0')
        rs = partExact(f, start, &current);
    if (rs != ZQ_RSNoError) {
        const char *key = nullptr;
        ZQ_Engine_TableFilePartEntry *entry = nullptr;
        rs = f->functions->partFind(f->fileHandle, nullptr, ZQ_ENGINE_FIND_FIRST, &key, &entry);
        if (rs == ZQ_RSNoError && (key == nullptr || entry == nullptr))
            rs = ZQ_RSInternalInconsistency;
        if (rs != ZQ_RSNoError)
            return failed("FileMatch", rs);
        current = {key, entry};
    }

    // Opens containers until a plain part is reached: a message continues at child 0, mixed and
    // related ones at child 1, an alternative at its best child. For example, "1" (mixed) leads to
    // "1.1" (alternative), and with "1.1.2" as accepted HTML the result is "1.1.2". The labels
    // asked for grow with each step, so childKey's length limit ends an overlong descent.
    for (;;) {
        const char *type = typeOf(current.entry->mimeType);
        int child = -1;
        if (strcmp(type, "message/rfc822") == 0)
            child = 0;
        else if (strcmp(type, "multipart/mixed") == 0 || strcmp(type, "multipart/related") == 0)
            child = 1;
        if (child >= 0) {
            char key[ZQ_ENGINE_FILE_PART];
            rs = childKey(current.key, child, key);
            if (rs == ZQ_RSNoError)
                rs = partExact(f, key, &current);
        } else if (strcmp(type, "multipart/alternative") == 0) {
            rs = chooseAlternative(f, accept, &current);
        } else {
            // Other multipart types also end here; they are not opened and have to be accepted as
            // they are.
            break;
        }
        if (rs != ZQ_RSNoError)
            return failed("FileMatch", rs);
    }
    // Needed even after an alternative was chosen: a start given by label or a first child of a
    // mixed part has not been compared with the accept list yet.
    if (acceptQuality(accept, current.entry->mimeType) <= 0)
        return failed("FileMatch", ZQ_RSDataNotDisplayable);
    if (selectedKey != nullptr)
        *selectedKey = current.key;
    if (mimeType != nullptr)
        *mimeType = typeOf(current.entry->mimeType);
    if (charSet != nullptr)
        *charSet = current.entry->charSet;
    ZQ_TRACE_INFO(kTrace, "FileMatch: success (part %s)", current.key);
    return ZQ_RSNoError;
}
