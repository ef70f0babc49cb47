/* The fixture of the GSM channel tests (sms_line_channel.h): the GSM
 * module with one modem line "phone" on the pseudo-terminal of a simulated
 * GSM phone; what the phone's channel receives recorded. */
#ifndef GSM_CHANNEL_H
#define GSM_CHANNEL_H

#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sms_line_channel.h"
#include "zq_timer.h"
#include "zq_modem_sim_gsm.h"

namespace gsmtest {

using namespace sms_test;

/* Seconds of virtual time since began. */
inline int32_t secondsSince(const ZQ_Time &began)
{
    ZQ_Time now, took;
    ZQ_Engine_ClockNow(&now);
    ZQ_Time_Diff(&now, &began, &took);
    return took.secs;
}

struct Received {
    std::string from;
    std::u16string text;
    int32_t time;
};
/* The receiver: keeps every message from its owners (any sender when it
 * names none), except that the next `failing` ones cannot be kept (as when
 * the journal cannot be written): they are counted in `refused` and
 * answered with `failure`. A message of another sender is not wanted
 * (ZQ_RSRejected). With `recognise`, one whose id and slot it kept before
 * is kept again without being taken twice, unless the phone reports it
 * unread (as the SMS accounts know a message they journalled), or its
 * slot was released since (and not restored). */
struct Inbox {
    std::vector<Received> messages;
    std::vector<std::string> owners;
    std::vector<std::string> ids;   /* of the messages kept */
    std::vector<std::string> slots; /* where the phone held each message kept */
    std::vector<uint32_t> flags;    /* as each message was handed over */
    int ended = 0;                  /* times the channel said nothing more comes */
    int offered = 0;
    int unwanted = 0;
    int again = 0;                  /* handed over again after it was kept */
    int released = 0;               /* slots the phone let go of */
    int restored = 0;               /* of those, slots it kept after all */
    std::vector<bool> standing;     /* whether each id and slot still names its message */
    int failing = 0;
    int refused = 0;
    bool recognise = false;
    ZQ_RS failure = ZQ_RSOSCallFailed;
    static ZQ_RS on(void *tag, ZQ_SMS_Message *sms, const ZQ_Engine_SMSReceived *received)
    {
        auto *inbox = static_cast<Inbox *>(tag);
        if (sms == nullptr) {
            inbox->ended++;
            return ZQ_RSNoError;
        }
        /* The phone let go of a message: its id and slot stand for it no
         * more. */
        if (received != nullptr && (received->flags & ZQ_ENGINE_SMS_RELEASED) != 0) {
            inbox->released++;
            for (size_t i = 0; i < inbox->ids.size(); i++)
                if (inbox->ids[i] == received->id && inbox->slots[i] == received->slot)
                    inbox->standing[i] = false;
            return ZQ_RSNoError;
        }
        /* The phone kept it after all: they stand again. */
        if (received != nullptr && (received->flags & ZQ_ENGINE_SMS_RESTORED) != 0) {
            inbox->restored++;
            for (size_t i = 0; i < inbox->ids.size(); i++)
                if (inbox->ids[i] == received->id && inbox->slots[i] == received->slot)
                    inbox->standing[i] = true;
            return ZQ_RSNoError;
        }
        inbox->offered++;
        if (!inbox->owners.empty() &&
            std::find(inbox->owners.begin(), inbox->owners.end(), sms->address) == inbox->owners.end()) {
            inbox->unwanted++;
            return ZQ_RSRejected;
        }
        const std::string id = received != nullptr ? received->id : "";
        const std::string slot = received != nullptr ? received->slot : "";
        const bool unread = received != nullptr && (received->flags & ZQ_ENGINE_SMS_UNREAD) != 0;
        for (size_t i = 0; inbox->recognise && !id.empty() && !unread && i < inbox->ids.size(); i++)
            if (inbox->standing[i] && inbox->ids[i] == id && inbox->slots[i] == slot) {
                inbox->again++;
                return ZQ_RSNoError;
            }
        if (inbox->failing > 0) {
            inbox->failing--;
            inbox->refused++;
            return inbox->failure;
        }
        ZQ_WCHAR buff[200];
        uint32_t used = 0;
        ZQ_SMS_WTextGet(sms, 200, buff, &used);
        inbox->messages.push_back({sms->address, std::u16string(buff, used), sms->timestamp.secs});
        inbox->ids.push_back(id);
        inbox->slots.push_back(slot);
        inbox->standing.push_back(true);
        inbox->flags.push_back(received != nullptr ? received->flags & ~ZQ_ENGINE_SMS_SLOTTED : 0);
        return ZQ_RSNoError;
    }
};

class GsmChannel : public sms_test::SmsLineChannel {
protected:
    GsmChannel() : SmsLineChannel("gsm", "GSM", ZQ_GSM_MODULE_PATH, "phone", "+4915100000001") {}

    std::unique_ptr<GsmPhone> phone;
    Inbox inbox;

    void closeChannel() override
    {
        if (channelOpen) {
            EXPECT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
        }
    }

