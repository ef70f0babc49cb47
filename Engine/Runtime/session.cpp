/* Sessions: random identifiers kept in a hash table that grows as needed
 * (at its limit the least recently used anonymous session goes; a user's
 * signed-on sessions beyond the user's limit go the same way; a session
 * whose user signed off is kept apart, so that no number of others pushes
 * its sign-off out; an anonymous session a request holds is not pushed
 * out), an expiry sweep every 30 seconds that passes over held sessions,
 * sign-on through the user layer (with a new identifier), and
 * notifications that run when a session ends. */
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/random.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine_failed.h"
#include "engine_hash.h"
#include "engine_hooks.h"
#include "engine_internal.h"
#include "zq_facade.h"
#include "zq_hash.h"
#include "zq_io.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "http_signon.h"
#include "session_internal.h"

namespace {

const char kTrace[] = "Engine:Session";

bool moduleInitialized = false;
ZQ_HashTableTag *sessionTable = nullptr;
ZQ_Res_Handle sessionTimer = {0, 0};
bool suspendRegistered = false;
char defaultLang[8] = "";
/* Named sessions without a user, most recently used first: the last one is
 * the first to go when the table reaches sessionLimit. */
ZQ_ListTag anonymous = {&anonymous, &anonymous};
uint32_t sessionLimit = ZQ_ENGINE_SESSION_LIMIT;
/* Sessions signed on with a password, most recently used first, and the
 * set of them. */
ZQ_ListTag byPassword = {&byPassword, &byPassword};
std::unordered_set<const ZQ_Engine_Session *> passworded;
uint32_t userLimit = ZQ_ENGINE_SESSION_USER_LIMIT;
/* Named sessions whose user signed off and whose client has not been asked
 * for credentials since (http_signon.h), most recently used first, and the
 * name (ASCII letters in lower case) of the user who signed off in each:
 * the anonymous sessions that fill the table do not push them out, or the
 * browser's old cookie would name no session and its remembered
 * credentials would sign on again unasked. They are bounded per user, so
 * that no one else's sign-offs push a user's out: beyond the user's limit
 * of signed-on sessions (or kSignedOffMax without one) the user's least
 * recently used signed-off session goes. */
ZQ_ListTag signedOffList = {&signedOffList, &signedOffList};
std::unordered_map<const ZQ_Engine_Session *, std::u16string> signedOff;
constexpr size_t kSignedOffMax = HTTP_SIGNON_ADDRESSES_MAX;

constexpr uint32_t kLanguageMax = 7;
constexpr uint32_t kCharsetMax = 15;
constexpr uint32_t kMarkupMax = 7;

/* The table holds pointers to the sessions' id fields, so that a key is
 * just an id text. */
ZQ_Engine_Session *sessionOfId(const void *id)
{
    return reinterpret_cast<ZQ_Engine_Session *>(const_cast<char *>(static_cast<const char *>(id)) -
                                                 offsetof(ZQ_Engine_Session, id));
}

uint32_t idCode(const void *elem)
{
    const char *id = static_cast<const char *>(elem);
    return ZQ_HashTable_StringCodeCompute(id, strlen(id));
}

ZQ_BOOL idEqual(const void *stored, const void *key)
{
    return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key)) == 0 ? TRUE : FALSE;
}

ZQ_Engine_Session *sessionOfRecent(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_Session, recent);
}

ZQ_Engine_SessionNotify *notifyOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_SessionNotify, list);
}

ZQ_ENGINE_FAILED_HELPER(kTrace)

ZQ_RS lookup(const char *operation, ZQ_Res_Handle handle, ZQ_Engine_Session **session)
{
    return zqEngineLookup(moduleInitialized, operation, ZQ_RES_TYPE_SESSION, handle, session, failed);
}

/* Copies text into a field of max characters; false when it is longer. */
bool copyBounded(char *field, uint32_t max, const char *text)
{
    size_t len = text != nullptr ? strlen(text) : 0;
    if (len > max)
        return false;
    memcpy(field, text != nullptr ? text : "", len);
    field[len] = '\0';
    return true;
}

/* Copies as much of text as fits into a field of size bytes. */
void copyCut(char *field, size_t size, const char *text)
{
    size_t len = strnlen(text, size - 1);
    memcpy(field, text, len);
    field[len] = '\0';
}

