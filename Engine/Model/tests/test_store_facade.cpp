/* The store facades' contract through fake stores: readiness, registration
 * and removal, forwarding and the traces every store interface makes. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_facade.h"
#include "zq_trace_capture.h"
#include "zq_trace.h"

namespace {

/* Resource types of the modules' range: no module runs here. */
constexpr uint16_t kHandlerType = 200;
constexpr uint16_t kObjectType = 201;
constexpr uint16_t kOtherType = 202;

/* A store of two slots; every call is logged, find answers `answer`. */
typedef ZQ_RS (*FindFunc)(ZQ_Res_Handle record, uint32_t flags);
typedef ZQ_RS (*ReleaseFunc)(ZQ_Res_Handle record, uint16_t commit);
// The operations are members so that a caller can pick one by member pointer, such as
// &Functions::find. A null member stands for an operation the store does not offer.
struct Functions {
    FindFunc find;
    ReleaseFunc release;
};

std::vector<std::string> calls;
// The status find gives back; a test sets it to choose the store's answer. It is global, so SetUp
// puts it back to success.
ZQ_RS answer = ZQ_RSNoError;

ZQ_RS find(ZQ_Res_Handle record, uint32_t flags)
{
    calls.push_back("find " + std::to_string(record.l1) + " " + std::to_string(flags));
    return answer;
}

ZQ_RS release(ZQ_Res_Handle record, uint16_t commit)
{
    calls.push_back("release " + std::to_string(record.l1) + " " + std::to_string(commit));
    return ZQ_RSNoError;
}

class StoreFacade : public testing::Test {
protected:
    // Tracing is initialised once for the suite, while the printer and the patterns are set anew
    // for each test.
    static void SetUpTestSuite() { ASSERT_EQ(ZQ_Trace_Initialize(), 0); }
    void SetUp() override
    {
        ZQ_Trace_PrinterSet(zqTraceCapture);
        ZQ_Trace_FormatSet(nullptr);
        // All three severities are switched on, as the tests compare whole traces.
        // EachInterfaceTracesUnderItsOwnLabel also expects lines of Engine:TestOther, so this
        // pattern has to cover that label too.
        for (int severity : {ZQ_TRACE_SEV_INFO, ZQ_TRACE_SEV_WARN, ZQ_TRACE_SEV_FAIL})
            ASSERT_EQ(ZQ_Trace_PatternSet(severity, "Engine:Test"), 0);
        ASSERT_EQ(ZQ_Res_TypeCreate(kOtherType, "Other", 8, TRUE), ZQ_RSNoError);
        calls.clear();
        answer = ZQ_RSNoError;
        // Taking the trace also empties it, so what the set-up itself traced does not show up in a
        // test's first comparison.
        zqTraceTake();
    }
    void TearDown() override
    {
        for (int severity : {ZQ_TRACE_SEV_INFO, ZQ_TRACE_SEV_WARN, ZQ_TRACE_SEV_FAIL})
            ZQ_Trace_PatternSet(severity, nullptr);
        ZQ_Trace_PrinterSet(nullptr);
        // Resources a test left behind go before their type, since a type in use cannot be
        // removed. The results are not checked, because a test that stopped its store has already
        // removed some of these types.
        for (uint16_t type : {kHandlerType, kObjectType, kOtherType}) {
            ZQ_Res_Iterate(
                type,
                [](ZQ_Res_Handle handle, void *, void *context) -> ZQ_RS {
                    // The lambda captures nothing, as it must convert to a plain callback, so the
                    // type reaches it through the context pointer.
                    ZQ_Res_Destroy(*static_cast<uint16_t *>(context), &handle);
                    return ZQ_RSNoError;
                },
                &type);
            ZQ_Res_TypeDestroy(type);
        }
    }
};

/* ---- One registration at a time ---- */

struct Handler {
    ZQ_Res_Handle handle;
    Functions functions;
};
using Single = ZqEngineSingleStore<Handler, Functions>;

