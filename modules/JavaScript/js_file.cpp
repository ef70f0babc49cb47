/* The classes "File" and "FilePart" over the file store. A File object
 * holds a stored file between a finder and done(); it reads and writes the
 * file's bytes, picks the part that suits an accept list and walks the
 * parts of a stored message with FilePart objects, which live no longer
 * than their file stays held. A signed-on user reaches only their own
 * files unless they are an administrator. */
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "js_form_url.h"
#include "js_http.h"
#include "js_native.h"
#include "js_store_class.h"
#include "zq_file.h"
#include "zq_iconv.h"
#include "zq_mime.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"

namespace {

// Each limit is one less than its array in the records below. The copies stop at the limit, so
// they never write the last element: a file name fills at most file[0] to file[126] of 128.
constexpr size_t kUserMax = 63, kFileMax = 127, kLabelMax = 63;
constexpr uint32_t kReadMax = 1024;

// head has to stay the first member, because fileObject casts the wrapper pointer it gets to this
// type. The record owns fileHandle and the parts list, and fileRelease gives up both.
struct ZQ_JS_File {
    ZQ_JS_Wrapper head;
    ZQ_WCHAR user[64];
    char file[128];
    ZQ_Res_Handle fileHandle;
    // Points at the entry that the find handed out, not at a copy. The property setters write
    // through it and the getters read through it, so a value that is set shows at once.
    ZQ_Engine_TableFileEntry *info;
    char readBuff[kReadMax];
    uint32_t readBytes;
    // Links the head.link of each FilePart record made from this file, so that releasing the file
    // can reach them all.
    ZQ_ListTag parts;
};

struct ZQ_JS_FilePart {
    ZQ_JS_Wrapper head; /* on the file's parts */
    char label[64];
    // The handle of the File wrapper, not the store's fileHandle. It is looked up again on each
    // use, so a part whose file is gone finds null and not a stale pointer.
    ZQ_Res_Handle file;
    // A copy of the entry, so the part's properties do not depend on the pointer that the lookup
    // returned.
    ZQ_Engine_TableFilePartEntry entry;
};

ZQ_JS_STORE_CLASS(FileClass, ZQ_JS_File, ZQ_JS_KIND_FILE, fileRelease, kFileClass);
ZQ_JS_STORE_CLASS(PartClass, ZQ_JS_FilePart, ZQ_JS_KIND_FILE_PART, partDestroy, kPartClass);

const JSClass kFileClass = FileClass::jsClass("File");
/* Slot 2: the File object the part belongs to. */
const JSClass kPartClass = PartClass::jsClass("FilePart", 3);

/* A part holds no store record: its release frees the wrapper. */
ZQ_RS partDestroy(ZQ_JS_FilePart *part, uint16_t = ZQ_ENGINE_RELEASE_ABANDON)
{
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_FILE_PART, &part->head);
    return ZQ_RSNoError;
}

// Takes the first part afresh on each turn, so the loop relies on partDestroy unlinking the record
// it frees. Saving a next pointer is not needed.
void partsDestroy(ZQ_JS_File *file)
{
    while (!ZQ_List_Empty(&file->parts))
        partDestroy(ZQ_LIST_RECORD(file->parts.fwd, ZQ_JS_FilePart, head.link));
}

/* Releases the file with the code and frees the wrapper and its parts. */
ZQ_RS fileRelease(ZQ_JS_File *file, uint16_t code)
{
    // The parts go first, while the list head inside the file record still exists. The wrapper
    // goes last, since fileHandle is read from it. It is freed even when the store's release
    // fails; the caller learns of that only from the returned status.
    partsDestroy(file);
    ZQ_RS rs = ZQ_Engine_FileRelease(file->fileHandle, code);
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_FILE, &file->head);
    return rs;
}


// Each byte becomes one character of the same value, with no charset applied: byte 0xE9 gives
// U+00E9. The length is counted, so zero bytes within the text are kept. False means that the
// string could not be allocated.
bool setBytes(JSContext *cx, const char *text, size_t n, JS::MutableHandleValue out)
{
    JSString *s = JS_NewStringCopyN(cx, text, n);
    if (!s)
        return false;
    out.setString(s);
    return true;
}

/* Whether the session's user may name another user's files: an
 * administrator, or the user naming themselves. */