void copyName(ZQ_WCHAR *field, const ZQ_WCHAR *name)
{
    uint32_t i = 0;
    for (; name != nullptr && name[i] != 0 && i < ZQ_ENGINE_USER_LEN - 1; i++)
        field[i] = name[i];
    field[i] = 0;
}

/* A fresh identifier: 15 bytes from the kernel's generator as 30 upper-case
 * hexadecimal characters. */
ZQ_RS newId(char *id)
{
    uint8_t bytes[ZQ_ENGINE_SESSION_ID_BYTES];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ZQ_RSOSCallFailed;
        }
        got += static_cast<size_t>(n);
    }
    return ZQ_Hex_StringCase(sizeof bytes, bytes, ZQ_ENGINE_SESSION_ID_LEN, id, FALSE);
}

/* A session gets its id when it is first used (or at once when created
 * with ZQ_Engine_SessionCreate); only named sessions are in the table. */
bool named(const ZQ_Engine_Session *session)
{
    return session->id[0] != '\0';
}

/* Keeps the lists in step after a use: a named session without a user
 * moves to the head of the anonymous list, one signed on with a password to
 * the head of that list; any other session is in neither. */
void touch(ZQ_Engine_Session *session)
{
    ZQ_List_Delete(&session->recent);
    if (named(session) && !session->signedOn && httpSignOnAfterSignOff(session->handle)) {
        ZQ_List_InsertAfter(&signedOffList, &session->recent);
        signedOff.emplace(session, std::u16string());
        return;
    }
    signedOff.erase(session);
    if (named(session) && !session->signedOn)
        ZQ_List_InsertAfter(&anonymous, &session->recent);
    else if (named(session) && passworded.count(session) != 0)
        ZQ_List_InsertAfter(&byPassword, &session->recent);
}

/* Whether the session's user field holds exactly the name. */
bool sameName(const ZQ_WCHAR *field, const ZQ_WCHAR *name)
{
    size_t i = 0;
    for (; i < ZQ_ENGINE_USER_LEN && field[i] != 0 && field[i] == name[i]; i++) {
    }
    return i < ZQ_ENGINE_USER_LEN ? field[i] == name[i] : name[i] == 0;
}

bool sameUser(const ZQ_WCHAR *a, const ZQ_WCHAR *b)
{
    auto fold = [](ZQ_WCHAR c) { return c >= 'A' && c <= 'Z' ? static_cast<ZQ_WCHAR>(c - 'A' + 'a') : c; };
    for (; *a != 0 && fold(*a) == fold(*b); a++, b++) {
    }
    return fold(*a) == fold(*b);
}

/* Room for one more session of the user signed on with a password: at the
 * user's limit the user's least recently used such sessions go (never
 * keep). */
void makeUserRoom(const ZQ_WCHAR *user, const ZQ_Engine_Session *keep)
{
    if (userLimit == 0 || user == nullptr)
        return;
    uint32_t count = 0;
    for (ZQ_ListTag *link = byPassword.fwd; link != &byPassword; link = link->fwd) {
        const ZQ_Engine_Session *s = sessionOfRecent(link);
        if (s != keep && sameUser(s->user, user))
            count++;
    }
    for (ZQ_ListTag *link = byPassword.bck; count >= userLimit && link != &byPassword;) {
        ZQ_Engine_Session *s = sessionOfRecent(link);
        link = link->bck;
        if (s == keep || !sameUser(s->user, user))
            continue;
        ZQ_TRACE_WARN(kTrace, "SessionUserLimit: session '%s' pushed out", s->id);
        ZQ_List_Delete(&s->recent);
        ZQ_Engine_SessionDestroy(s->handle);
        count--;
    }
}

/* The least recently used anonymous session that no request holds; null
 * when there is none. */
ZQ_Engine_Session *oldestUnheld()
{
    for (ZQ_ListTag *link = anonymous.bck; link != &anonymous; link = link->bck)
        if (sessionOfRecent(link)->held == 0)
            return sessionOfRecent(link);
    return nullptr;
}

/* Room for one more named session: at the limit the least recently used
 * anonymous sessions go, but for those a request holds. Sessions with a
 * user stay, so without anonymous ones the table grows past the limit
 * rather than refuse anybody. */
void makeRoom()
{
    while (sessionLimit != 0 && ZQ_HashTable_ElementCount(sessionTable) >= sessionLimit) {
        ZQ_Engine_Session *oldest = oldestUnheld();
        if (oldest == nullptr)
            break;
        ZQ_TRACE_WARN(kTrace, "SessionLimit: session '%s' pushed out", oldest->id);
        /* Unlinked first, so that a failing destroy cannot stall the walk. */
        ZQ_List_Delete(&oldest->recent);
        ZQ_Engine_SessionDestroy(oldest->handle);
    }
}