TEST_F(StoreFacade, BeforeTheStartEveryCallAnswersNotInitialized)
{
    Single store{"Engine:Test", kHandlerType, ZQ_RSWrongState, ZqStoreRemoval::Begun};
    ZQ_Res_Handle handle{0, 0};
    EXPECT_EQ(store.add("Add", Functions{find, release}, &handle), ZQ_RSNotInitialized);
    EXPECT_EQ(store.remove("Remove", ZQ_Res_Handle{1, 1}), ZQ_RSNotInitialized);
    // An unstarted facade reports its own failure even for an untraced call. Unlike add and
    // remove, call writes no line when it begins, so Find appears in the trace below once.
    EXPECT_EQ(store.call("Find", &Functions::find, ZqStoreAnswer::Untraced, ZQ_Res_Handle{1, 1}, 5u),
              ZQ_RSNotInitialized);
    EXPECT_EQ(store.registered(), nullptr);
    EXPECT_EQ(zqTraceTake(), "I Engine:Test Add\n"
                      "F Engine:Test Add: failed (Not initialized)\n"
                      "I Engine:Test Remove\n"
                      "F Engine:Test Remove: failed (Not initialized)\n"
                      "F Engine:Test Find: failed (Not initialized)\n");
    EXPECT_TRUE(calls.empty());
}

TEST_F(StoreFacade, OneRegistrationAtATime)
{
    Single store{"Engine:Test", kHandlerType, ZQ_RSWrongState, ZqStoreRemoval::Announced};
    ASSERT_EQ(store.start("LibStart", "Test Handler"), ZQ_RSNoError);
    ZQ_Res_Handle first{0, 0}, second{0, 0};
    EXPECT_EQ(store.add("Add", Functions{find, release}, nullptr), ZQ_RSInvalidParameter);
    // With the trailing false a set with a null function is refused. Without that argument the
    // facade takes such a set, as AnswersPassThroughTracedAsAsked relies on.
    EXPECT_EQ(store.add("Add", Functions{find, nullptr}, &first, false), ZQ_RSInvalidParameter);
    zqTraceTake();
    ASSERT_EQ(store.add("Add", Functions{find, release}, &first), ZQ_RSNoError);
    EXPECT_EQ(zqTraceTake(), "I Engine:Test Add\nI Engine:Test Add: success\n");
    EXPECT_EQ(store.add("Add", Functions{find, release}, &second), ZQ_RSAlreadyExists);
    EXPECT_EQ(zqTraceTake(), "I Engine:Test Add\nF Engine:Test Add: failed (Already exists)\n");
    /* The first stays registered. */
    EXPECT_EQ(store.call("Find", &Functions::find, ZqStoreAnswer::Traced, ZQ_Res_Handle{3, 1}, 5u), ZQ_RSNoError);
    EXPECT_EQ(calls, std::vector<std::string>{"find 3 5"});
    /* The type cannot go while registered; dropped, it can. */
    EXPECT_EQ(store.stop("LibStop"), ZQ_RSInUse);
    store.drop();
    EXPECT_EQ(store.registered(), nullptr);
    EXPECT_EQ(store.stop("LibStop"), ZQ_RSNoError);
    EXPECT_FALSE(store.ready());
}

TEST_F(StoreFacade, RemovalTracesAsTheInterfaceDoes)
{
    // Announced traces the beginning and the success, Begun just the beginning, and Quiet neither.
    // The failure to remove a stale handle is traced in all three modes.
    const struct {
        ZqStoreRemoval removal;
        const char *removed;
        const char *stale;
    } cases[] = {
        {ZqStoreRemoval::Announced, "I Engine:Test Remove\nI Engine:Test Remove: success\n",
         "I Engine:Test Remove\nF Engine:Test Remove: failed (Not found)\n"},
        {ZqStoreRemoval::Begun, "I Engine:Test Remove\n",
         "I Engine:Test Remove\nF Engine:Test Remove: failed (Not found)\n"},
        {ZqStoreRemoval::Quiet, "", "F Engine:Test Remove: failed (Not found)\n"},
    };
    for (const auto &c : cases) {
        Single store{"Engine:Test", kHandlerType, ZQ_RSNotInitialized, c.removal};
        ASSERT_EQ(store.start("LibStart", "Test Handler"), ZQ_RSNoError);
        ZQ_Res_Handle handle{0, 0};
        ASSERT_EQ(store.add("Add", Functions{find, release}, &handle), ZQ_RSNoError);
        zqTraceTake();
        EXPECT_EQ(store.remove("Remove", handle), ZQ_RSNoError);
        EXPECT_EQ(zqTraceTake(), c.removed);
        // The same handle a second time: its registration is gone, so the facade must not take it
        // for a current one.
        EXPECT_EQ(store.remove("Remove", handle), ZQ_RSNotFound);
        EXPECT_EQ(zqTraceTake(), c.stale);
        /* Gone: calls find no store, and a new registration may come. */
        EXPECT_EQ(store.call("Find", &Functions::find, ZqStoreAnswer::Untraced, handle, 1u), ZQ_RSNotInitialized);
        EXPECT_EQ(store.add("Add", Functions{find, release}, &handle), ZQ_RSNoError);
        // The registration made just above would keep the type in use, and the stop would fail, so
        // it is dropped first. Each round thus leaves the type free for the next round's start.
        store.drop();
        EXPECT_EQ(store.stop("LibStop"), ZQ_RSNoError);
    }
}