bool mayReach(const ZQ_JS_StoreSession &session, const std::u16string &user)
{
    // An empty name stands for no name given, so it passes without asking for the session's own
    // name.
    if (user.empty() || session.isAdmin)
        return true;
    const ZQ_WCHAR *self = nullptr;
    // When the session's name cannot be had, the answer is no. The comparison below is exact, so a
    // name that differs only in case is refused too.
    if (ZQ_Engine_SessionInfo(session.inv->sessHandle, nullptr, nullptr, nullptr, nullptr, &self, nullptr,
                              nullptr) != ZQ_RSNoError ||
        self == nullptr)
        return false;
    return user == std::u16string(self);
}

/* File.find and the others; Source (File.source): one of the HTTP call's
 * uploads only, taken to be read and never kept (see
 * ZQ_JS_HTTPUploadSource). */
template <uint32_t Mode, bool Source = false>
bool fileObject(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    std::string key;
    std::u16string user;
    // The mode decides where the search key comes from. next and prev start from this object's own
    // file name, create, find, source and scan read it from the arguments, and first and last
    // leave it empty, which reaches the store as null.
    if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        ZQ_JS_File *self = FileClass::ofThis(args);
        if (self == nullptr)
            return true;
        key = self->file;
    } else if (Mode == ZQ_ENGINE_FIND_EXACT || Mode == ZQ_ENGINE_FIND_SCAN || Mode == ZQ_ENGINE_FIND_NEW) {
        if (!ZQ_JS_StoreKeyBytes(cx, args, kFileMax, &key))
            return true;
        // A null or undefined second argument means no user was named. A name over 63 units ends
        // the call with undefined and is not cut, since a shortened name could be that of a
        // different user.
        if (args.length() > 1 && !args[1].isNullOrUndefined() &&
            (!ZQ_JS_Units(cx, args[1], &user) || user.size() > kUserMax))
            return true;
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("FileObject", &session) != ZQ_RSNoError)
        return false;
    // These checks come before the find, so a refused call never opens the file. A refusal gives
    // null, the same answer as a file that is not there, while bad arguments give undefined.
    if (!session.signedOn || !mayReach(session, user) || (Source && !ZQ_JS_HTTPUploadSource(key.c_str()))) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *userName = nullptr;
    const char *fileName = nullptr;
    ZQ_Engine_TableFileEntry *info = nullptr;
    ZQ_Res_Handle handle{0, 0};
    // Cleared so that the value passed to ZQ_JS_HTTPUploadUnreadable after a failed find is not
    // left over from some earlier call.
    errno = 0;
    ZQ_RS rs = ZQ_Engine_FileFind(session.user, user.empty() ? nullptr : user.c_str(),
                                  key.empty() ? nullptr : key.c_str(), Mode, &userName, &fileName, &info, &handle);
    // Both are ordinary outcomes for a script and give null: no file matches, or the name asked
    // for is already taken. Any other failure goes on to ZQ_JS_Fail.
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError) {
        /* The request's own upload, there but not opened (no descriptor
         * for it, say): the request is told to come again. */
        if (Source)
            ZQ_JS_HTTPUploadUnreadable(errno);
        return ZQ_JS_Fail("FileObject", rs);
    }
    /* An upload of the request that the script takes up is its own to
     * keep or delete: on the disk for good before the script goes on (one
     * it read as a source stays scratch). */
    if (!Source && fileName != nullptr && (rs = ZQ_JS_HTTPUploadKept(fileName)) != ZQ_RSNoError) {
        // The find has left the file held and no wrapper owns the handle yet, so this exit has to
        // release it itself. The same goes for the exit after a failed ZQ_JS_WrapperCreate.
        ZQ_Engine_FileRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return ZQ_JS_Fail("FileObject", rs);
    }
    ZQ_JS_Wrapper *w = nullptr;
    rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_FILE, session.inv, ZQ_JS_REFS_FILE, &w);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_FileRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return ZQ_JS_Fail("FileObject", rs);
    }
    auto *file = reinterpret_cast<ZQ_JS_File *>(w);
    // The list head must be set up before the record can be released, as partsDestroy walks it
    // even when the file never had a part.
    ZQ_List_Init(&file->parts);
    for (size_t i = 0; userName && i < kUserMax && userName[i]; i++)
        file->user[i] = userName[i];
    if (fileName)
        strncpy(file->file, fileName, kFileMax);
    // From here the wrapper carries the handle, and fileRelease is what gives it back to the
    // store.
    file->fileHandle = handle;
    file->info = info;
    JS::RootedObject obj(cx, ZQ_JS_WrapperObject(cx, &kFileClass, w));
    if (!obj)
        return ZQ_JS_Fail("FileObject", ZQ_RSJavascriptCallFailed);
    args.rval().setObject(*obj);
    return true;
}

