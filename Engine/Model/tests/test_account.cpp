/* Account types, sending and the notify adapter, against recording fake
 * types and an in-memory account store. */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "acctmod/fake_account_store.h"
#include "engine_test.h"
#include "zq_account.h"
#include "zq_res.h"

namespace {

/* ---- What the fake types saw ---- */

struct Seen {
    // Each fake logs its call here with the arguments flattened to text, so a test can compare a
    // whole sequence at once and also see that nothing else ran.
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, ZQ_RS>> completions; /* (tag, status) in order */
    std::u16string notified;
    // content() hands this pointer out as it stands, so a test that changes it changes what the
    // engine will accept at the next send start.
    const char *accepted = "text/plain";
    // With content() registered this is also the total a notify send may collect: 100 + 60
    // characters fit, one more overflows.
    uint32_t maxSize = 160;
    // What notify() returns. A failure here ends the call before the completion callback is used.
    ZQ_RS notifyAnswer = ZQ_RSNoError;
    // The status notify() gives to the completion, kept apart from its return value so that an
    // accepted call can still end in failure.
    ZQ_RS notifyCompletes = ZQ_RSNoError;
    // A failure makes ownText return without completing, after it has logged the call.
    ZQ_RS textAnswer = ZQ_RSNoError;
    // Raised by a test around its engine calls. A completion that arrives while it is set was
    // delivered inside the caller's call instead of from the queue.
    bool insideCall = false;
    // Stays set once completion() has raised it, so one check after many calls covers them all.
    bool completedInside = false;
} seen;

// The tag is read as a C string, so it must not be null. Tests pass local arrays, which means the
// queue has to be drained with runUntilIdle() before the array goes out of scope.
void completion(void *tag, ZQ_RS rs)
{
    if (seen.insideCall)
        seen.completedInside = true;
    seen.completions.emplace_back(static_cast<const char *>(tag), rs);
}

// The engine asks this for ZQ_Engine_AccountContentType and again before each send start, so a
// "content" entry precedes the "start" entry of a type that has both. It writes through both
// pointers without a check.
ZQ_RS content(void *, const ZQ_WCHAR *, const char *, const char **contentType, uint32_t *maxSize)
{
    seen.calls.push_back("content");
    *contentType = seen.accepted;
    *maxSize = seen.maxSize;
    return ZQ_RSNoError;
}

/* A type with send operations of its own: each completes at once, inside
 * the call, which the engine must not pass on inside the caller's call. */
ZQ_RS ownStart(void *tag, const ZQ_WCHAR *, const char *accountType, const char *address, const char *to,
               const ZQ_WCHAR *, const char *contentType, ZQ_Res_Handle *sendHandle, ZQ_Engine_OpCompletion done,
               void *doneTag)
{
    // The tag is printed as text, so a type with these operations has to be registered with kTag
    // and not with null. A typical entry is "start T OWN own@host bob text/plain".
    seen.calls.push_back(std::string("start ") + static_cast<const char *>(tag) + " " + accountType + " " + address +
                         " " + to + " " + contentType);
    *sendHandle = ZQ_Res_Handle{42, 7};
    // This callback is the engine's own and is called even when the test passed a null completion.
    done(doneTag, ZQ_RSNoError);
    return ZQ_RSNoError;
}
// The handle received here is the one ownStart gave out, not the engine's send handle. The 42 in
// the log shows that the engine translated one into the other.
ZQ_RS ownText(ZQ_Res_Handle h, uint32_t size, const ZQ_WCHAR *, ZQ_Engine_OpCompletion done, void *doneTag)
{
    seen.calls.push_back("text " + std::to_string(h.l1) + " " + std::to_string(size));
    // The call is already logged at this point, so a refused text appears in the calls but has no
    // completion.
    if (seen.textAnswer != ZQ_RSNoError)
        return seen.textAnswer;
    done(doneTag, ZQ_RSNoError);
    return ZQ_RSNoError;
}
ZQ_RS ownData(ZQ_Res_Handle, uint32_t size, const void *, ZQ_Engine_OpCompletion done, void *doneTag)
{
    seen.calls.push_back("data " + std::to_string(size));
    done(doneTag, ZQ_RSNoError);
    return ZQ_RSNoError;
}
ZQ_RS ownFinish(ZQ_Res_Handle h, ZQ_Engine_OpCompletion done, void *doneTag)
{
    seen.calls.push_back("finish " + std::to_string(h.l1));
    // The step is accepted but completes with a failure, which lets a test tell the returned
    // status from the delivered one.
    done(doneTag, ZQ_RSDeviceError);
    return ZQ_RSNoError;
}
// Takes no completion: an abort is over when it returns.
ZQ_RS ownAbort(ZQ_Res_Handle h)
{
    seen.calls.push_back("abort " + std::to_string(h.l1));
    return ZQ_RSNoError;
}
// The slots are start, text, data, file, finish and abort. The file slot is null, so
// ZQ_Engine_AccountSendFile on such a send answers ZQ_RSWrongState.
const ZQ_Engine_AccountTypeSend kOwnSend = {ownStart, ownText, ownData, nullptr, ownFinish, ownAbort};

/* A notify operation that completes through a queued task (or at once,
 * inside the call, when asked to). */
bool notifyAtOnce = false;
ZQ_RS notify(void *, const ZQ_WCHAR *user, const char *accountType, const char *address, const char *to,
             const ZQ_WCHAR *subject, const char *contentType, const ZQ_WCHAR *text, ZQ_Engine_OpCompletion done,
             void *doneTag)
{
    seen.calls.push_back(std::string("notify ") + accountType + " " + address + " " + to + " " + contentType);
    // User and subject are checked here and left out of the log, so a test that gets this far must
    // use alice's account and the subject "Hello".
    EXPECT_EQ(std::u16string(user), u"alice");
    EXPECT_EQ(std::u16string(subject), u"Hello");
    // Copied, because the test compares the text after the call has returned and the engine may
    // have freed its buffer by then.
    seen.notified = text;
    // A refusal returns without touching the callback. The caller gets either a failed return or a
    // completion, not both.
    if (seen.notifyAnswer != ZQ_RSNoError)
        return seen.notifyAnswer;
    // Both branches deliver the same status and return ZQ_RSNoError; they differ only in whether
    // the callback runs before this function returns.
    if (notifyAtOnce)
        done(doneTag, seen.notifyCompletes);
    else
        ZQ_Engine_ProcessQueueOpCompletion(done, doneTag, seen.notifyCompletes);
    return ZQ_RSNoError;
}

// The operations receive their tag as a void pointer, and ownStart prints this one as the "T" in
// its log entry.
char kTag[] = "T";

// Fixture for the sending side. A send needs an account from withStore() and a type from reg()
// with the same name, because the engine goes from the account to its type by name.
class Accounts : public EngineTest {
protected:
    void SetUp() override
    {
        // The record is a global, so settings would carry over from one test to the next;
        // SendStepsForwardAndCompleteAsTasks, for one, leaves textAnswer at ZQ_RSDeviceError.
        seen = Seen();
        notifyAtOnce = false;
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        /* Completions still on their way are delivered (and freed). */
        EXPECT_EQ(runUntilIdle(), ZQ_RSNoError);
        // Comes last, since the queue can only be drained while the engine is still up.
        EngineTest::TearDown();
    }
    // Left out of SetUp() because AccountOperationsNeedTheStore has to run without a store. It
    // adds accounts only; the types of the same names are registered by the tests that want them.
    // A failing ASSERT_EQ leaves this helper, not the calling test.
    void withStore()
    {
        ASSERT_EQ(fake_accounts::registerStore(), ZQ_RSNoError);
        fake_accounts::put(u"alice", "OWN", "own@host", ZQ_ENGINE_ACCOUNT_SENDS);
        fake_accounts::put(u"alice", "NOTE", "+3120", ZQ_ENGINE_ACCOUNT_NOTIFIES);
        // No test registers a type of this name, so the account can be found while its type
        // cannot.
        fake_accounts::put(u"alice", "GONE", "x", ZQ_ENGINE_ACCOUNT_SENDS);
        // No flags at all, so the account neither sends nor notifies.
        fake_accounts::put(u"alice", "BARE", "y", 0);
    }
    // Asks the fake store directly instead of going through the engine, so the result is the
    // store's own handle. A failed find is reported but does not stop the test.
    ZQ_Res_Handle account(const char *type, const char *address)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(fake_accounts::find(ZQ_Res_Handle{0, 0}, u"alice", type, address, ZQ_ENGINE_FIND_EXACT, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        return h;
    }
    // Registers with the arguments in the order name, tag, change, content, send, notify, flags,
    // address types, required ids, optional ids and resulting handle. The change operation and
    // both id lists are null here.
    ZQ_Res_Handle reg(const char *name, const ZQ_Engine_AccountTypeSend *send, ZQ_Engine_AccountTypeNotifyFunc n,
                      ZQ_Engine_AccountTypeContentFunc c = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_AccountTypeRegister(name, kTag, nullptr, c, send, n, 0, 0x3, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        return h;
    }
    // Counts the live resources of one type. Tests use it to show that a finished, aborted or
    // refused operation left nothing behind. The status is ignored, so n stays 0 if the query does
    // not write it.
    uint32_t used(uint16_t type)
    {
        uint32_t n = 0;
        ZQ_Res_TypeQuery(type, nullptr, nullptr, &n);
        return n;
    }
};

// Registers a type for each combination of operations and compares the stored flags with those
// passed in. Bit 0x1 follows the send operations and bit 0x8 the notify operation, whatever the
// caller asked for; other bits are kept.
TEST_F(Accounts, RegistrationDerivesTheSendAndNotifyFlags)
{
    struct Case {
        const char *name;
        bool send;
        bool notify;
        // SEND passes 0x48: 0x8 is dropped for want of a notify operation, 0x40 is kept and 0x1 is
        // added, which gives 0x41. NEITHER passes 0xB and keeps only 0x2. Its address types drop
        // from 0x6 to 0 as well, since it has no way to deliver to them.
        uint32_t flagsIn, flagsOut, addressTypesOut;
    } const cases[] = {
        {"BOTH", true, true, 0x0, 0x9, 0x6},         {"SEND", true, false, 0x8 | 0x40, 0x41, 0x6},
        {"NOTIFY", false, true, 0x1, 0x8, 0x6},      {"NEITHER", false, false, 0x1 | 0x8 | 0x2, 0x2, 0x0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZQ_Res_Handle h;
        ASSERT_EQ(ZQ_Engine_AccountTypeRegister(c.name, kTag, nullptr, nullptr, c.send ? &kOwnSend : nullptr,
                                                c.notify ? notify : nullptr, c.flagsIn, 0x6, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        uint32_t flags = 0, addressTypes = 0;
        ASSERT_EQ(ZQ_Engine_AccountTypeQuery(c.name, &flags, &addressTypes, nullptr, nullptr, nullptr, nullptr),
                  ZQ_RSNoError);
        EXPECT_EQ(flags, c.flagsOut);
        EXPECT_EQ(addressTypes, c.addressTypesOut);
    }
    /* Send and notify: the type's own send operations are used. */
    withStore();
    // The types of the loop are still registered, so this account finds the BOTH type with its two
    // kinds of operation.
    fake_accounts::put(u"alice", "BOTH", "b", ZQ_ENGINE_ACCOUNT_SENDS);
    ZQ_Res_Handle send;
    ASSERT_EQ(ZQ_Engine_AccountSendStart(account("BOTH", "b"), "to", u"Hello", "text/plain", &send, nullptr, nullptr),
              ZQ_RSNoError);
    ASSERT_FALSE(seen.calls.empty());
    // A "start" entry means that ownStart ran. Had the notify adapter been chosen, nothing would
    // have been logged before the finish.
    EXPECT_EQ(seen.calls.back(), "start T BOTH b to text/plain");
    EXPECT_EQ(ZQ_Engine_AccountSendAbort(send), ZQ_RSNoError);
}

// The id lists end at a zero, which does not count towards the sixteen. One id more refuses the
// whole registration; the list is not cut short.
TEST_F(Accounts, RequiredAndOptionalIdsHoldSixteen)
{
    std::vector<uint32_t> sixteen, seventeen;
    for (uint32_t i = 1; i <= 16; i++)
        sixteen.push_back(0x10000000u + i);
    // Copied before the terminators go on, so each list ends in its own zero: 16 ids and a zero in
    // one, 17 ids and a zero in the other.
    seventeen = sixteen;
    seventeen.push_back(0x10000011u);
    sixteen.push_back(0);
    seventeen.push_back(0);
    // Only 5 and 6 count. The 7 lies behind the first zero and must not be picked up.
    const uint32_t stopsAtZero[] = {5, 6, 0, 7, 0};

    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_AccountTypeRegister("A", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, sixteen.data(),
                                            stopsAtZero, &h),
              ZQ_RSNoError);
    uint32_t requiredCount = 0, optionalCount = 0;
    const uint32_t *required = nullptr, *optional = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountTypeQuery("A", nullptr, nullptr, &requiredCount, &required, &optionalCount, &optional),
              ZQ_RSNoError);
    ASSERT_EQ(requiredCount, 16u);
    // The sixteenth id is 0x10000000 + 16, which is 0x10000010. Reading it shows that the last
    // slot is used.
    EXPECT_EQ(required[15], 0x10000010u);
    ASSERT_EQ(optionalCount, 2u);
    EXPECT_EQ(optional[1], 6u);

    // The first round makes the required list too long, the second the optional one. The other
    // list is null each time, so each limit is tested by itself.
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which);
        EXPECT_EQ(ZQ_Engine_AccountTypeRegister("B", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                                which == 0 ? seventeen.data() : nullptr,
                                                which == 1 ? seventeen.data() : nullptr, &h),
                  ZQ_RSBufferOverflow);
        // The refused name must not be findable, or a half-registered type would remain.
        EXPECT_EQ(ZQ_Engine_AccountTypeQuery("B", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  ZQ_RSNotFound);
    }
    // Only "A" is left, so the refused registrations gave back their resources too.
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_TYPE), 1u);
}

// A name holds at most 31 characters and the table at most 39 types. A name that is too long, one
// already taken and a full table each have a status of their own.
TEST_F(Accounts, NamesAndTableLimits)
{
    ZQ_Res_Handle h;
    std::string longest(31, 'n'), tooLong(32, 'n');
    EXPECT_EQ(ZQ_Engine_AccountTypeRegister(tooLong.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                            nullptr, nullptr, &h),
              ZQ_RSInvalidParameter);
    // A query with such a name is an invalid parameter too, not a name that was not found.
    EXPECT_EQ(ZQ_Engine_AccountTypeQuery(tooLong.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_AccountTypeRegister(longest.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                            nullptr, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountTypeRegister(longest.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                            nullptr, nullptr, &h),
              ZQ_RSAlreadyExists);
    /* Names compare byte for byte. */
    EXPECT_EQ(ZQ_Engine_AccountTypeQuery("NNN", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSNotFound);
    // T1 to T38 join the 31-character name, which makes 39 and fills the table.
    for (int i = 1; i < 39; i++) {
        std::string name = "T" + std::to_string(i);
        ASSERT_EQ(ZQ_Engine_AccountTypeRegister(name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                                nullptr, nullptr, &h),
                  ZQ_RSNoError);
    }
    // The deregistration below relies on h still being the handle of T38 after this refusal.
    EXPECT_EQ(ZQ_Engine_AccountTypeRegister("ONE MORE", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                            nullptr, &h),
              ZQ_RSTooMany);
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_TYPE), 39u);
    /* Deregistering makes room; the handle is then stale. */
    ASSERT_EQ(ZQ_Engine_AccountTypeDeregister(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountTypeDeregister(h), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_AccountTypeActivate(h), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_AccountTypeRegister("ONE MORE", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                            nullptr, &h),
              ZQ_RSNoError);
}

// The last two slots are kept free of names and set to null: five slots hold three names, four
// slots only two. Names that do not fit give ZQ_RSIncomplete.
TEST_F(Accounts, ListWritesAtMostTwoFewerNamesThanSlots)
{
    ZQ_Res_Handle h;
    for (const char *name : {"SMS", "MAIL", "NEWS"})
        ASSERT_EQ(ZQ_Engine_AccountTypeRegister(name, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                                nullptr, &h),
                  ZQ_RSNoError);
    // One element more than the largest size passed, so that a write past the end shows up as a
    // lost "junk".
    const char *list[6];
    for (auto &p : list)
        p = "junk";
    ASSERT_EQ(ZQ_Engine_AccountTypeList(5, list), ZQ_RSNoError);
    std::vector<std::string> names;
    // A null is replaced by text because building a std::string from a null pointer is undefined.
    for (int i = 0; i < 3; i++)
        names.push_back(list[i] ? list[i] : "(null)");
    // Sorted first, so the test does not depend on the order in which the types are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MAIL", "NEWS", "SMS"}));
    EXPECT_EQ(list[3], nullptr);
    EXPECT_EQ(list[4], nullptr);
    EXPECT_STREQ(list[5], "junk");

    // The array still holds three names from the call before, so slot 2 is only null if this call
    // cleared it.
    ASSERT_EQ(ZQ_Engine_AccountTypeList(4, list), ZQ_RSIncomplete);
    EXPECT_NE(list[0], nullptr);
    EXPECT_NE(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(list[3], nullptr);

    // With one slot there is no room for a name, but the slot is still set to null.
    EXPECT_EQ(ZQ_Engine_AccountTypeList(1, list), ZQ_RSIncomplete);
    EXPECT_EQ(list[0], nullptr);
    // With no slots the array is not touched, so it may be null.
    EXPECT_EQ(ZQ_Engine_AccountTypeList(0, nullptr), ZQ_RSIncomplete);
}

// The handle is arbitrary and was never given out. ZQ_RSNotInitialized shows that the store is
// checked before the handle is looked up; with a store, an unknown send handle gives
// ZQ_RSNotFound.
TEST_F(Accounts, AccountOperationsNeedTheStore)
{
    ZQ_Res_Handle send, any{1, 1};
    const char *ct = nullptr;
    EXPECT_EQ(ZQ_Engine_AccountContentType(any, &ct, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountSendStart(any, "to", u"s", "text/plain", &send, nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountSendText(any, 1, u"x", nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountSendFinish(any, nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountSendAbort(any), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountNotify(any, "to", u"s", "text/plain", u"x", nullptr, nullptr), ZQ_RSNotInitialized);
}

// Two kinds of failure are kept apart: ZQ_RSNotFound when the type or the send does not exist,
// ZQ_RSWrongState when the type exists but lacks the operation.
TEST_F(Accounts, MissingTypesAndOperations)
{
    withStore();
    reg("OWN", &kOwnSend, nullptr);
    reg("BARE", nullptr, nullptr);
    ZQ_Res_Handle send;
    const char *ct = nullptr;
    /* GONE has no registered type. */
    EXPECT_EQ(ZQ_Engine_AccountSendStart(account("GONE", "x"), "to", u"s", "text/plain", &send, nullptr, nullptr),
              ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_AccountContentType(account("GONE", "x"), &ct, nullptr), ZQ_RSNotFound);
    /* A type without start, content or notify. */
    EXPECT_EQ(ZQ_Engine_AccountSendStart(account("BARE", "y"), "to", u"s", "text/plain", &send, nullptr, nullptr),
              ZQ_RSWrongState);
    // OWN is registered with send operations only, so both content and notify are absent.
    EXPECT_EQ(ZQ_Engine_AccountContentType(account("OWN", "own@host"), &ct, nullptr), ZQ_RSWrongState);
    EXPECT_EQ(ZQ_Engine_AccountNotify(account("OWN", "own@host"), "to", u"s", "text/plain", u"x", nullptr, nullptr),
              ZQ_RSWrongState);
    EXPECT_EQ(ZQ_Engine_AccountSendText(ZQ_Res_Handle{3, 3}, 1, u"x", nullptr, nullptr), ZQ_RSNotFound);
}

// The content type asked for is matched against the list that content() returns, before the type's
// start operation is called.
TEST_F(Accounts, ContentTypeMustBeAccepted)
{
    withStore();
    reg("OWN", &kOwnSend, nullptr, content);
    // A quality of 0 marks a type as not acceptable, so text/html is refused although its name is
    // in the list.
    seen.accepted = "text/plain, text/html;q=0";
    const char *ct = nullptr;
    uint32_t max = 0;
    ASSERT_EQ(ZQ_Engine_AccountContentType(account("OWN", "own@host"), &ct, &max), ZQ_RSNoError);
    EXPECT_STREQ(ct, seen.accepted);
    EXPECT_EQ(max, 160u);
    struct Case {
        const char *asked;
        ZQ_RS expected;
    } const cases[] = {{"image/jpeg", ZQ_RSDataNotDisplayable},
                       {"text/html", ZQ_RSDataNotDisplayable},
                       {"text/plain", ZQ_RSNoError}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        ZQ_Res_Handle send{0, 0};
        // Earlier rounds and the content query above have logged calls too, and the count below is
        // for this start alone.
        seen.calls.clear();
        EXPECT_EQ(ZQ_Engine_AccountSendStart(account("OWN", "own@host"), "to", u"s", c.asked, &send, nullptr,
                                             nullptr),
                  c.expected);
        // A refused type stops after "content", so ownStart never sees it.
        EXPECT_EQ(seen.calls.size(), c.expected == ZQ_RSNoError ? 2u : 1u); /* content [, start] */
        if (c.expected == ZQ_RSNoError) {
            EXPECT_EQ(ZQ_Engine_AccountSendAbort(send), ZQ_RSNoError);
        }
    }
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_SEND), 0u);
}

// Follows one send through the type's own operations. The engine forwards each step at once,
// returns its status directly and queues the completion, although the fakes complete inside the
// call.
TEST_F(Accounts, SendStepsForwardAndCompleteAsTasks)
{
    withStore();
    ZQ_Res_Handle type = reg("OWN", &kOwnSend, nullptr);
    ZQ_Res_Handle send;
    char start[] = "start", text[] = "text", data[] = "data", finish[] = "finish";
    // Stays raised over all the steps, so any completion delivered before the test drains the
    // queue is caught.
    seen.insideCall = true;
    ASSERT_EQ(ZQ_Engine_AccountSendStart(account("OWN", "own@host"), "bob", u"s", "text/plain", &send, completion,
                                         start),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 3, u"abc", completion, text), ZQ_RSNoError);
    seen.textAnswer = ZQ_RSDeviceError;
    // The failure is returned and not completed as well, which is why the log has two texts and
    // the completions only one.
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 3, u"abc", completion, text), ZQ_RSDeviceError);
    /* The failed step left the send alive. */
    EXPECT_EQ(ZQ_Engine_AccountSendData(send, 2, "xy", completion, data), ZQ_RSNoError);
    // kOwnSend has no file operation. The refusal leaves no trace in the log or the completions.
    EXPECT_EQ(ZQ_Engine_AccountSendFile(send, ZQ_Res_Handle{1, 1}, completion, data), ZQ_RSWrongState);
    /* A type that goes away mid-send still finishes with its operations. */
    ASSERT_EQ(ZQ_Engine_AccountTypeDeregister(type), ZQ_RSNoError);
    // Returns ZQ_RSNoError because ownFinish accepted the step; its ZQ_RSDeviceError comes later
    // through the completion.
    EXPECT_EQ(ZQ_Engine_AccountSendFinish(send, completion, finish), ZQ_RSNoError);
    seen.insideCall = false;
    EXPECT_FALSE(seen.completedInside);
    EXPECT_TRUE(seen.completions.empty());
    // The send is freed by the finish itself, before its completions are delivered, so the handle
    // is already stale below.
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_SEND), 0u);
    EXPECT_EQ(ZQ_Engine_AccountSendAbort(send), ZQ_RSNotFound);

    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"start T OWN own@host bob text/plain", "text 42 3", "text 42 3",
                                                     "data 2", "finish 42"}));
    EXPECT_EQ(seen.completions, (std::vector<std::pair<std::string, ZQ_RS>>{{"start", ZQ_RSNoError},
                                                                             {"text", ZQ_RSNoError},
                                                                             {"data", ZQ_RSNoError},
                                                                             {"finish", ZQ_RSDeviceError}}));
}