/* The user name as signed-off sessions are counted: ASCII letters in lower
 * case. */
std::u16string foldedName(const ZQ_WCHAR *user)
{
    std::u16string out;
    for (size_t i = 0; user[i] != 0 && i < ZQ_ENGINE_USER_LEN; i++)
        out.push_back(user[i] >= 'A' && user[i] <= 'Z' ? static_cast<char16_t>(user[i] - 'A' + 'a') : user[i]);
    return out;
}

/* Room for one more signed-off session of the user (not keep): at the
 * user's limit the user's least recently used one goes; others' stay. */
void makeSignedOffRoom(const ZQ_Engine_Session *keep, const std::u16string &user)
{
    const size_t limit = userLimit != 0 ? userLimit : kSignedOffMax;
    size_t count = 0;
    for (const auto &s : signedOff)
        if (s.first != keep && s.second == user)
            count++;
    for (ZQ_ListTag *link = signedOffList.bck; count >= limit && link != &signedOffList;) {
        ZQ_Engine_Session *s = sessionOfRecent(link);
        link = link->bck;
        auto at = signedOff.find(s);
        if (s == keep || at == signedOff.end() || at->second != user)
            continue;
        ZQ_TRACE_WARN(kTrace, "SessionSignedOffLimit: session '%s' pushed out", s->id);
        ZQ_List_Delete(&s->recent);
        signedOff.erase(at);
        ZQ_Engine_SessionDestroy(s->handle);
        count--;
    }
}

/* Draws an id and enters the session (not in the table now) into the table
 * under it; a clash with a live id (practically impossible) draws again. On
 * failure the session is left without an id. */
ZQ_RS keyIn(ZQ_Engine_Session *session)
{
    ZQ_List_Delete(&session->recent);
    makeRoom();
    ZQ_RS rs = ZQ_RSAlreadyExists;
    for (int attempt = 0; attempt < 4 && rs == ZQ_RSAlreadyExists; attempt++) {
        rs = newId(session->id);
        if (rs == ZQ_RSNoError)
            rs = ZQ_HashTable_InsertGrowing(sessionTable, session->id);
    }
    if (rs != ZQ_RSNoError)
        session->id[0] = '\0';
    touch(session);
    return rs;
}

/* Gives a session that has no id yet its id. */
ZQ_RS nameIt(ZQ_Engine_Session *session)
{
    return named(session) ? ZQ_RSNoError : keyIn(session);
}

/* Replaces the id by a fresh one (names a session that has none); on
 * failure the session keeps its former id. */