// A named array is needed because a string literal cannot be a template argument, and
// FileClass::done takes its name as one.
constexpr char kFileDone[] = "FileDone";

bool fileRead(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_File *file = FileClass::ofThis(args);
    if (file == nullptr)
        return true;
    // Only an integer from 1 to 1024 changes the size. read(100) asks for 100 bytes, while read(),
    // read(0), read(5000) and read("10") all ask for 1024.
    uint32_t n = kReadMax;
    int32_t asked = 0;
    if (args.length() > 0 && args[0].isInt32() && (asked = args[0].toInt32()) >= 1 &&
        asked <= static_cast<int32_t>(kReadMax))
        n = static_cast<uint32_t>(asked);
    file->readBytes = 0;
    // Every status but ZQ_RSNoError gives undefined, so a script cannot tell the end of the data
    // from a failed read by the result.
    if (ZQ_Engine_FileRead(file->fileHandle, n, file->readBuff, &file->readBytes) != ZQ_RSNoError)
        return true;
    return setBytes(cx, file->readBuff, file->readBytes, args.rval());
}

bool fileWrite(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(false);
    ZQ_JS_File *file = FileClass::ofThis(args);
    std::string bytes;
    // Unlike read and match, which return undefined quietly, a write on a released file or with an
    // argument that gives no bytes is reported as a failure.
    if (file == nullptr || !ZQ_JS_Bytes(cx, args.get(0), &bytes))
        return ZQ_JS_Fail("FileWrite", ZQ_RSWrongState);
    ZQ_RS rs = ZQ_Engine_FileWrite(file->fileHandle, static_cast<uint32_t>(bytes.size()), bytes.data());
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("FileWrite", rs);
    args.rval().setBoolean(true);
    return true;
}

bool fileMatch(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_File *file = FileClass::ofThis(args);
    std::string accept, label;
    if (file == nullptr || !ZQ_JS_Bytes(cx, args.get(0), &accept))
        return true;
    if (args.length() > 1 && !args[1].isNullOrUndefined() && !ZQ_JS_Bytes(cx, args[1], &label))
        return true;
    const char *type = nullptr;
    // An empty label is passed as null, the same as leaving the argument out. A match that yields
    // no type leaves undefined as the result.
    if (ZQ_Engine_FileMatch(file->fileHandle, accept.c_str(), nullptr, label.empty() ? nullptr : label.c_str(),
                            nullptr, &type, nullptr) != ZQ_RSNoError ||
        type == nullptr)
        return true;
    return setBytes(cx, type, strlen(type), args.rval());
}

/* A FilePart object for the part found from the label with the mode. */
bool partLookup(JSContext *cx, JS::HandleObject fileObj, ZQ_JS_File *file, const char *label, uint32_t mode,
                JS::MutableHandleValue out)
{
    // Undefined is the answer when no part is found and when no record can be created. Only a
    // failure to create the script object returns false.
    out.setUndefined();
    const char *found = nullptr;
    ZQ_Engine_TableFilePartEntry *entry = nullptr;
    if (ZQ_Engine_FilePartFind(file->fileHandle, label, mode, &found, &entry) != ZQ_RSNoError || entry == nullptr)
        return true;
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    if (ZQ_Res_Create(ZQ_JS_ResType(ZQ_JS_KIND_FILE_PART), &handle, &payload) != ZQ_RSNoError)
        return true;
    auto *part = static_cast<ZQ_JS_FilePart *>(payload);
    part->head.handle = handle;
    // Stores the wrapper's handle, which partText and partGet later resolve with
    // FileClass::byHandle.
    part->file = file->head.handle;
    part->entry = *entry;
    strncpy(part->label, found ? found : label, kLabelMax);
    // The record joins the file's list before its script object exists. From this point
    // partsDestroy can find it, and the failure path below can use the same partDestroy as any
    // other part.
    ZQ_List_InsertBefore(&file->parts, &part->head.link);
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("FilePart"));
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kPartClass, proto));
    if (!obj) {
        // Without an object nothing in the script could ever refer to this record, so it is freed
        // now and not left until the file is released.
        partDestroy(part);
        return false;
    }
    ZQ_JS_SlotsSetHandle(obj, 0, handle);
    // The collector follows reserved slots, so a reachable part keeps its File object reachable.
    // partNext and the file_object property both read the object back from here.
    JS_SetReservedSlot(obj, 2, JS::ObjectValue(*fileObj));
    out.setObject(*obj);
    return true;
}