// A type with a notify operation but no send operations can still be sent to: the adapter gathers
// the texts and makes a single notify call at the finish.
TEST_F(Accounts, NotifyAdapterCollectsTheText)
{
    withStore();
    reg("NOTE", nullptr, notify, content);
    char start[] = "start", text[] = "text", finish[] = "finish";
    ZQ_Res_Handle send;
    ASSERT_EQ(ZQ_Engine_AccountSendStart(account("NOTE", "+3120"), "bob", u"Hello", "text/plain", &send, completion,
                                         start),
              ZQ_RSNoError);
    // The adapter keeps the gathered text in a resource of its own, next to the send.
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_NOTIFY), 1u);
    // Sized around the limit of 160 that content() reports: 100 + 61 = 161 is refused, 100 + 60 =
    // 160 fits exactly.
    std::u16string hundred(100, u'a'), sixtyOne(61, u'b');
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 100, hundred.c_str(), completion, text), ZQ_RSNoError);
    // A text that does not fit is refused whole. Were a part of it kept, the 60 characters that
    // follow would no longer fit.
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 61, sixtyOne.c_str(), completion, text), ZQ_RSBufferOverflow);
    // The count decides how much is taken, not the terminator: 60 of the 61 characters.
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 60, sixtyOne.c_str(), completion, text), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 1, u"c", completion, text), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Engine_AccountSendData(send, 1, "d", completion, text), ZQ_RSUnsupportedOperation);
    EXPECT_EQ(ZQ_Engine_AccountSendFile(send, ZQ_Res_Handle{1, 1}, completion, text), ZQ_RSUnsupportedOperation);
    // notifyAnswer is left alone, so notify() accepts the call and the failure travels only
    // through the completion.
    seen.notifyCompletes = ZQ_RSDeviceError;
    EXPECT_EQ(ZQ_Engine_AccountSendFinish(send, completion, finish), ZQ_RSNoError);
    // notify() has already run when the finish returns; only the completion waits for the queue.
    EXPECT_EQ(seen.notified, hundred + std::u16string(60, u'b'));
    EXPECT_TRUE(seen.completions.empty());
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    // The start and the two accepted texts complete by themselves. The four refused steps have
    // returned their status and add nothing here.
    EXPECT_EQ(seen.completions, (std::vector<std::pair<std::string, ZQ_RS>>{{"start", ZQ_RSNoError},
                                                                             {"text", ZQ_RSNoError},
                                                                             {"text", ZQ_RSNoError},
                                                                             {"finish", ZQ_RSDeviceError}}));
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_NOTIFY), 0u);
    ASSERT_FALSE(seen.calls.empty());
    EXPECT_EQ(seen.calls.back(), "notify NOTE +3120 bob text/plain");
}