/* The store's answer passes through; which failures are traced. */
TEST_F(StoreFacade, AnswersPassThroughTracedAsAsked)
{
    // WalkEnd keeps quiet about ZQ_RSNotFound alone, the ordinary end of a walk, and still traces
    // other failures. Untraced leaves out the store's failures altogether, and a success is not
    // traced even when asked for.
    const struct {
        ZQ_RS answer;
        ZqStoreAnswer how;
        bool traced;
    } cases[] = {
        {ZQ_RSNoError, ZqStoreAnswer::Traced, false},
        {ZQ_RSNotFound, ZqStoreAnswer::Traced, true},
        {ZQ_RSNotFound, ZqStoreAnswer::WalkEnd, false},
        {ZQ_RSInternalInconsistency, ZqStoreAnswer::WalkEnd, true},
        {ZQ_RSInternalInconsistency, ZqStoreAnswer::Untraced, false},
    };
    Single store{"Engine:Test", kHandlerType, ZQ_RSWrongState, ZqStoreRemoval::Begun};
    ASSERT_EQ(store.start("LibStart", "Test Handler"), ZQ_RSNoError);
    ZQ_Res_Handle handle{0, 0};
    // The release slot is left null on purpose, for the empty-slot checks at the end.
    ASSERT_EQ(store.add("Add", Functions{find, nullptr}, &handle), ZQ_RSNoError);
    zqTraceTake();
    for (const auto &c : cases) {
        answer = c.answer;
        EXPECT_EQ(store.call("Find", &Functions::find, c.how, ZQ_Res_Handle{4, 1}, 2u), c.answer);
        const std::string expected =
            c.traced ? std::string("F Engine:Test Find: failed (") + ZQ_RS_ToString(c.answer) + ")\n" : "";
        EXPECT_EQ(zqTraceTake(), expected);
    }
    /* An empty slot: the interface's answer, traced, and nothing called. */
    calls.clear();
    // ZQ_RSWrongState is the status given to the facade's constructor for a missing store or slot.
    // It is the facade's own failure, so it is traced although the call asks for Untraced.
    EXPECT_EQ(store.call("Release", &Functions::release, ZqStoreAnswer::Untraced, handle, uint16_t{2}),
              ZQ_RSWrongState);
    ReleaseFunc fn = nullptr;
    // slotFor gives the same status and trace as call but runs nothing itself, which is why the
    // line appears twice in the trace.
    EXPECT_EQ(store.slotFor("Release", &Functions::release, &fn), ZQ_RSWrongState);
    EXPECT_EQ(zqTraceTake(),
              "F Engine:Test Release: failed (Wrong state)\nF Engine:Test Release: failed (Wrong state)\n");
    EXPECT_TRUE(calls.empty());
    store.drop();
    store.stop("LibStop");
}

/* A trace point keeps the label of its first use: each interface's facade
 * has its own points. */
TEST_F(StoreFacade, EachInterfaceTracesUnderItsOwnLabel)
{
    // The fields are those of Handler, but a distinct type gives the second facade its own
    // instantiation of the template. With Handler in both, they would share one instantiation and
    // its static data.
    struct OtherHandler {
        ZQ_Res_Handle handle;
        Functions functions;
    };
    Single first{"Engine:Test", kHandlerType, ZQ_RSNotInitialized, ZqStoreRemoval::Begun};
    ZqEngineSingleStore<OtherHandler, Functions> second{"Engine:TestOther", kOtherType, ZQ_RSNotInitialized,
                                                        ZqStoreRemoval::Begun};
    // A label kept from a first use can only show on a repeat, so both facades trace by turns
    // twice and the rounds must read alike.
    for (int round = 0; round < 2; round++) {
        first.fail("One", ZQ_RSNotFound);
        second.fail("Two", ZQ_RSNotFound);
        first.begin("One");
        second.done("Two");
    }
    const std::string once = "F Engine:Test One: failed (Not found)\n"
                             "F Engine:TestOther Two: failed (Not found)\n"
                             "I Engine:Test One\n"
                             "I Engine:TestOther Two: success\n";
    EXPECT_EQ(zqTraceTake(), once + once);
}