// part_first ignores its arguments and searches with an empty label. part_find needs a label of at
// most 63 bytes; a longer one gives undefined, as the record could not hold it whole.
template <bool First>
bool filePart(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_File *file = FileClass::ofThis(args);
    if (file == nullptr)
        return true;
    std::string label;
    if (!First && (!ZQ_JS_Bytes(cx, args.get(0), &label) || label.size() > kLabelMax))
        return true;
    // toObject is valid here because ofThis has already found a file record behind this value.
    JS::RootedObject self(cx, &args.thisv().toObject());
    return partLookup(cx, self, file, label.c_str(), First ? ZQ_ENGINE_FIND_FIRST : ZQ_ENGINE_FIND_EXACT,
                      args.rval());
}

bool partNext(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_FilePart *part = PartClass::ofThis(args);
    if (part == nullptr)
        return true;
    JS::RootedObject fileObj(cx, &JS::GetReservedSlot(&args.thisv().toObject(), 2).toObject());
    // The File object may outlive its record: after done() the slot still holds the object but no
    // record is found, and the result is undefined.
    ZQ_JS_File *file = FileClass::of(fileObj);
    if (file == nullptr)
        return true;
    // The search starts from a copy of the label, so it does not lean on the old part's record
    // while a new one is made. Each call makes a new FilePart, and the earlier one stays usable.
    const std::string label = part->label;
    return partLookup(cx, fileObj, file, label.c_str(), ZQ_ENGINE_FIND_NEXT, args.rval());
}

/* part.text(max): the part's body, decoded from its transfer encoding and
 * its charset (Windows-1252 when it names none or one the converter does
 * not know), at most max units (kTextMax unless a smaller positive number
 * is given); a byte the charset cannot convert becomes "?". The stored
 * file is read from its start through the MIME parser (which moves the
 * read position of file.read()); undefined when it cannot be read or the
 * part has no body. */
constexpr uint32_t kTextMax = 256 * 1024;

// The state of one text extraction. The parser hands it to the callbacks as their user data, and
// partBytes reads the outcome from it. label is borrowed from the caller and must stay in place
// until the parse ends.
struct PartText {
    const char *label;
    ZQ_Mime_Parser *parser;
    std::string bytes;
    size_t max;
    // Set when the wanted part starts. Found without done means that the input ended before the
    // part's end was reported.
    bool found;
    bool done; /* the part has ended, or max bytes of it are in hand */
};

void partTextBody(void *tag, uint32_t length, const char *bytes)
{
    auto *t = static_cast<PartText *>(tag);
    // Appends only what still fits. With max 100 and 90 bytes in hand, a piece of 30 adds 10 and
    // sets done. The inner min keeps the unsigned subtraction from wrapping below zero.
    t->bytes.append(bytes, std::min<size_t>(length, t->max - std::min(t->max, t->bytes.size())));
    t->done = t->done || t->bytes.size() >= t->max;
}

// No body handler is set until the wanted label comes up, so the bytes of earlier parts are never
// collected.
void partTextStart(void *tag, const char *label)
{
    auto *t = static_cast<PartText *>(tag);
    if (label == nullptr || strcmp(label, t->label) != 0)
        return;
    t->found = true;
    ZQ_Mime_BodyHandlerSet(t->parser, partTextBody);
    // Drops the start handler, since the part is found, and waits for an end. Other parts may end
    // first, so the label is compared again. At the right end both handlers are cleared, which
    // keeps later parts in the same block out of the bytes.
    ZQ_Mime_PartHandlerSet(t->parser, nullptr, [](void *tg, const char *lb) {
        auto *pt = static_cast<PartText *>(tg);
        if (lb != nullptr && strcmp(lb, pt->label) == 0) {
            ZQ_Mime_BodyHandlerSet(pt->parser, nullptr);
            ZQ_Mime_PartHandlerSet(pt->parser, nullptr, nullptr);
            pt->done = true;
        }
    });
}