// Covers the adapter's limits at their edges, then the ways a send can end without a completion.
TEST_F(Accounts, NotifyAdapterLimitsAndFailures)
{
    withStore();
    reg("NOTE", nullptr, notify);
    ZQ_Res_Handle note = account("NOTE", "+3120"), send;
    /* Without content the limit is 4095 characters. */
    ASSERT_EQ(ZQ_Engine_AccountSendStart(note, "bob", u"Hello", "image/png", &send, nullptr, nullptr), ZQ_RSNoError);
    std::u16string most(4095, u'x');
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 4096, most.c_str(), nullptr, nullptr), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 4095, most.c_str(), nullptr, nullptr), ZQ_RSNoError);
    // The 4095 characters have filled the buffer, so even one more is refused.
    EXPECT_EQ(ZQ_Engine_AccountSendText(send, 1, u"y", nullptr, nullptr), ZQ_RSBufferOverflow);
    // An abort drops the text without calling notify() and frees the adapter's state.
    EXPECT_EQ(ZQ_Engine_AccountSendAbort(send), ZQ_RSNoError);
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_NOTIFY), 0u);

    /* Every text must fit its field. */
    std::string to127(127, 't'), to128(128, 't');
    std::u16string subject255(255, u's'), subject256(256, u's');
    std::string type63(63, 'c'), type64(64, 'c');
    struct Case {
        const char *to;
        const ZQ_WCHAR *subject;
        const char *contentType;
        ZQ_RS expected;
    } const cases[] = {
        {to127.c_str(), subject255.c_str(), type63.c_str(), ZQ_RSNoError},
        {to128.c_str(), u"s", "text/plain", ZQ_RSInvalidParameter},
        {"bob", subject256.c_str(), "text/plain", ZQ_RSInvalidParameter},
        {"bob", u"s", type64.c_str(), ZQ_RSInvalidParameter},
    };
    for (const Case &c : cases) {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_AccountSendStart(note, c.to, c.subject, c.contentType, &h, nullptr, nullptr), c.expected);
        if (c.expected == ZQ_RSNoError) {
            EXPECT_EQ(ZQ_Engine_AccountSendAbort(h), ZQ_RSNoError);
        }
    }
    // The refused starts must not leave a half-made send or adapter state behind.
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_SEND), 0u);
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_NOTIFY), 0u);

    /* A notify that fails at once: the failure comes back, nothing is
     * completed, the state is gone. */
    char finish[] = "finish";
    ASSERT_EQ(ZQ_Engine_AccountSendStart(note, "bob", u"Hello", "text/plain", &send, nullptr, nullptr), ZQ_RSNoError);
    // Set after the start, because notify() is not called until the finish.
    seen.notifyAnswer = ZQ_RSDeviceError;
    EXPECT_EQ(ZQ_Engine_AccountSendFinish(send, completion, finish), ZQ_RSDeviceError);
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_NOTIFY), 0u);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_TRUE(seen.completions.empty());
}

