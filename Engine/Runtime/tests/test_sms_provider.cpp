/* The SMS provider registry with providers of the test's own. */
#include "engine_test.h"
#include "zq_res.h"
#include "zq_sms_provider.h"

namespace {

/* A provider whose behaviour each test sets. */
struct Provider {
    // A test changes these before the call that should fail: the callbacks read them at the moment
    // they run, so one provider can fail a close first and pass the next.
    ZQ_RS openResult = ZQ_RSNoError;
    ZQ_RS closeResult = ZQ_RSNoError;
    int opens = 0, sends = 0, closes = 0, receives = 0;
    // The completion and tag of the latest open. providerOpen only stores them, so an open stays
    // pending until the test itself calls openDone(openTag, rs).
    ZQ_Engine_OpCompletion openDone = nullptr;
    void *openTag = nullptr;
};
// Registration takes no tag for the provider, so the callbacks reach the running test's counters
// through this pointer. SetUp must set it before a callback can run.
Provider *current = nullptr;

ZQ_RS providerOpen(const ZQ_WCHAR *, const char *, uint32_t, const ZQ_Message_Item *, ZQ_Res_Handle *sms,
                   ZQ_Engine_OpCompletion done, void *tag)
{
    // The handle {7, 7} written below is the provider's own; the test gets a different one, the
    // channel handle, from ZQ_Engine_SMSOpen.
    current->opens++;
    *sms = ZQ_Res_Handle{7, 7};
    current->openDone = done;
    current->openTag = tag;
    return current->openResult;
}
ZQ_RS providerClose(ZQ_Res_Handle *sms)
{
    // The engine must hand back the handle that providerOpen wrote, not the channel handle the
    // test closes.
    EXPECT_EQ(sms->l1, 7u);
    current->closes++;
    return current->closeResult;
}
ZQ_RS providerSend(ZQ_Res_Handle *, const ZQ_WCHAR *, const char *, ZQ_SMS_Message *, ZQ_Engine_OpCompletion, void *)
{
    current->sends++;
    return ZQ_RSNoError;
}
ZQ_RS providerReceive(ZQ_Res_Handle *, ZQ_Engine_SMSReceiveCompletion, void *)
{
    current->receives++;
    return ZQ_RSNoError;
}

// Counts completions as well as keeping the last status, so that a missing or doubled call shows.
struct Opened {
    int calls = 0;
    ZQ_RS rs = ZQ_RSNoError;
};
void openedDone(void *tag, ZQ_RS rs)
{
    static_cast<Opened *>(tag)->calls++;
    static_cast<Opened *>(tag)->rs = rs;
}

class SMSProviderTest : public EngineTest {
protected:
    Provider provider;
    void SetUp() override
    {
        // Set ahead of the engine's own setup, so that the pointer never still leads to the
        // provider of an earlier test, which is gone by then.
        current = &provider;
        EngineTest::SetUp();
    }
    // Each name gets the same four callbacks, so the counters in provider add up over all the
    // names a test registers.
    ZQ_RS add(const char *name, uint32_t flags = 0, const uint32_t *req = nullptr, const uint32_t *opt = nullptr,
              ZQ_Res_Handle *h = nullptr)
    {
        // Takes the registration handle when the caller passes no h and so has no need to
        // deregister.
        ZQ_Res_Handle own;
        return ZQ_Engine_SMSRegister(name, flags, providerOpen, req, opt, providerClose, providerSend,
                                     providerReceive, h ? h : &own);
    }
    // Asks the resource registry rather than the provider, which shows whether the engine itself
    // still holds a channel.
    uint32_t channels()
    {
        uint32_t used = 0;
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_SMS, nullptr, nullptr, &used);
        return used;
    }
};