/* The part's decoded bytes (at most max); false when the file cannot be
 * read or parsed. */
bool partBytes(ZQ_Res_Handle file, const char *label, size_t max, std::string *out)
{
    PartText t{label, nullptr, std::string(), max, false, false};
    // The seek is needed because earlier reads may have moved the position, and the parser has to
    // see the message headers. If either call fails there is no parser to destroy.
    if (ZQ_Engine_FileSeek(file, 0, 0) != ZQ_RSNoError || ZQ_Mime_ParserCreate(&t.parser, nullptr, FALSE) != ZQ_RSNoError)
        return false;
    // The callbacks get the address of this local, so the parser has to be destroyed before the
    // function returns.
    ZQ_Mime_UserDataSet(t.parser, &t);
    ZQ_Mime_PartHandlerSet(t.parser, partTextStart, nullptr);
    // Incomplete means that the parser wants more input, so starting with it lets the loop run. A
    // failed read breaks out with this value still in place, which ends as false below.
    ZQ_RS rs = ZQ_RSIncomplete;
    /* A short read is not the end: only a read of 0 bytes is. The rest of
     * the file is not read once the part is in hand. */
    while (rs == ZQ_RSIncomplete && !t.done) {
        char block[4096];
        uint32_t got = 0;
        ZQ_RS read = ZQ_Engine_FileRead(file, sizeof block, block, &got);
        if (read == ZQ_RSNoMoreData)
            got = 0;
        else if (read != ZQ_RSNoError || got > sizeof block)
            break;
        // A block of 0 bytes goes in with the last flag TRUE, telling the parser that the input is
        // over. If it still reports incomplete, as a message cut short may, that counts as
        // finished; otherwise the loop would go on reading at the end.
        rs = ZQ_Mime_Parse(t.parser, got, block, got == 0 ? TRUE : FALSE, nullptr);
        if (got == 0 && rs == ZQ_RSIncomplete)
            rs = ZQ_RSNoError;
    }
    ZQ_Mime_ParserDestroy(t.parser);
    // Once the part is in hand the rest of the file is left unread, so the parser's last status is
    // usually incomplete and must not count as a failure.
    if (t.done)
        rs = ZQ_RSNoError;
    if (rs != ZQ_RSNoError || !t.found)
        return false;
    *out = std::move(t.bytes);
    return true;
}