// Sets notifyAtOnce so that notify() completes before it returns. The engine must still hold the
// caller's completion back, both for a direct notify and for one made through the adapter.
TEST_F(Accounts, NotifyCompletingInsideTheCallStillCompletesLater)
{
    withStore();
    reg("NOTE", nullptr, notify);
    notifyAtOnce = true;
    char direct[] = "direct", finish[] = "finish";
    seen.insideCall = true;
    ASSERT_EQ(ZQ_Engine_AccountNotify(account("NOTE", "+3120"), "bob", u"Hello", "text/plain", u"hi", completion,
                                      direct),
              ZQ_RSNoError);
    // The text arrives during the call; only the completion is put off.
    EXPECT_EQ(seen.notified, u"hi");
    ZQ_Res_Handle send;
    // The start has no completion, so the finish is the only step of this send that gets recorded.
    ASSERT_EQ(ZQ_Engine_AccountSendStart(account("NOTE", "+3120"), "bob", u"Hello", "text/plain", &send, nullptr,
                                         nullptr),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountSendFinish(send, completion, finish), ZQ_RSNoError);
    seen.insideCall = false;
    EXPECT_TRUE(seen.completions.empty());
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_FALSE(seen.completedInside);
    // The queue keeps the order in which the calls were made.
    EXPECT_EQ(seen.completions, (std::vector<std::pair<std::string, ZQ_RS>>{{"direct", ZQ_RSNoError},
                                                                             {"finish", ZQ_RSNoError}}));
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_NOTIFY), 0u);
}

// Unlike a send with the type's own operations, which outlives its type, the adapter needs the
// type again at the finish and fails with ZQ_RSNotFound when it is gone.
TEST_F(Accounts, NotifyAdapterOfATypeGoneBeforeTheFinish)
{
    withStore();
    ZQ_Res_Handle type = reg("NOTE", nullptr, notify);
    ZQ_Res_Handle send;
    char finish[] = "finish";
    ASSERT_EQ(ZQ_Engine_AccountSendStart(account("NOTE", "+3120"), "bob", u"Hello", "text/plain", &send, nullptr,
                                         nullptr),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountTypeDeregister(type), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountSendFinish(send, completion, finish), ZQ_RSNotFound);
    // The failed finish has still ended the send and freed the gathered state, so the caller has
    // nothing to abort.
    EXPECT_EQ(used(ZQ_RES_TYPE_ACCOUNT_NOTIFY), 0u);
    // The type has no content operation, so an empty log means that notify() was not called.
    EXPECT_EQ(seen.calls.size(), 0u);
}

}  // namespace