TEST_F(StoreFacade, ReadinessCanBeTheComponents)
{
    // Static, so that the captureless lambda below can read it. The facade asks this function for
    // its readiness instead of relying on its own start.
    static bool componentStarted = false;
    Single store{"Engine:Test", kHandlerType, ZQ_RSNotInitialized, ZqStoreRemoval::Begun,
                 [] { return componentStarted; }};
    // start is not called in this test, so the resource type that add needs is created by hand.
    ASSERT_EQ(ZQ_Res_TypeCreate(kHandlerType, "Test Handler", sizeof(Handler), TRUE), ZQ_RSNoError);
    ZQ_Res_Handle handle{0, 0};
    EXPECT_EQ(store.add("Add", Functions{find, release}, &handle), ZQ_RSNotInitialized);
    componentStarted = true;
    EXPECT_EQ(store.add("Add", Functions{find, release}, &handle), ZQ_RSNoError);
    componentStarted = false;
    // While the component is down the facade hides the registration but does not lose it: the slot
    // is found again once the flag returns, without a new add.
    EXPECT_EQ(store.registered(), nullptr);
    EXPECT_EQ(store.slot(&Functions::find), nullptr);
    componentStarted = true;
    EXPECT_EQ(store.slot(&Functions::find), &find);
    EXPECT_EQ(store.remove("Remove", handle), ZQ_RSNoError);
    componentStarted = false;
}

/* ---- Several registrations routed by prefix ---- */

struct Object;
struct RoutedHandler {
    ZQ_Res_Handle handle;
    char prefix[16];
    Functions functions;
    ZQ_ListTag objects;
};
struct Object {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    RoutedHandler *handler;
    ZQ_Res_Handle storeHandle;
};
struct RoutedTraits {
    using Handler = RoutedHandler;
    using Object = ::Object;
    using Functions = ::Functions;
    // Tells the template which list of the handler its engine objects are linked into.
    static constexpr ZQ_ListTag Handler::*objects = &Handler::objects;
    static const Functions &functions(const Object &object) { return object.handler->functions; }
    // The store knows a record by its own handle, not by the engine object's, so this is the
    // handle that gets passed on.
    static ZQ_Res_Handle storeHandle(const Object &object) { return object.storeHandle; }
};
using Routed = ZqEngineRoutedStore<RoutedTraits>;

const std::initializer_list<ZqEngineResType> kRoutedTypes = {
    {kObjectType, "Test", sizeof(Object)},
    {kHandlerType, "Test Handler", sizeof(RoutedHandler)},
};

// The facade creates the handler and the caller then fills in the prefix, cut to 15 characters and
// a terminator. The check uses EXPECT because a fatal assertion cannot stand in a function that
// returns a value, hence the test for null.
RoutedHandler *addRouted(Routed &store, const char *prefix, Functions functions)
{
    RoutedHandler *handler = nullptr;
    EXPECT_EQ(store.add("Add", true, functions, &handler), ZQ_RSNoError);
    if (handler != nullptr)
        snprintf(handler->prefix, sizeof handler->prefix, "%s", prefix);
    return handler;
}