bool partText(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_FilePart *part = PartClass::ofThis(args);
    if (part == nullptr)
        return true;
    // text(100) gives at most 100 units. A value that is no integer, is below 1 or is not below
    // kTextMax leaves the limit at 262144.
    uint32_t max = kTextMax;
    if (args.length() > 0 && args[0].isInt32() && args[0].toInt32() >= 1 &&
        static_cast<uint32_t>(args[0].toInt32()) < kTextMax)
        max = static_cast<uint32_t>(args[0].toInt32());
    const ZQ_JS_File *file = FileClass::byHandle(part->file);
    std::string bytes;
    // max counts UTF-16 units but partBytes counts bytes, and a charset may use several bytes for
    // one unit, as UTF-8 uses 3 for U+20AC. text(100) therefore fetches up to 400 bytes; the
    // largest request, 1048576, fits the 32-bit type.
    if (file == nullptr || !partBytes(file->fileHandle, part->label, max * 4, &bytes))
        return true;
    // strnlen bounds the read by the field, so a charset name that fills it without a closing zero
    // is still taken correctly.
    const std::string charset(part->entry.charSet, strnlen(part->entry.charSet, sizeof part->entry.charSet));
    zq_iconv_t cd = charset.empty() ? nullptr : zq_iconv_open("UTF-16LE", charset.c_str());
    if (cd == nullptr)
        cd = zq_iconv_open("UTF-16LE", "WINDOWS-1252");
    if (cd == nullptr)
        return ZQ_JS_Fail("FilePartText", ZQ_RSInvalidCharset);
    std::u16string text;
    // The conversion stops at max units, however many of the fetched bytes remain. The converter
    // is closed straight after, before the string allocation that may return early.
    ZQ_JS_FormConvert(cd, bytes.data(), bytes.size(), &text, max);
    zq_iconv_close(cd);
    JSString *s = JS_NewUCStringCopyN(cx, text.data(), text.size());
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

// The values only choose a switch case when the templates are instantiated. kComment has no case
// of its own in fileGet and falls to the default.
enum FileProperty { kUser, kFile, kRealName, kHasParts, kSize, kMimeType, kCharset, kBoundary, kEncoding, kComment };

template <int P>
bool fileGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_File *file = FileClass::ofThis(args);
    if (file == nullptr || file->info == nullptr)
        return true;
    const ZQ_Engine_TableFileEntry &e = *file->info;
    switch (P) {
    case kUser:
        return ZQ_JS_StoreUnits(cx, file->user, kUserMax, args.rval());
    case kFile:
        return setBytes(cx, file->file, strnlen(file->file, kFileMax), args.rval());
    case kRealName:
        return ZQ_JS_StoreText(cx, e.realName, sizeof e.realName, args.rval());
    case kHasParts:
        args.rval().setBoolean(e.hasParts != 0);
        return true;
    case kSize:
        args.rval().setNumber(e.size);
        return true;
    case kMimeType:
        return ZQ_JS_StoreText(cx, e.mimeType, sizeof e.mimeType, args.rval());
    case kCharset:
        return ZQ_JS_StoreText(cx, e.charSet, sizeof e.charSet, args.rval());
    case kBoundary:
        return ZQ_JS_StoreText(cx, e.boundary, sizeof e.boundary, args.rval());
    case kEncoding:
        return ZQ_JS_StoreText(cx, e.encoding, sizeof e.encoding, args.rval());
    default:
        // The limit is given in units, not bytes, hence the division by the size of one element.
        return ZQ_JS_StoreUnits(cx, e.comment, sizeof e.comment / sizeof e.comment[0], args.rval());
    }
}

/* An 8-bit field write: at most max characters, else ignored. */
void setField(JSContext *cx, JS::HandleValue v, char *field, size_t size, size_t max)
{
    std::string text;
    // Text with a zero byte is refused because a zero marks the end of the field for its readers.
    // A refused value leaves the old one in place and the script is not told.
    if (ZQ_JS_Bytes(cx, v, &text) && text.size() <= max && text.find('\0') == std::string::npos) {
        // Clearing the whole field removes the tail of a longer old value. Without it, writing
        // "a/b" over "text/html" would leave "a/bt/html".
        memset(field, 0, size);
        memcpy(field, text.data(), text.size());
    }
}

template <int P>
bool fileSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_File *file = FileClass::ofThis(args);
    if (file == nullptr || file->info == nullptr)
        return true;
    ZQ_Engine_TableFileEntry &e = *file->info;
    switch (P) {
    case kMimeType:
        // The limit of one less than the field leaves room for the closing zero.
        setField(cx, v, e.mimeType, sizeof e.mimeType, sizeof e.mimeType - 1);
        break;
    case kCharset:
        setField(cx, v, e.charSet, sizeof e.charSet, sizeof e.charSet - 1);
        break;
    case kBoundary:
        setField(cx, v, e.boundary, sizeof e.boundary, 68);
        break;
    case kEncoding:
        setField(cx, v, e.encoding, sizeof e.encoding, 18);
        break;
    case kComment: {
        std::u16string text;
        /* The earlier build's scratch mark is no comment a file may have
         * (the store refuses it): the script is told. */
        static const std::u16string mark(ZQ_ENGINE_FILE_SCRATCH_MARK,
                                         ZQ_ENGINE_FILE_SCRATCH_MARK + sizeof ZQ_ENGINE_FILE_SCRATCH_MARK - 1);
        // Only a comment equal to the whole mark raises the error; one that merely contains it
        // passes. The mark is built without the closing zero of its literal, or no script text
        // would compare equal.
        if (ZQ_JS_Units(cx, v, &text) && text == mark) {
            JS_ReportErrorASCII(cx, "the comment is refused: it is the file store's scratch mark");
            return false;
        }
        // A comment over 126 units is ignored without an error, and the earlier one stays. The
        // copy below counts bytes, so 10 units copy 20.
        if (ZQ_JS_Units(cx, v, &text) && text.size() <= 126) {
            memset(e.comment, 0, sizeof e.comment);
            memcpy(e.comment, text.data(), text.size() * sizeof(ZQ_WCHAR));
        }
        break;
    }
    default:
        break;
    }
    return true;
}