ZQ_RS rekey(ZQ_Engine_Session *session)
{
    char old[ZQ_ENGINE_SESSION_ID_LEN];
    memcpy(old, session->id, sizeof old);
    if (named(session)) {
        ZQ_RS rs = ZQ_HashTable_DeleteDuplicate(sessionTable, session->id);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    ZQ_RS rs = keyIn(session);
    if (rs != ZQ_RSNoError && old[0] != '\0') {
        memcpy(session->id, old, sizeof old);
        ZQ_HashTable_Insert(sessionTable, session->id);
        touch(session);
    }
    return rs;
}

void forgetUser(ZQ_Engine_Session *session)
{
    session->signedOn = 0;
    passworded.erase(session);
    session->isAdmin = 0;
    session->userHandle = ZQ_Res_Handle{0, 0};
    session->user[0] = 0;
    touch(session);
}

/* The user handle ended without the session (its store went away): the
 * session is no longer signed on. */
void userEnded(void *tag)
{
    ZQ_TRACE_WARN(kTrace, "UserEnded: user of session signed off");
    forgetUser(static_cast<ZQ_Engine_Session *>(tag));
}

/* Takes a signed-on user handle; its end is watched for. */
/* A user handle just signed on: signed off again on every path out of the
 * scope unless release() hands it on. */
class SignedOnUser {
public:
    explicit SignedOnUser(ZQ_Res_Handle handle) : handle_(handle) {}
    ~SignedOnUser()
    {
        if (!ZQ_Res_HandleIsNull(handle_))
            zqEngineHook(&ZQ_Engine_Hooks::userSignOff, handle_);
    }
    SignedOnUser(const SignedOnUser &) = delete;
    SignedOnUser &operator=(const SignedOnUser &) = delete;

    ZQ_Res_Handle release()
    {
        ZQ_Res_Handle handle = handle_;
        handle_ = ZQ_Res_Handle{0, 0};
        return handle;
    }

private:
    ZQ_Res_Handle handle_;
};

void takeUser(ZQ_Engine_Session *session, ZQ_Res_Handle userHandle)
{
    session->userHandle = userHandle;
    session->signedOn = 1;
    touch(session);
    zqEngineHook(&ZQ_Engine_Hooks::userNotifyRegister, userHandle, userEnded, session);
}

void signOff(ZQ_Engine_Session *session)
{
    if (session->signedOn) {
        zqEngineHook(&ZQ_Engine_Hooks::userNotifyDeregister, session->userHandle, userEnded);
        zqEngineHook(&ZQ_Engine_Hooks::userSignOff, session->userHandle);
    }
    forgetUser(session);
}

/* Whether the session's user is still signed on in the user layer, which
 * ends the sign-ons of a user deleted, deactivated or given a new password
 * by someone else; the session then takes the user's rights as they are
 * now. */
bool userCurrent(ZQ_Engine_Session *session)
{
    uint8_t signedOn = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    if (zqEngineHook(&ZQ_Engine_Hooks::userQuery, session->userHandle, nullptr, &signedOn, &info, nullptr) !=
            ZQ_RSNoError ||
        !signedOn)
        return false;
    session->isAdmin = info != nullptr && info->administrator ? 1 : 0;
    return true;
}

void destroyAll()
{
    /* Collected first: notifications may create or destroy sessions. */
    for (const auto &handle : zqEngineResHandles(ZQ_RES_TYPE_SESSION))
        ZQ_Engine_SessionDestroy(handle);
}

void sessionTimerRun(void *);

ZQ_RS armTimer()
{
    return ZQ_Engine_TimerCreate(ZQ_ENGINE_SESSION_SWEEP_SECS, 0, sessionTimerRun, nullptr, &sessionTimer);
}

/* The expiry sweep: every session loses 30 seconds; one with less than 30
 * left is destroyed. A session a request holds is passed over: its time
 * runs on from the release of its last hold. */
void sessionTimerRun(void *)
{
    sessionTimer = ZQ_Res_Handle{0, 0};
    if (!moduleInitialized)
        return;
    std::vector<ZQ_Res_Handle> expired;
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_SESSION,
        [](ZQ_Res_Handle handle, void *payload, void *context) -> ZQ_RS {
            auto *session = static_cast<ZQ_Engine_Session *>(payload);
            if (session->held != 0)
                return ZQ_RSNoError;
            if (session->secsLeft >= ZQ_ENGINE_SESSION_SWEEP_SECS)
                session->secsLeft -= ZQ_ENGINE_SESSION_SWEEP_SECS;
            else
                static_cast<std::vector<ZQ_Res_Handle> *>(context)->push_back(handle);
            return ZQ_RSNoError;
        },
        &expired);
    for (const auto &handle : expired)
        ZQ_Engine_SessionDestroy(handle);
    ZQ_RS rs = armTimer();
    if (rs != ZQ_RSNoError)
        failed("SessionTimer", rs);
}

void sessionSuspend(void *, uint32_t)
{
    ZQ_TRACE_INFO(kTrace, "SessionSuspend");
    destroyAll();
}

/* For an operation on a session's element: the element's field and the
 * most characters it holds. */