TEST_F(StoreFacade, RoutingTakesTheLongestFittingPrefix)
{
    // For M_20240101 all three prefixes fit, with lengths 0, 1 and 3, so M_2 at index 2 is chosen.
    // For abc with an ab that lacks find, the longer prefix is passed over and the empty one at
    // index 0 serves.
    const struct {
        const char *what;
        std::vector<const char *> prefixes; /* registered in this order */
        std::vector<bool> serving;          /* has the slot */
        const char *name;
        int chosen; /* index, -1: none */
    } cases[] = {
        {"longer wins", {"", "M", "M_2"}, {true, true, true}, "M_20240101", 2},
        {"empty takes the rest", {"", "M", "M_2"}, {true, true, true}, "X1", 0},
        {"nothing fits", {"M"}, {true}, "X1", -1},
        {"equal prefixes: first", {"ab", "ab"}, {true, true}, "abc", 0},
        {"without the slot passed over", {"", "ab"}, {true, false}, "abc", 0},
        {"prefix longer than the name", {"abcd"}, {true}, "abc", -1},
        {"null name: empty prefix only", {"ab", ""}, {true, true}, nullptr, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Routed store{"Engine:Test", kHandlerType, kObjectType, ZQ_RSNoSuchOperation};
        ASSERT_EQ(store.start("LibStart", kRoutedTypes), ZQ_RSNoError);
        std::vector<RoutedHandler *> handlers;
        for (size_t i = 0; i < c.prefixes.size(); i++)
            handlers.push_back(addRouted(store, c.prefixes[i], Functions{c.serving[i] ? find : nullptr, release}));
        RoutedHandler *chosen =
            store.route(c.name, [](const RoutedHandler &h) { return h.functions.find != nullptr; });
        EXPECT_EQ(chosen, c.chosen < 0 ? nullptr : handlers[static_cast<size_t>(c.chosen)]);
        // The handlers are still registered here. Unlike the single store, this stop removes them
        // itself, so it has to succeed.
        ASSERT_EQ(store.stop("LibStop", {kHandlerType, kObjectType}), ZQ_RSNoError);
    }
}

TEST_F(StoreFacade, ShortestPrefixAmongTheServing)
{
    Routed store{"Engine:Test", kHandlerType, kObjectType, ZQ_RSNoSuchOperation};
    ASSERT_EQ(store.start("LibStart", kRoutedTypes), ZQ_RSNoError);
    addRouted(store, "long", Functions{find, release});
    RoutedHandler *s = addRouted(store, "s", Functions{find, release});
    addRouted(store, "t", Functions{find, release});
    addRouted(store, "", Functions{nullptr, release});
    // The empty prefix is the shortest but has no find, so the predicate excludes it. Of s and t,
    // both of length 1, the one registered first is chosen.
    EXPECT_EQ(store.shortest([](const RoutedHandler &h) { return h.functions.find != nullptr; }), s);
    store.stop("LibStop", {kHandlerType, kObjectType});
}

TEST_F(StoreFacade, EngineObjectsReachTheirStore)
{
    Routed store{"Engine:Test", kHandlerType, kObjectType, ZQ_RSNoSuchOperation};
    ASSERT_EQ(store.start("LibStart", kRoutedTypes), ZQ_RSNoError);
    EXPECT_EQ(zqTraceTake(), "I Engine:Test LibStart\nI Engine:Test LibStart: success\n");
    RoutedHandler *handler = addRouted(store, "", Functions{find, nullptr});
    Object *object = nullptr;
    // wrap creates the engine object and links it into the handler's list. The handler pointer and
    // the store's handle are the caller's to fill in, and call needs both to reach the store.
    ASSERT_EQ(store.wrap(handler, &object), ZQ_RSNoError);
    object->handler = handler;
    object->storeHandle = ZQ_Res_Handle{9, 1};
    EXPECT_EQ(handler->objects.fwd, &object->list);
    zqTraceTake();
    /* The store's own handle goes first. */
    EXPECT_EQ(store.call("Find", object->handle, &Functions::find, 6u), ZQ_RSNoError);
    EXPECT_EQ(calls, std::vector<std::string>{"find 9 6"});
    EXPECT_EQ(store.call("Release", object->handle, &Functions::release, uint16_t{2}), ZQ_RSNoSuchOperation);
    EXPECT_EQ(zqTraceTake(), "F Engine:Test Release: failed (No such operation)\n");
    /* A handle of nothing. */
    ZQ_Res_Handle stale = object->handle;
    // Unlinked before it is destroyed, or the handler's list would keep a pointer to an object
    // that is gone.
    ZQ_List_Delete(&object->list);
    ZQ_Res_Destroy(kObjectType, &stale);
    EXPECT_EQ(store.call("Find", object->handle, &Functions::find, 6u), ZQ_RSNotFound);
    EXPECT_EQ(zqTraceTake(), "F Engine:Test Find: failed (Not found)\n");
    /* What the stores leave is dropped at the stop, each warned of. */
    ASSERT_EQ(store.wrap(handler, &object), ZQ_RSNoError);
    // The text is taken before the stop, which drops the object it is read from.
    const std::string left = ZQ_Res_HandleToString(object->handle);
    ASSERT_EQ(store.stop("LibStop", {kObjectType, kHandlerType}), ZQ_RSNoError);
    // rfind from position 0 answers 0 just when the trace starts with this text, so the lines that
    // follow, such as those about the handler, are left open. The object type is stopped first,
    // which puts its warning first.
    EXPECT_EQ(zqTraceTake().rfind("I Engine:Test LibStop\nW Engine:Test LibStop: 201:" + left + " still present\n", 0),
              0u);
    EXPECT_FALSE(store.ready());
    EXPECT_EQ(store.lookup("Find", ZQ_Res_Handle{1, 1}, &object), ZQ_RSNotInitialized);
}

}  // namespace