// Both enumerations are unscoped in one namespace, so names that would clash with those of
// FileProperty carry an extra P.
enum PartProperty { kPUser, kPFile, kPart, kFileObject, kPMimeType, kPCharset, kDisposition, kId, kSubject,
                    kFileName };

template <int P>
bool partGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_FilePart *part = PartClass::ofThis(args);
    if (part == nullptr)
        return true;
    // The part needs its file even for properties held in its own entry copy: once the file is
    // released, every property reads as undefined.
    const ZQ_JS_File *file = FileClass::byHandle(part->file);
    if (file == nullptr)
        return true;
    const ZQ_Engine_TableFilePartEntry &e = part->entry;
    switch (P) {
    case kPUser:
        return ZQ_JS_StoreUnits(cx, file->user, kUserMax, args.rval());
    case kPFile:
        return setBytes(cx, file->file, strnlen(file->file, kFileMax), args.rval());
    case kPart:
        return setBytes(cx, part->label, strnlen(part->label, kLabelMax), args.rval());
    case kFileObject:
        // Hands back the very object the part was found through, not a new wrapper for the same
        // file.
        args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), 2));
        return true;
    case kPMimeType:
        return ZQ_JS_StoreText(cx, e.mimeType, sizeof e.mimeType, args.rval());
    case kPCharset:
        return ZQ_JS_StoreText(cx, e.charSet, sizeof e.charSet, args.rval());
    case kDisposition:
        return ZQ_JS_StoreText(cx, e.disposition, sizeof e.disposition, args.rval());
    case kId:
        return ZQ_JS_StoreText(cx, e.id, sizeof e.id, args.rval());
    case kSubject:
        // nameType tells which member of name is valid, so subject and file_name are never both
        // set. For the other kind the left side is true and the undefined set above is the result.
        return e.nameType != ZQ_ENGINE_PART_NAME_SUBJECT ||
               ZQ_JS_StoreUnits(cx, e.name.subject, sizeof e.name.subject / sizeof(ZQ_WCHAR), args.rval());
    default:
        /* The name as its download is named. */
        return e.nameType != ZQ_ENGINE_PART_NAME_FILE ||
               ZQ_JS_StoreUtf8(cx, e.name.fileName, sizeof e.name.fileName, args.rval());
    }
}

// A script cannot make a part with new; parts come only from partLookup, which ties them to a
// file.
bool partConstruct(JSContext *, unsigned, JS::Value *)
{
    return ZQ_JS_Fail("FilePartConstructor", ZQ_RSWrongState);
}

#define FILE_RO(name, p) JS_PSG(name, ZQ_JS_NATIVE(fileGet<p>), ZQ_JS_ATTRS)
#define FILE_RW(name, p) JS_PSGS(name, ZQ_JS_NATIVE(fileGet<p>), ZQ_JS_NATIVE(fileSet<p>), ZQ_JS_ATTRS)
#define PART_RO(name, p) JS_PSG(name, ZQ_JS_NATIVE(partGet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kFileProperties[] = {
    FILE_RO("user", kUser), FILE_RO("file", kFile), FILE_RO("real_name", kRealName), FILE_RO("has_parts", kHasParts),
    FILE_RO("size", kSize), FILE_RW("mime_type", kMimeType), FILE_RW("charset", kCharset),
    FILE_RW("boundary", kBoundary), FILE_RW("encoding", kEncoding), FILE_RW("comment", kComment), JS_PS_END};