ZQ_RS elementField(const char *operation, ZQ_Res_Handle handle, int32_t element, char **field, uint32_t *max)
{
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup(operation, handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    switch (element) {
    case ZQ_ENGINE_SESSION_LANGUAGE:
        *field = session->language;
        *max = kLanguageMax;
        return ZQ_RSNoError;
    case ZQ_ENGINE_SESSION_CHARSET:
        *field = session->charset;
        *max = kCharsetMax;
        return ZQ_RSNoError;
    case ZQ_ENGINE_SESSION_MARKUP:
        *field = session->markup;
        *max = kMarkupMax;
        return ZQ_RSNoError;
    default:
        return failed(operation, ZQ_RSNotFound);
    }
}

/* A new session record without an id, in no table. */
ZQ_RS newSession(uint32_t expirySecs, ZQ_Engine_Session **out)
{
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_SESSION, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_List_Init(&session->notifyList);
    ZQ_List_Init(&session->recent);
    ZQ_Time_Now(&session->start);
    session->use = 1;
    session->secsLeft = expirySecs;
    copyCut(session->language, sizeof session->language, defaultLang);
    *out = session;
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_SessionCreate(const ZQ_Res_Handle *userHandle, uint32_t expirySecs, uint8_t, ZQ_Res_Handle *handle,
                              const char **id)
{
    static const char op[] = "SessionCreate";
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);

    /* The user is checked before anything is made, so that a refused
     * creation leaves no session behind. */
    bool withUser = userHandle != nullptr && !ZQ_Res_HandleIsNull(*userHandle);
    const ZQ_WCHAR *userName = nullptr;
    ZQ_Engine_TableUserEntry *info = nullptr;
    if (withUser) {
        uint8_t signedOn = 0;
        ZQ_RS rs = zqEngineHook(&ZQ_Engine_Hooks::userQuery, *userHandle, &userName, &signedOn, &info, nullptr);
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
        if (!signedOn)
            return failed(op, ZQ_RSWrongState);
    }

    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = newSession(expirySecs, &session);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_Res_Handle created = session->handle;
    rs = keyIn(session);
    if (rs != ZQ_RSNoError) {
        ZQ_Res_Destroy(ZQ_RES_TYPE_SESSION, &created);
        return failed(op, rs);
    }
    if (withUser) {
        takeUser(session, *userHandle);
        if (info != nullptr) {
            session->isAdmin = info->administrator ? 1 : 0;
            copyCut(session->language, sizeof session->language, info->language);
        }
        copyName(session->user, userName);
    }
    if (id != nullptr)
        *id = session->id;
    if (handle != nullptr)
        *handle = created;
    ZQ_TRACE_INFO(kTrace, "%s: success '%s'", op, session->id);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionFind(uint32_t idLen, const char *id, ZQ_Res_Handle *handle, uint8_t *signedOn)
{
    static const char op[] = "SessionFind";
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    if (idLen >= ZQ_ENGINE_SESSION_ID_LEN || (id == nullptr && idLen > 0))
        return failed(op, ZQ_RSInvalidParameter);
    /* An id with a 0 byte inside matches no session. */
    if (idLen > 0 && memchr(id, '\0', idLen) != nullptr)
        return failed(op, ZQ_RSNotFound);
    char key[ZQ_ENGINE_SESSION_ID_LEN];
    memcpy(key, id != nullptr ? id : "", idLen);
    key[idLen] = '\0';
    void *found = nullptr;
    ZQ_RS rs = ZQ_HashTable_Find(sessionTable, key, &found);
    if (rs != ZQ_RSNoError)
        return failed(op, ZQ_RSNotFound);
    ZQ_Engine_Session *session = sessionOfId(found);
    /* A session whose user's sign-on has ended is ended with it: its id
     * reaches nothing any more. */
    if (session->signedOn && !userCurrent(session)) {
        ZQ_TRACE_WARN(kTrace, "%s: session '%s' ended with its user's sign-on", op, session->id);
        ZQ_Engine_SessionDestroy(session->handle);
        return failed(op, ZQ_RSNotFound);
    }
    session->use++;
    touch(session);
    if (handle != nullptr)
        *handle = session->handle;
    if (signedOn != nullptr)
        *signedOn = session->signedOn;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionUpdate(ZQ_Res_Handle handle, uint32_t expirySecs, uint8_t newIdWanted, const char **id)
{
    static const char op[] = "SessionUpdate";
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup(op, handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    session->secsLeft = expirySecs;
    touch(session);
    if (id != nullptr) {
        rs = newIdWanted ? rekey(session) : nameIt(session);
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
        *id = session->id;
    }
    ZQ_TRACE_INFO(kTrace, "%s: success '%s'", op, session->id);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionGet(ZQ_Res_Handle handle, int32_t element, const char **text)
{
    char *field = nullptr;
    uint32_t max = 0;
    ZQ_RS rs = elementField("SessionGet", handle, element, &field, &max);
    if (rs != ZQ_RSNoError)
        return rs;
    if (text != nullptr)
        *text = field;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionSet(ZQ_Res_Handle handle, int32_t element, const char *text)
{
    static const char op[] = "SessionSet";
    char *field = nullptr;
    uint32_t max = 0;
    ZQ_RS rs = elementField(op, handle, element, &field, &max);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!copyBounded(field, max, text))
        return failed(op, ZQ_RSBufferOverflow);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

namespace {

/* The sign-on itself, once the guard lets it try. A session signed on
 * stays as it was until the new sign-on succeeded: a failed one leaves it
 * signed on as before. */
ZQ_RS signOnChecked(ZQ_Engine_Session *session, const ZQ_WCHAR *user, const ZQ_WCHAR *password)
{
    static const char op[] = "SessionSignOn";
    ZQ_Res_Handle userHandle = {0, 0};
    uint8_t admin = 0;
    ZQ_RS rs = zqEngineHook(&ZQ_Engine_Hooks::userSignOn, ZQ_Res_Handle{0, 0}, user, password, &userHandle, &admin);
    if (rs != ZQ_RSNoError)
        return rs == ZQ_RSOperationPending ? rs : failed(op, rs); /* pending: not an answer yet */
    SignedOnUser signedOn(userHandle);
    ZQ_Engine_TableUserEntry *info = nullptr;
    rs = zqEngineHook(&ZQ_Engine_Hooks::userQuery, userHandle, nullptr, nullptr, &info, nullptr);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    /* A new id: whoever knew the former one (it may have been planted in a
     * link) does not reach the signed-on session with it. */
    rs = rekey(session);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    signOff(session);
    makeUserRoom(user, session);
    passworded.insert(session);
    takeUser(session, signedOn.release());
    session->isAdmin = admin ? 1 : 0;
    copyName(session->user, user);
    if (info != nullptr)
        copyCut(session->language, sizeof session->language, info->language);
    ZQ_TRACE_INFO(kTrace, "%s: success '%s'", op, session->id);
    return ZQ_RSNoError;
}


}  // namespace

namespace {

/* A sign-on runs from where its user signed on before. */
bool signingOnKnown = false;

}  // namespace

ZQ_RS ZQ_Engine_SessionSignOn(ZQ_Res_Handle handle, const ZQ_WCHAR *user, const ZQ_WCHAR *password)
{
    static const char op[] = "SessionSignOn";
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup(op, handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    /* The signed-on user's own password given again (the Password page's
     * current password) is checked in the known users' turn, and delayed
     * and counted like any sign-on of the name: whoever holds the session
     * guesses no faster than anyone else. A wrong one leaves the session
     * signed on as it was. */
    const bool own = session->signedOn && user != nullptr && sameName(session->user, user);
    rs = httpSignOnAllowed(handle, user != nullptr ? user : u"");
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    signingOnKnown = own || httpSignOnFromKnown(handle, user != nullptr ? user : u"");
    rs = signOnChecked(session, user, password);
    signingOnKnown = false;
    httpSignOnCounted(handle, user != nullptr ? user : u"", rs);
    return rs;
}

uint32_t ZQ_Engine_SessionSignOnDelay(ZQ_Res_Handle handle, const ZQ_WCHAR *user)
{
    ZQ_Engine_Session *session = nullptr;
    if (lookup("SessionSignOnDelay", handle, &session) != ZQ_RSNoError)
        return 0;
    return httpSignOnDelayOf(handle, user != nullptr ? user : u"");
}

ZQ_BOOL ZQ_Engine_SessionSignOnKnown(void)
{
    return signingOnKnown ? TRUE : FALSE;
}

ZQ_RS ZQ_Engine_SessionSignOff(ZQ_Res_Handle handle)
{
    static const char op[] = "SessionSignOff";
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup(op, handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    /* Counted as the user's who signed off (a session signed off before
     * stays that user's). */
    auto before = signedOff.find(session);
    const std::u16string user = session->signedOn ? foldedName(session->user)
                                : before != signedOff.end() ? before->second
                                                            : std::u16string();
    signOff(session);
    /* The browser's remembered credentials do not sign the session on
     * again unasked, however many sessions others make meanwhile. */
    makeSignedOffRoom(session, user);
    httpSignOnSignedOff(handle);
    touch(session);
    auto kept = signedOff.find(session);
    if (kept != signedOff.end())
        kept->second = user;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionInfo(ZQ_Res_Handle handle, const char **id, ZQ_Time *start, uint32_t *use,
                            uint8_t *signedOn, const ZQ_WCHAR **user, uint8_t *isAdmin, ZQ_Res_Handle *userHandle)
{
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup("SessionInfo", handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    if (id != nullptr) {
        rs = nameIt(session);
        if (rs != ZQ_RSNoError)
            return failed("SessionInfo", rs);
        *id = session->id;
    }
    if (start != nullptr)
        *start = session->start;
    if (use != nullptr)
        *use = session->use;
    if (signedOn != nullptr)
        *signedOn = session->signedOn;
    if (user != nullptr)
        *user = session->signedOn ? session->user : nullptr;
    /* The user's rights as they are now: none once the user's sign-on has
     * ended (the session itself ends at its next request). */
    if (isAdmin != nullptr)
        *isAdmin = session->signedOn && userCurrent(session) ? session->isAdmin : 0;
    if (userHandle != nullptr)
        *userHandle = session->signedOn ? session->userHandle : ZQ_Res_Handle{0, 0};
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionDestroy(ZQ_Res_Handle handle)
{
    static const char op[] = "SessionDestroy";
    /* Also once the component has stopped: its stop ends what is left. */
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = zqEngineLookup(true, op, ZQ_RES_TYPE_SESSION, handle, &session, failed);
    if (rs != ZQ_RSNoError)
        return rs;
    signOff(session);
    httpSignOnSessionEnded(handle);
    ZQ_List_Delete(&session->recent);
    signedOff.erase(session);
    if (named(session)) {
        rs = sessionTable != nullptr ? ZQ_HashTable_DeleteDuplicate(sessionTable, session->id)
                                     : ZQ_RSNotInitialized;
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
    }
    ZQ_TRACE_INFO(kTrace, "%s: '%s'", op, session->id);
    while (ZQ_ListTag *link = ZQ_List_DeQueue(&session->notifyList)) {
        ZQ_Engine_SessionNotify *notify = notifyOf(link);
        ZQ_Engine_SessionNotifyFunc func = notify->notify;
        void *tag = notify->tag;
        ZQ_Res_Handle notifyHandle = notify->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_SESSION_NOTIFY, &notifyHandle);
        if (func != nullptr)
            func(tag);
    }
    ZQ_Res_Destroy(ZQ_RES_TYPE_SESSION, &handle);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionNotifyRegister(ZQ_Res_Handle handle, ZQ_Engine_SessionNotifyFunc notify, void *tag)
{
    static const char op[] = "SessionNotifyRegister";
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup(op, handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_SessionNotify *record = nullptr;
    rs = zqEngineResCreate(ZQ_RES_TYPE_SESSION_NOTIFY, &record);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    record->notify = notify;
    record->tag = tag;
    ZQ_List_Init(&record->list);
    ZQ_List_InsertAfter(&session->notifyList, &record->list);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

namespace {

/* For an operation on a session's registrations of notify: the newest;
 * ZQ_RSNotFound when there is none. */
ZQ_RS newestOf(const char *operation, ZQ_Res_Handle handle, ZQ_Engine_SessionNotifyFunc notify,
               ZQ_Engine_SessionNotify **record)
{
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup(operation, handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    for (ZQ_ListTag *link = session->notifyList.fwd; link != &session->notifyList; link = link->fwd)
        if (notifyOf(link)->notify == notify) {
            *record = notifyOf(link);
            return ZQ_RSNoError;
        }
    return failed(operation, ZQ_RSNotFound);
}

}  // namespace

ZQ_RS ZQ_Engine_SessionNotifyTag(ZQ_Res_Handle handle, ZQ_Engine_SessionNotifyFunc notify, void **tag)
{
    ZQ_Engine_SessionNotify *record = nullptr;
    ZQ_RS rs = newestOf("SessionNotifyTag", handle, notify, &record);
    if (rs != ZQ_RSNoError)
        return rs;
    if (tag != nullptr)
        *tag = record->tag;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SessionNotifyDeregister(ZQ_Res_Handle handle, ZQ_Engine_SessionNotifyFunc notify)
{
    static const char op[] = "SessionNotifyDeregister";
    ZQ_Engine_SessionNotify *record = nullptr;
    ZQ_RS rs = newestOf(op, handle, notify, &record);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_List_Delete(&record->list);
    ZQ_Res_Handle recordHandle = record->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_SESSION_NOTIFY, &recordHandle);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SessionDestroyAll(void)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    destroyAll();
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SessionsEnd(void)
{
    ZQ_RS rs = _ZQ_Engine_SessionDestroyAll();
    return rs == ZQ_RSNotInitialized ? ZQ_RSNoError : rs;
}

ZQ_RS _ZQ_Engine_SessionCreateUnnamed(uint32_t expirySecs, ZQ_Res_Handle *handle)
{
    static const char op[] = "SessionCreateUnnamed";
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    if (handle == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = newSession(expirySecs, &session);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    *handle = session->handle;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SessionDropUnnamed(ZQ_Res_Handle handle)
{
    ZQ_Engine_Session *session = nullptr;
    ZQ_RS rs = lookup("SessionDropUnnamed", handle, &session);
    if (rs != ZQ_RSNoError)
        return rs;
    return named(session) ? ZQ_RSNoError : ZQ_Engine_SessionDestroy(handle);
}

namespace {

/* The session of a handle, quietly: none when it ended (or the component
 * stopped). */
ZQ_Engine_Session *liveSession(ZQ_Res_Handle handle)
{
    ZQ_Engine_Session *session = nullptr;
    return moduleInitialized && zqEngineResFind(ZQ_RES_TYPE_SESSION, handle, &session) == ZQ_RSNoError ? session
                                                                                                        : nullptr;
}

}  // namespace

void _ZQ_Engine_SessionHold(ZQ_Res_Handle handle)
{
    if (ZQ_Engine_Session *session = liveSession(handle))
        session->held++;
}

void _ZQ_Engine_SessionRelease(ZQ_Res_Handle handle)
{
    ZQ_Engine_Session *session = liveSession(handle);
    if (session == nullptr || session->held == 0)
        return;
    /* The request's end is a use of its session. */
    session->held--;
    touch(session);
}

void _ZQ_Engine_SessionLimitSet(uint32_t limit)
{
    sessionLimit = limit;
}

void _ZQ_Engine_SessionUserLimitSet(uint32_t limit)
{
    userLimit = limit;
}

ZQ_RS _ZQ_Engine_SessionLibStart(void)
{
    static const char op[] = "SessionLibStart";
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_Engine_ConfigNone("/engine/dictionary");
    const char *lang = ZQ_Engine_ConfigString("/engine/dictionary/default_language", "en");
    if (lang == nullptr || !copyBounded(defaultLang, kLanguageMax, lang))
        return failed(op, ZQ_RSInvalidParameter);

    ZQ_List_Init(&anonymous);
    ZQ_List_Init(&byPassword);
    ZQ_List_Init(&signedOffList);
    signedOff.clear();
    sessionLimit = ZQ_ENGINE_SESSION_LIMIT;
    userLimit = ZQ_ENGINE_SESSION_USER_LIMIT;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_SESSION, "Session", sizeof(ZQ_Engine_Session), TRUE);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_SESSION_NOTIFY, "Session Notify", sizeof(ZQ_Engine_SessionNotify), TRUE);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HashTable_Create(idCode, idEqual, ZQ_ENGINE_SESSION_MAX, &sessionTable);
    if (rs == ZQ_RSNoError)
        rs = armTimer();
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Engine_SuspendRegister(ZQ_ENGINE_SUSPEND_SUSPEND | ZQ_ENGINE_SUSPEND_SHUTDOWN, sessionSuspend,
                                       nullptr);
        suspendRegistered = rs == ZQ_RSNoError;
    }
    if (rs != ZQ_RSNoError) {
        if (!ZQ_Res_HandleIsNull(sessionTimer))
            ZQ_Engine_TimerDestroy(&sessionTimer);
        sessionTimer = ZQ_Res_Handle{0, 0};
        if (sessionTable != nullptr)
            ZQ_HashTable_Destroy(&sessionTable);
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SESSION_NOTIFY);
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SESSION);
        return failed(op, rs);
    }
    moduleInitialized = true;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SessionLibStop(void)
{
    static const char op[] = "SessionLibStop";
    if (!moduleInitialized)
        return ZQ_RSNoError;
    if (suspendRegistered)
        ZQ_Engine_SuspendDeregister(sessionSuspend);
    suspendRegistered = false;
    if (!ZQ_Res_HandleIsNull(sessionTimer))
        ZQ_Engine_TimerDestroy(&sessionTimer);
    sessionTimer = ZQ_Res_Handle{0, 0};
    destroyAll();
    moduleInitialized = false;
    ZQ_HashTable_Destroy(&sessionTable);
    const ZQ_RS rs = zqEngineResTypesDestroy({ZQ_RES_TYPE_SESSION_NOTIFY, ZQ_RES_TYPE_SESSION});
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}