TEST_F(SMSProviderTest, RegisterListAndQuery)
{
    // Twenty ids without a closing zero: the registry has to stop at its own limit, keeping 1 to
    // 15 and putting a zero at index 15.
    const uint32_t req[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const uint32_t opt[] = {40, 41, 0};
    ASSERT_EQ(add("SMS GSM", ZQ_ENGINE_SMS_CAN_RECEIVE, req, opt), ZQ_RSNoError);
    ASSERT_EQ(add("SMS ISDN"), ZQ_RSNoError);
    ASSERT_EQ(add("SMS Modem"), ZQ_RSNoError);
    const char *names[3] = {};
    // Starts at 9 so that a call that leaves it unwritten fails. With room for two of the three
    // providers, the first two registered come back.
    uint32_t count = 9;
    ASSERT_EQ(ZQ_Engine_SMSProviders(2, &count, names), ZQ_RSNoError);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "SMS GSM");
    EXPECT_STREQ(names[1], "SMS ISDN");
    ASSERT_EQ(ZQ_Engine_SMSProviders(0, &count, names), ZQ_RSNoError);
    EXPECT_EQ(count, 0u);

    uint32_t flags = 0;
    const uint32_t *reqs = nullptr, *opts = nullptr;
    ASSERT_EQ(ZQ_Engine_SMSProviderQuery("SMS GSM", &flags, &reqs, &opts), ZQ_RSNoError);
    EXPECT_EQ(flags, ZQ_ENGINE_SMS_CAN_RECEIVE);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(reqs[i], static_cast<uint32_t>(i + 1));
    EXPECT_EQ(reqs[15], 0u) << "fifteen ids are kept";
    EXPECT_EQ(opts[0], 40u);
    EXPECT_EQ(opts[2], 0u);
    // Each output may be null, which makes the query a plain test for a name. The next line shows
    // that case counts.
    EXPECT_EQ(ZQ_Engine_SMSProviderQuery("SMS ISDN", nullptr, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SMSProviderQuery("sms gsm", &flags, nullptr, nullptr), ZQ_RSNotFound);
}

TEST_F(SMSProviderTest, NamesTheRegistryRefuses)
{
    EXPECT_EQ(add(std::string(31, 'n').c_str()), ZQ_RSNoError);
    // 31 characters are the longest name taken, 32 bytes with the closing zero.
    EXPECT_EQ(add(std::string(32, 'n').c_str()), ZQ_RSBufferOverflow);
    ASSERT_EQ(add("SMS GSM"), ZQ_RSNoError);
    /* A second provider under a name would never be reached. */
    EXPECT_EQ(add("SMS GSM"), ZQ_RSAlreadyExists);
    uint32_t count = 0;
    const char *names[4];
    ZQ_Engine_SMSProviders(4, &count, names);
    // The name of 31 characters and one "SMS GSM": neither refused call left an entry.
    EXPECT_EQ(count, 2u);
}

TEST_F(SMSProviderTest, OpenSendReceiveClose)
{
    ASSERT_EQ(add("SMS GSM"), ZQ_RSNoError);
    Opened opened;
    ZQ_Res_Handle ch;
    ASSERT_EQ(ZQ_Engine_SMSOpen(u"user", "SMS GSM", "+4930123", 0, nullptr, &ch, openedDone, &opened), ZQ_RSNoError);
    EXPECT_EQ(opened.calls, 0);
    provider.openDone(provider.openTag, ZQ_RSNoError);
    EXPECT_EQ(opened.calls, 1);
    ZQ_SMS_Message msg{};
    // providerSend never calls its completion, so the result and the sends counter are what show
    // that the call got through.
    EXPECT_EQ(ZQ_Engine_SMSSend(ch, u"user", "+4930123", &msg, openedDone, &opened), ZQ_RSNoError);
    auto kept = [](void *, ZQ_SMS_Message *, const ZQ_Engine_SMSReceived *) -> ZQ_RS { return ZQ_RSNoError; };
    EXPECT_EQ(ZQ_Engine_SMSReceive(ch, kept, nullptr), ZQ_RSNoError);
    EXPECT_EQ(provider.sends, 1);
    EXPECT_EQ(provider.receives, 1);
    provider.closeResult = ZQ_RSDeviceError;
    EXPECT_EQ(ZQ_Engine_SMSClose(ch), ZQ_RSDeviceError);
    EXPECT_EQ(channels(), 1u) << "a failing close keeps the channel";
    provider.closeResult = ZQ_RSNoError;
    // Works only because the failed close kept the channel; the handle is stale from here on.
    EXPECT_EQ(ZQ_Engine_SMSClose(ch), ZQ_RSNoError);
    EXPECT_EQ(channels(), 0u);
    EXPECT_EQ(ZQ_Engine_SMSSend(ch, u"user", "+4930123", &msg, openedDone, &opened), ZQ_RSNotFound);
}

TEST_F(SMSProviderTest, OpenThatFailsAtOnceLeavesNoChannel)
{
    ASSERT_EQ(add("SMS ISDN"), ZQ_RSNoError);
    provider.openResult = ZQ_RSNoLineFree;
    Opened opened;
    ZQ_Res_Handle ch{0, 0};
    EXPECT_EQ(ZQ_Engine_SMSOpen(u"user", "SMS ISDN", "+4930123", 0, nullptr, &ch, openedDone, &opened),
              ZQ_RSNoLineFree);
    EXPECT_EQ(channels(), 0u);
    EXPECT_EQ(ch.l1, 0u);
    EXPECT_EQ(ch.l2, 0u);
    /* Even if the provider called the completion before failing. */
    provider.openDone(provider.openTag, ZQ_RSNoLineFree);
    // The caller has already learned of the failure from the return value, so a completion would
    // report it twice.
    EXPECT_EQ(opened.calls, 0);
}

TEST_F(SMSProviderTest, OpenThatFailsLaterEndsTheChannel)
{
    ASSERT_EQ(add("SMS Modem"), ZQ_RSNoError);
    Opened opened;
    ZQ_Res_Handle ch;
    ASSERT_EQ(ZQ_Engine_SMSOpen(u"user", "SMS Modem", "+4930123", 0, nullptr, &ch, openedDone, &opened), ZQ_RSNoError);
    provider.openDone(provider.openTag, ZQ_RSTimedOut);
    EXPECT_EQ(opened.rs, ZQ_RSTimedOut);
    ZQ_SMS_Message msg{};
    // The failed completion has removed the channel without a close from the test.
    EXPECT_EQ(ZQ_Engine_SMSSend(ch, u"user", "+4930123", &msg, openedDone, &opened), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_SMSOpen(u"user", "SMS None", "+4930123", 0, nullptr, &ch, openedDone, &opened),
              ZQ_RSNotFound);
}

TEST_F(SMSProviderTest, DeregisteredProviderIsGone)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(add("SMS GSM", 0, nullptr, nullptr, &h), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SMSDeregister(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SMSDeregister(h), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_SMSProviderQuery("SMS GSM", nullptr, nullptr, nullptr), ZQ_RSNotFound);
    // Deregistering frees the name; otherwise this would give ZQ_RSAlreadyExists.
    EXPECT_EQ(add("SMS GSM"), ZQ_RSNoError);
}

}  // namespace