// next and prev are methods of an object because they start from its file name. The searches that
// need no starting file are class functions, listed below.
const JSFunctionSpec kFileFunctions[] = {JS_FN("done", ZQ_JS_NATIVE(FileClass::done<kFileDone>), 1, 0),
                                         JS_FN("next", ZQ_JS_NATIVE(fileObject<ZQ_ENGINE_FIND_NEXT>), 0, 0),
                                         JS_FN("prev", ZQ_JS_NATIVE(fileObject<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0),
                                         JS_FN("read", ZQ_JS_NATIVE(fileRead), 1, 0),
                                         JS_FN("write", ZQ_JS_NATIVE(fileWrite), 1, 0),
                                         JS_FN("match", ZQ_JS_NATIVE(fileMatch), 2, 0),
                                         JS_FN("part_find", ZQ_JS_NATIVE(filePart<false>), 1, 0),
                                         JS_FN("part_first", ZQ_JS_NATIVE(filePart<true>), 0, 0),
                                         JS_FS_END};
// The doubled parentheses around the source entry keep the comma between its template arguments
// from splitting the macro's argument.
const JSFunctionSpec kFileClassFunctions[] = {JS_FN("create", ZQ_JS_NATIVE(fileObject<ZQ_ENGINE_FIND_NEW>), 2, 0),
                                              JS_FN("first", ZQ_JS_NATIVE(fileObject<ZQ_ENGINE_FIND_FIRST>), 0, 0),
                                              JS_FN("last", ZQ_JS_NATIVE(fileObject<ZQ_ENGINE_FIND_LAST>), 0, 0),
                                              JS_FN("find", ZQ_JS_NATIVE(fileObject<ZQ_ENGINE_FIND_EXACT>), 2, 0),
                                              JS_FN("source", ZQ_JS_NATIVE((fileObject<ZQ_ENGINE_FIND_EXACT, true>)),
                                                    1, 0),
                                              JS_FN("scan", ZQ_JS_NATIVE(fileObject<ZQ_ENGINE_FIND_SCAN>), 2, 0),
                                              JS_FS_END};
const JSPropertySpec kPartProperties[] = {
    PART_RO("user", kPUser), PART_RO("file", kPFile), PART_RO("part", kPart), PART_RO("file_object", kFileObject),
    PART_RO("mime_type", kPMimeType), PART_RO("charset", kPCharset), PART_RO("disposition", kDisposition),
    PART_RO("id", kId), PART_RO("subject", kSubject), PART_RO("file_name", kFileName), JS_PS_END};
const JSFunctionSpec kPartFunctions[] = {JS_FN("next", ZQ_JS_NATIVE(partNext), 0, 0),
                                         JS_FN("text", ZQ_JS_NATIVE(partText), 1, 0), JS_FS_END};

}  // namespace

// The record type is local to this file, so other code can learn its size only through this
// function.
uint32_t ZQ_JS_FileRecordSize(void)
{
    return sizeof(ZQ_JS_File);
}

uint32_t ZQ_JS_FilePartRecordSize(void)
{
    return sizeof(ZQ_JS_FilePart);
}

// The result tells whether obj is a File object at all, and the handle tells whether it still
// holds a file. A File already released gives true with the handle {0, 0}, so callers have to look
// at both.
bool ZQ_JS_FileHandleOf(JSObject *obj, ZQ_Res_Handle *file)
{
    if (obj == nullptr || JS::GetClass(obj) != &kFileClass)
        return false;
    ZQ_JS_File *f = FileClass::of(obj);
    *file = f ? f->fileHandle : ZQ_Res_Handle{0, 0};
    return true;
}

ZQ_RS ZQ_JS_FileClassCreate(JSContext *cx, JS::HandleObject global)
{
    // The constructor runs the same function as File.create, so new File(name) and
    // File.create(name) follow the same rules for names and users.
    const ZQ_JS_ClassDef def = {"file", &kFileClass,
                                ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kFileClass, fileObject<ZQ_ENGINE_FIND_NEW>>)),
                                1, kFileProperties, nullptr, kFileFunctions, kFileClassFunctions, false};
    ZQ_RS rs = ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_FILE, FileClass::listRelease);
    if (rs != ZQ_RSNoError)
        return rs;
    // The empty braces zero the fields not assigned below. Parts are registered with the plain
    // ZQ_JS_ClassCreate and no list release, since they go when their file is released.
    ZQ_JS_ClassDef part{};
    part.kind = "filepart";
    part.clasp = &kPartClass;
    part.constructor = ZQ_JS_NATIVE(partConstruct);
    part.ps = kPartProperties;
    part.fs = kPartFunctions;
    return ZQ_JS_ClassCreate(cx, global, part);
}