    /* Starts the engine with a phone of those capabilities on the line. */
    void start(const GsmPhoneCaps &caps = GsmPhoneCaps(), int readTimeoutSecs = 10)
    {
        phone = std::make_unique<GsmPhone>(sim, caps);
        startEngine("<sms><gsm><read_timeout_secs type='int' value='" + std::to_string(readTimeoutSecs) +
                        "'/></gsm></sms>",
                    [] {
                        const char *names[8];
                        uint32_t n = 0;
                        ZQ_Engine_SMSProviders(8, &n, names);
                        return n == 1;
                    });
    }

    /* Opens a channel on "phone"; returns what the open call said. */
    ZQ_RS openCall(const char *modem = "phone", const char *smsc = nullptr)
    {
        std::vector<ZQ_Message_Item> items;
        if (modem != nullptr)
            items.push_back({0x40229000u, static_cast<uint16_t>(strlen(modem) + 1), modem});
        if (smsc != nullptr)
            items.push_back({0x4022C000u, static_cast<uint16_t>(strlen(smsc) + 1), smsc});
        return ZQ_Engine_SMSOpen(u"alice", "SMS GSM", "+4915112345678", static_cast<uint32_t>(items.size()),
                                 items.data(), &channel, Outcomes::op, &opened);
    }
    /* Opens, waits for the set-up, asks for received messages and waits
     * until the listing of the phone's stored messages that this starts
     * is over. */
    void open(const char *smsc = nullptr)
    {
        ASSERT_EQ(openCall("phone", smsc), ZQ_RSNoError);
        runUntil([&] { return opened.all.size() == 1; });
        ASSERT_EQ(opened.all[0], ZQ_RSNoError);
        channelOpen = true;
        const size_t listed = count(kListing);
        ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
        runUntil([&] { return count(kListing) == listed + 1 && phoneFree(); });
    }
    /* Opens a channel on "phone", waits for its set-up, asks for received
     * messages and runs until done says so (at most 20000 rounds; line
     * names the caller in a failure; call it in ASSERT_NO_FATAL_FAILURE). */
    void openAndReceive(int line, const std::function<bool()> &done)
    {
        ASSERT_EQ(openCall(), ZQ_RSNoError) << "line " << line;
        runUntil([&] { return opened.all.size() == 1; }, line, 20000);
        ASSERT_EQ(opened.all[0], ZQ_RSNoError) << "line " << line;
        channelOpen = true;
        ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError) << "line " << line;
        runUntil(done, line, 20000);
    }
    /* The listing of the phone's stored messages. */
    static constexpr const char *kListing = "AT+CPMS=\"SM\";+CMGL=4";
    /* Whether the phone is free now (nobody holds or waits for it). */
    bool phoneFree() { return lineFree(); }
    /* The first AT+CMGD the phone got that did not follow the read
     * (AT+CMGR) of its own index, the last read before it; "" when none. */
    std::string deleteWithoutItsRead() const
    {
        std::string lastRead;
        for (const std::string &command : sim.commands) {
            if (command.find("+CMGR=") != std::string::npos)
                lastRead = command.substr(command.find("+CMGR=") + 6);
            if (command.compare(0, 8, "AT+CMGD=") == 0 && command.substr(8) != lastRead)
                return command;
        }
        return "";
    }
    /* Every SMS the receiver kept from a slot of the phone's memory ("SM
     * 3") carries the text of the SMS that was stored there (by index);
     * slots lists them in the order they were kept. */
    void expectEachFromItsSlot(const std::map<unsigned, const GsmDeliver *> &stored,
                               std::vector<std::string> *slots = nullptr) const
    {
        for (size_t i = 0; i < inbox.messages.size(); i++) {
            if (inbox.slots[i].empty())
                continue; /* a direct delivery */
            const unsigned index = static_cast<unsigned>(std::stoul(inbox.slots[i].substr(3)));
            const auto at = stored.find(index);
            ASSERT_NE(at, stored.end()) << inbox.slots[i];
            EXPECT_EQ(inbox.messages[i].text, at->second->text) << "journalled under " << inbox.slots[i];
            if (slots != nullptr)
                slots->push_back(inbox.slots[i]);
        }
    }
    /* The receiver kept every SMS stored (by index) once, each from its
     * own slot, and each was deleted only after its own read; it kept
     * others more. */
    void expectEachOnceFromItsSlot(const std::map<unsigned, const GsmDeliver *> &stored, size_t others = 0) const
    {
        EXPECT_EQ(inbox.messages.size(), stored.size() + others);
        std::vector<std::string> slots, expected;
        expectEachFromItsSlot(stored, &slots);
        std::sort(slots.begin(), slots.end());
        for (const auto &s : stored)
            expected.push_back("SM " + std::to_string(s.first));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(slots, expected);
        EXPECT_EQ(deleteWithoutItsRead(), "");
    }
    /* Whether the receiver kept the SMS d from slot ("SM 3"; "" for a
     * direct delivery). */
    bool kept(const std::string &slot, const GsmDeliver &d) const
    {
        for (size_t i = 0; i < inbox.messages.size(); i++)
            if (inbox.slots[i] == slot && inbox.messages[i].text == d.text)
                return true;
        return false;
    }
    size_t count(const std::string &command) const
    {
        size_t n = 0;
        for (const std::string &c : sim.commands)
            n += c == command;
        return n;
    }
};

}  // namespace gsmtest

#endif
