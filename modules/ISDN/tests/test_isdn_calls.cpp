/* The ISDN module on the engine with the database module, its CAPI side
 * played by the scripted controller: voice calls recorded to WAV files
 * that Python's wave module reads back, faxes stored as MIME documents,
 * missed calls journalled, the answer delay on the test clock, two calls
 * at once, calls nobody takes refused, and no call record left behind. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi_fake.h"
#include "isdn_alerts.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_message.h"

namespace {

using namespace store_test;
using capi_fake::Fake;
using capi_fake::Sent;

// Ids of the settings in an account's message. The values travel as strings, so a delay is written
// "15" and a switch "yes", "no" or "on".
const uint32_t kAnswerDelay = 0x40239000, kMessageFile = 0x4023A004, kTakeMessage = 0x4023B000,
               kLogRinging = 0x4023C000, kLogAnonymous = 0x4023D000, kStationId = 0x4023F000;
// Both are on controller 1 (low byte) and differ in the connection byte, so two calls can run side
// by side.
const uint32_t kPlci1 = 0x0101, kPlci2 = 0x0201;

// Returns what the command prints to standard output; error output is included only if the command
// redirects it. The status is the one from pclose, where 0 means a clean exit, or -1 if the
// command could not be started.
std::string Shell(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    *status = pclose(f);
    return out;
}

// A file that cannot be opened gives an empty vector and no error, so callers that depend on the
// contents have to check for that.
std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns copies of the journal fields the tests look at, so it stays usable after the journal entry
// has been released.
struct Event {
    uint32_t type;
    std::string address, file, originator;
    std::u16string subject, originatorName;
    int32_t originatorType;
};

class IsdnCalls : public StoreEngine {
protected:
    IsdnCalls()
        : StoreEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_FILE_MODULE, ZQ_JOURNAL_MODULE, ZQ_SQLITE_MODULE,
                       ZQ_ISDN_MODULE})
    {
    }

    // Prepares the configuration and the scripted controller but does not start the engine. A test
    // can therefore still change the fake before it calls start().
    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<database><file type='string' value='isdn.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        // The fake is a single instance shared by the tests of this program, so scripts and
        // messages from the test before must go.
        Fake::instance().reset();
        /* The engine's later load of the module finds this one. */
        lib = dlopen(ZQ_ISDN_MODULE, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        // The setter is looked up in the loaded module, so the backend lands in the copy of the
        // code that the engine will run. It must be set before the module starts and registers
        // with CAPI.
        auto set = reinterpret_cast<void (*)(const ZQ_CAPI_Backend *)>(dlsym(lib, "ZQ_ISDN_CAPIBackendSet"));
        ASSERT_NE(set, nullptr);
        set(Fake::instance().backend());
    }
    void TearDown() override
    {
        // A test that failed before start() has no engine to stop. After the stop no connection
        // record may be left, whatever the test did with its calls.
        if (running) {
            stopEngine();
            EXPECT_EQ(moduleResUsed("ISDN CAPI Connection", true), 0u);
        }
        // Released after the engine has stopped and the records are counted, so this reference
        // keeps the module loaded until then.
        if (lib)
            dlclose(lib);
        StoreEngine::TearDown();
    }

    // Has to come before account(), storeFile() and journal(), which work with Alice's handle. The
    // administrator signs on first, with the password from the configuration, because creating
    // Alice needs that handle.
    void start()
    {
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
        addUser(admin, u"alice", u"pw");
        alice = signedOn(u"alice", u"pw");
    }

    // Creates one of Alice's accounts and fills in flags and settings while the entry is held; the
    // committing release makes them take effect. The items are a list of pairs and not a map, so
    // that a test can give the same id twice.
    void account(const char *type, const char *address, std::vector<std::pair<uint32_t, std::string>> items,
                 uint32_t flags = ZQ_ENGINE_ACCOUNT_RECEIVES)
    {
        ZQ_Res_Handle h{0, 0}, msg{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, type, address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                        &info, &msg, &h),
                  ZQ_RSNoError);
        info->flags = flags;
        for (auto &it : items)
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, it.first, it.second.c_str()), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    // Stores a file for Alice under the key that an account's kMessageFile item then names.
    void storeFile(const char *key, const std::vector<uint8_t> &bytes)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_FileFind(alice, nullptr, key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(bytes.size()), bytes.data()), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* A stored file's bytes and MIME type. */
    std::vector<uint8_t> fileBytes(const std::string &key, std::string *mimeType = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        EXPECT_EQ(ZQ_Engine_FileFind(alice, nullptr, key.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        // Without an entry there is no handle to read or release. The failed EXPECT above has
        // already marked the test.
        if (!info)
            return {};
        if (mimeType)
            *mimeType = info->mimeType;
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        uint32_t got = 0;
        // Reads in pieces of up to 4096 bytes. The end of the file shows as a successful read of 0
        // bytes, and an error ends the loop as well.
        while (ZQ_Engine_FileRead(h, sizeof buf, buf, &got) == ZQ_RSNoError && got > 0)
            out.insert(out.end(), buf, buf + got);
        EXPECT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return out;
    }

    /* Alice's journal in time order. */
    std::vector<Event> journal()
    {
        // Walks the journal by time: the first search takes the earliest entry, and each later one
        // asks for the entry after the time just found. The first search without a result ends the
        // walk.
        std::vector<Event> out;
        ZQ_Time t{0, 0};
        uint32_t mode = ZQ_ENGINE_FIND_FIRST;
        for (;;) {
            ZQ_Res_Handle h{0, 0};
            ZQ_Time found{0, 0};
            ZQ_Engine_TableJournalEntry *e = nullptr;
            if (ZQ_Engine_JournalFind(alice, nullptr, &t, mode, nullptr, &found, &e, nullptr, &h) != ZQ_RSNoError)
                break;
            // The strings are copied while the entry is held, before the release below.
            out.push_back({e->type, e->address, e->file, e->originator, e->subject, e->originatorName,
                           e->originatorType});
            EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
            t = found;
            mode = ZQ_ENGINE_FIND_NEXT;
        }
        return out;
    }


    /* A WAV file made by Python's wave module: 8-bit samples at 8000 per
     * second following a ramp. */
    std::vector<uint8_t> greeting(unsigned samples)
    {
        // The samples repeat the ramp 0, 7, 14 and so on modulo 256. The WAV header comes on top
        // of the given number of samples, so the file is longer than what should be played.
        const std::string path = (dir / "greeting.wav").string();
        int status = 0;
        Shell("python3 -c \"import wave; w = wave.open('" + path +
                  "', 'wb'); w.setnchannels(1); w.setsampwidth(1); w.setframerate(8000); "
                  "w.writeframes(bytes((i * 7) % 256 for i in range(" +
                  std::to_string(samples) + "))); w.close()\"",
              &status);
        EXPECT_EQ(status, 0);
        return ReadFile(path);
    }

    /* Checks the recording against the line bytes with Python's wave and
     * audioop. */
    void expectRecording(const std::string &key, const std::vector<uint8_t> &line)
    {
        std::string mime;
        const std::vector<uint8_t> wav = fileBytes(key, &mime);
        EXPECT_EQ(mime, "audio/wav");
        const std::string wavPath = (dir / "rec.wav").string(), linePath = (dir / "line.raw").string();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Python opens it. The same goes for the line below.
        std::ofstream(wavPath, std::ios::binary).write(reinterpret_cast<const char *>(wav.data()), wav.size());
        std::ofstream(linePath, std::ios::binary).write(reinterpret_cast<const char *>(line.data()), line.size());
        int status = 0;
        // Error output is merged in so that a failure shows its reason. The output is compared as
        // a whole, and -W ignore keeps Python's warnings, such as one about the deprecated
        // audioop, from spoiling the match.
        const std::string out =
            Shell("python3 -W ignore " ZQ_VOICE_WAV_CHECK " " + wavPath + " " + linePath + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        // One line byte becomes one frame of the recording, so a lost or repeated block shows in
        // the count.
        EXPECT_EQ(out, "frames " + std::to_string(line.size()) + "\n");
    }

    // Byte i of block b is seed + 31 * b + 13 * i modulo 256; with seed 3, byte 2 of block 1 is 3
    // + 31 + 26 = 60. Neighbouring blocks differ, so swapped ones are noticed, and different seeds
    // tell two callers apart.
    static std::vector<std::vector<uint8_t>> callerBlocks(unsigned count, unsigned size, uint8_t seed)
    {
        std::vector<std::vector<uint8_t>> blocks;
        for (unsigned b = 0; b < count; b++) {
            std::vector<uint8_t> v(size);
            for (unsigned i = 0; i < size; i++)
                v[i] = static_cast<uint8_t>(seed + b * 31 + i * 13);
            blocks.push_back(v);
        }
        return blocks;
    }
    static std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &blocks)
    {
        std::vector<uint8_t> out;
        for (auto &b : blocks)
            out.insert(out.end(), b.begin(), b.end());
        return out;
    }

    // Both sessions stay empty handles until start() has signed the users on.
    ZQ_Res_Handle admin{0, 0}, alice{0, 0};
    void *lib = nullptr;
};

// Follows one answered call from ringing to the stored recording. The called number 0305551234
// reaches the account 5551234 because its end matches.
TEST_F(IsdnCalls, VoiceCallPlaysGreetingAndBeepThenRecordsTheCaller)
{
    start();
    storeFile("greeting.wav", greeting(3000));
    account("ISDN Voice", "5551234",
            {{kAnswerDelay, "0"}, {kMessageFile, "greeting.wav"}, {kTakeMessage, "yes"}, {kLogRinging, "yes"},
             {kLogAnonymous, "no"}});
    const auto blocks = callerBlocks(4, 512, 3);
    // The 3 equals the number of blocks the module is expected to send: two of greeting and one of
    // beep. The caller's own four blocks follow in the script.
    Fake::instance().play(kPlci1, capi_fake::voiceCall(1, "0305551234", "0301234567", 3, blocks));
    runFor(1);
    Fake &f = Fake::instance();
    EXPECT_TRUE(f.callsDone());
    ASSERT_EQ(f.count(kPlci1, CAPI_ALERT, CAPI_REQ), 1u);
    const std::vector<Sent> answer = f.of(kPlci1, CAPI_CONNECT, CAPI_RESP);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].reject, 0);
    EXPECT_EQ(answer[0].b1, 1);
    EXPECT_EQ(answer[0].b2, 1);
    EXPECT_EQ(answer[0].b3, 0);
    const std::vector<Sent> data = f.of(kPlci1, CAPI_DATA_B3, CAPI_REQ);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].data.size(), 2048u);
    // The greeting's 3000 samples go out as 2048 + 952 bytes. The short block is not padded, the
    // beep does not share it, and the WAV header is not played.
    EXPECT_EQ(data[1].data.size(), 3000u - 2048u);
    EXPECT_EQ(data[2].data.size(), 2048u) << "the beep";
    EXPECT_NE(data[0].handle, 0);
    // Each of the caller's blocks must be answered, otherwise the controller would run out of
    // receive buffers.
    EXPECT_EQ(f.count(kPlci1, CAPI_DATA_B3, CAPI_RESP), blocks.size());
    EXPECT_EQ(f.count(kPlci1, CAPI_DISCONNECT, CAPI_RESP), 1u);

    const std::vector<Event> j = journal();
    ASSERT_EQ(j.size(), 1u) << "the ringing reaches handlers only";
    // The mask drops the top byte of the type. In these tests 2 is an answered call and 1 a
    // ringing or missed one.
    EXPECT_EQ(j[0].type & 0xFFFFFF, 2u);
    EXPECT_EQ(j[0].address, "5551234");
    // rfind with position 0 can match only at the start, so this checks the prefix of the file
    // name.
    EXPECT_EQ(j[0].file.rfind("ISDN Voice 5551234 ", 0), 0u) << j[0].file;
    expectRecording(j[0].file, joined(blocks));
    EXPECT_EQ(isdnAlerts(905).size(), 1u);
    EXPECT_EQ(isdnAlerts(904).size(), 1u);
    // Counted while the engine is still running, so the records must go with the end of the call
    // and not with the shutdown.
    EXPECT_EQ(moduleResUsed("ISDN CAPI Connection"), 0u);
    EXPECT_EQ(moduleResUsed("ISDN Buffer"), 0u);
}

// With no greeting the beep is the one block sent. The value "on" switches recording on just as
// "yes" does, and the service here is CIP 16, telephony, instead of speech. The recording must
// hold the caller's 2 * 300 bytes and nothing of the beep.
TEST_F(IsdnCalls, VoiceAccountWithoutGreetingRecordsAfterTheBeep)
{
    start();
    account("ISDN Voice", "5551234", {{kAnswerDelay, "0"}, {kTakeMessage, "on"}});
    const auto blocks = callerBlocks(2, 300, 9);
    Fake::instance().play(kPlci1, capi_fake::voiceCall(16, "5551234", "0301234567", 1, blocks));
    runFor(1);
    const std::vector<Sent> data = Fake::instance().of(kPlci1, CAPI_DATA_B3, CAPI_REQ);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data.size(), 2048u);
    const std::vector<Event> j = journal();
    ASSERT_EQ(j.size(), 1u);
    expectRecording(j[0].file, joined(blocks));
}

TEST_F(IsdnCalls, FaxCallIsStoredAsMimeWithItsPages)
{
    start();
    account("ISDN Fax", "777", {{kAnswerDelay, "0"}, {kStationId, "+49 30 777"}, {kLogRinging, "yes"}});
    // ReadFile gives an empty result for a missing file, so the next line stops the test before an
    // empty fax is played.
    const std::vector<uint8_t> sff = ReadFile(ZQ_FAX_DATA_DIR "/letter.sff");
    ASSERT_FALSE(sff.empty());
    Fake::instance().play(kPlci1, capi_fake::faxCall(17, "030777", "0309999", sff, 1000, 2, "+1 555 0100"));
    runFor(1);
    Fake &f = Fake::instance();
    const std::vector<Sent> answer = f.of(kPlci1, CAPI_CONNECT, CAPI_RESP);
    ASSERT_EQ(answer.size(), 1u);
    // In CAPI protocol 4 on all three layers is T.30 group 3 fax, where a voice call uses 1, 1 and
    // 0.
    EXPECT_EQ(answer[0].b1, 4);
    EXPECT_EQ(answer[0].b2, 4);
    EXPECT_EQ(answer[0].b3, 4);
    /* resolution, format, station id, head line */
    const std::string station = "+49 30 777", head = "Ostrel Quelvane";
    // Two 16-bit words, both 0, are followed by two strings with a length byte each. With a
    // station id of 10 characters and a head line of 15 this makes 4 + 1 + 10 + 1 + 15 = 31 bytes.
    std::vector<uint8_t> config = {0, 0, 0, 0, static_cast<uint8_t>(station.size())};
    config.insert(config.end(), station.begin(), station.end());
    config.push_back(static_cast<uint8_t>(head.size()));
    config.insert(config.end(), head.begin(), head.end());
    EXPECT_EQ(answer[0].b3Config, config);

    const std::vector<Event> j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type & 0xFFFFFF, 2u);
    // The sender is named by the station id its fax machine sent, not by the calling number
    // 0309999.
    EXPECT_EQ(j[0].subject, u"Fax of 2 pages from +1 555 0100");
    EXPECT_EQ(j[0].originatorName, u"+1 555 0100");
    std::string mime;
    const std::vector<uint8_t> doc = fileBytes(j[0].file, &mime);
    EXPECT_EQ(mime, "message/rfc822");
    const std::string path = (dir / "fax.eml").string(), out = (dir / "pages").string();
    fs::create_directories(out);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(doc.data()), doc.size());
    int status = 0;
    const std::string tree = Shell("python3 " ZQ_FAX_MIME_CHECK " " + path + " " + out, &status);
    EXPECT_EQ(status, 0) << tree;
    size_t images = 0;
    // Each search starts one character after the last hit, so every image part in the listing
    // counts once. There must be one image for each page.
    for (size_t at = tree.find("part image/jpeg"); at != std::string::npos; at = tree.find("part image/jpeg", at + 1))
        images++;
    EXPECT_EQ(images, 2u) << tree;
}

// Both callers give up well before the 15 seconds are over, so neither call is answered. The one
// with a number leaves a journal entry of type 1 without a file.
TEST_F(IsdnCalls, CallerHangingUpWhileRingingIsAMissedCall)
{
    start();
    account("ISDN Voice", "5551234", {{kAnswerDelay, "15"}, {kTakeMessage, "yes"}, {kLogAnonymous, "no"}});
    Fake::instance().play(kPlci1, capi_fake::hangUpWhileRinging(1, "5551234", "0301234567"));
    /* no number: not journalled without LOGANONYMOUS */
    Fake::instance().play(kPlci2, capi_fake::hangUpWhileRinging(1, "5551234", ""));
    runFor(1);
    EXPECT_EQ(Fake::instance().count(kPlci1, CAPI_CONNECT, CAPI_RESP), 0u);
    const std::vector<Event> j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type & 0xFFFFFF, 1u);
    EXPECT_TRUE(j[0].file.empty());
    // Goes past the 15 seconds, to 21 in all. An answer timer still alive after the hang-up would
    // send a CONNECT_RESP here.
    runFor(20);
    EXPECT_EQ(Fake::instance().count(kPlci1, CAPI_CONNECT, CAPI_RESP), 0u) << "the timer ended with the call";
}

// After 9 seconds the call must still ring, and after 11 it must be answered, which brackets the
// delay of 10. The rest of the call then plays without further waiting.
TEST_F(IsdnCalls, AnswerDelayRunsOnTheEngineClock)
{
    start();
    account("ISDN Voice", "5551234", {{kAnswerDelay, "10"}, {kTakeMessage, "yes"}});
    const auto blocks = callerBlocks(1, 100, 1);
    Fake::instance().play(kPlci1, capi_fake::voiceCall(1, "5551234", "0301234567", 1, blocks));
    runFor(9);
    EXPECT_EQ(Fake::instance().count(kPlci1, CAPI_CONNECT, CAPI_RESP), 0u);
    runFor(2);
    EXPECT_EQ(Fake::instance().count(kPlci1, CAPI_CONNECT, CAPI_RESP), 1u);
    EXPECT_TRUE(Fake::instance().callsDone());
    ASSERT_EQ(journal().size(), 1u);
}

// The calls differ in block count, block size and seed, so their recordings are 600 and 500 bytes
// with different contents. Audio put into the wrong call would fail the comparison.
TEST_F(IsdnCalls, TwoCallsAtOnceOnTwoBChannels)
{
    start();
    account("ISDN Voice", "111", {{kAnswerDelay, "0"}, {kTakeMessage, "yes"}});
    account("ISDN Voice", "222", {{kAnswerDelay, "0"}, {kTakeMessage, "yes"}});
    const auto first = callerBlocks(3, 200, 5), second = callerBlocks(2, 250, 77);
    Fake::instance().play(kPlci1, capi_fake::voiceCall(1, "111", "0301", 1, first));
    Fake::instance().play(kPlci2, capi_fake::voiceCall(1, "222", "0302", 1, second));
    runFor(1);
    EXPECT_TRUE(Fake::instance().callsDone());
    EXPECT_EQ(Fake::instance().of(kPlci1, CAPI_CONNECT, CAPI_RESP).at(0).reject, 0);
    EXPECT_EQ(Fake::instance().of(kPlci2, CAPI_CONNECT, CAPI_RESP).at(0).reject, 0);
    const std::vector<Event> j = journal();
    ASSERT_EQ(j.size(), 2u);
    for (const Event &e : j) {
        SCOPED_TRACE(e.address);
        // The expected audio is chosen by the entry's address, so the order in which the two calls
        // reach the journal does not matter.
        expectRecording(e.file, joined(e.address == "111" ? first : second));
    }
}

// The first call arrives when there is no account at all, the second when there is one for another
// number. Both are refused and leave no journal entry, and just one alert 906 is raised over the
// two calls.
TEST_F(IsdnCalls, CallForNoAccountIsRejected)
{
    start();
    Fake::instance().play(kPlci1, capi_fake::hangUpWhileRinging(1, "999", "0301"));
    runFor(1);
    account("ISDN Voice", "5551234", {{kAnswerDelay, "0"}});
    Fake::instance().play(kPlci2, capi_fake::hangUpWhileRinging(1, "4321", "0301"));
    runFor(1);
    for (uint32_t plci : {kPlci1, kPlci2}) {
        const std::vector<Sent> answer = Fake::instance().of(plci, CAPI_CONNECT, CAPI_RESP);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_NE(answer[0].reject, 0);
        EXPECT_EQ(Fake::instance().count(plci, CAPI_DISCONNECT, CAPI_RESP), 1u);
    }
    EXPECT_EQ(isdnAlerts(906).size(), 1u) << "the account that did not match";
    EXPECT_TRUE(journal().empty());
}

// 0301234 ends in 1234 and is taken, while 0301235 differs in the last digit and is refused.
TEST_F(IsdnCalls, AccountMatchesTheEndOfTheCalledNumber)
{
    start();
    account("ISDN Voice", "1234", {{kAnswerDelay, "0"}});
    Fake::instance().play(kPlci1, capi_fake::hangUpWhileRinging(1, "0301234", "0301"));
    Fake::instance().play(kPlci2, capi_fake::hangUpWhileRinging(1, "0301235", "0301"));
    runFor(1);
    // at(0) throws if no response was sent, which Google Test reports as a failure of this test.
    EXPECT_EQ(Fake::instance().of(kPlci1, CAPI_CONNECT, CAPI_RESP).at(0).reject, 0);
    EXPECT_NE(Fake::instance().of(kPlci2, CAPI_CONNECT, CAPI_RESP).at(0).reject, 0);
}

/* A machine without ISDN (no driver, or a driver without controllers) is
 * no failure: the module starts and a note says that ISDN is not
 * available. */
class IsdnAbsent : public IsdnCalls, public ::testing::WithParamInterface<bool> {};

// With true the driver is there but has no controllers; with false there is a controller but no
// driver. Each run thus has a single cause, and the alert's text must name it.
TEST_P(IsdnAbsent, TheModuleStartsAndANoteSaysSo)
{
    bool driver = GetParam();
    // Changed before start(), because the module looks for the driver and its controllers when the
    // engine starts it.
    Fake::instance().installed = driver;
    Fake::instance().controllers = driver ? 0 : 1;
    start();
    const std::vector<Alert> a = isdnAlerts(901);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].level, 1) << "a note, not a failure";
    ASSERT_EQ(a[0].params.size(), 1u);
    EXPECT_EQ(a[0].params[0], std::u16string(driver ? u"no ISDN controllers found" : u"CAPI driver not installed") +
                                  u"; ISDN is not available on this computer");
    // Committing an account still succeeds without ISDN; the module just does not take it into
    // operation.
    account("ISDN Voice", "5551234", {{kAnswerDelay, "0"}});
    EXPECT_EQ(moduleResUsed("ISDN Account"), 0u);
}

// Bool() runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(DriverOrNone, IsdnAbsent, ::testing::Bool());

// Shared by the handler and the test, since the handler ignores its context pointer. The list
// lives as long as the program, so a test has to clear it before use.
std::vector<std::string> &handled()
{
    static std::vector<std::string> list;
    return list;
}

/* Handlers run for the user's signalled accounts. */
ZQ_RS onEvent(ZQ_Res_Handle, void *, const ZQ_WCHAR *, const char *, const char *, const ZQ_Time *,
              const ZQ_Engine_TableJournalEntry *event, ZQ_Res_Handle, ZQ_Res_Handle)
{
    // Notes type and address as text, so that "1 551234" is ringing for account 551234.
    handled().push_back(std::to_string(event->type & 0xFFFFFF) + " " + event->address);
    return ZQ_RSNoError;
}

// The accounts 1234 and 551234 both match the end of 0305551234. The handler hears of the ringing
// for both, newest first, while the newest alone answers. The call has the same service value 1 as
// the voice calls above, yet it is answered as a fax, so the account decides.
TEST_F(IsdnCalls, RingingReachesHandlersAndTheNewestMatchingAccountAnswers)
{
    start();
    handled().clear();
    ZQ_Res_Handle reg{0, 0};
    ASSERT_EQ(ZQ_Engine_EventHandlerAdd("isdn test", 0xFF, "", "", onEvent, nullptr, &reg), ZQ_RSNoError);
    account("ISDN Voice", "1234", {{kAnswerDelay, "0"}});
    account("ISDN Fax", "551234", {{kAnswerDelay, "0"}});
    // Does not match the called number. It is the one account here with the signals flag, and the
    // handler still hears of the other two.
    account("ISDN Voice", "999", {{kAnswerDelay, "0"}}, ZQ_ENGINE_ACCOUNT_RECEIVES | ZQ_ENGINE_ACCOUNT_SIGNALS);
    Fake::instance().play(kPlci1, capi_fake::hangUpWhileRinging(1, "0305551234", "0301"));
    runFor(1);
    const auto answer = Fake::instance().of(kPlci1, CAPI_CONNECT, CAPI_RESP);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].b3, 4) << "the fax account, activated later, answers";
    EXPECT_EQ(handled(), (std::vector<std::string>{"1 551234", "1 1234"})) << "ringing for each matching account";
    const auto conflicts = isdnAlerts(440);
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(isdnAlerts(906).size(), 1u) << "the account for 999";
    ZQ_Engine_EventHandlerRemove(reg);
}

// Calls the activation directly, without an entry in the database, and counts the module's
// accounts after each step.
TEST_F(IsdnCalls, AccountChangesAdjustTheirOperation)
{
    start();
    struct Case {
        const char *label;
        uint32_t op;
        uint8_t inactive;
        ZQ_RS status;
        uint32_t accountsAfter;
    };
    // The operations are 1 for add, 2 for delete and 3 for update. The rows form one sequence:
    // each starts with the number of accounts the row before left, so they cannot be reordered or
    // run alone.
    const Case cases[] = {
        {"add", 1, 0, ZQ_RSNoError, 1},
        {"add again", 1, 0, ZQ_RSAlreadyExists, 1},
        {"update to inactive deletes", 3, 1, ZQ_RSNoError, 0},
        {"delete of an unknown account", 2, 0, ZQ_RSNoError, 0},
        {"add of an inactive account", 1, 1, ZQ_RSNoError, 0},
        {"update of an unknown inactive account: nothing to run", 3, 1, ZQ_RSNoError, 0},
        {"update of an unknown active account adds", 3, 0, ZQ_RSNoError, 1},
        {"update of a known account", 3, 0, ZQ_RSNoError, 1},
        {"delete", 2, 0, ZQ_RSNoError, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ZQ_Res_Handle msg{0, 0};
        ASSERT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, kAnswerDelay, "3"), ZQ_RSNoError);
        // Zeroed, so apart from the inactive flag each row passes the same empty entry. The
        // message is new for each row and destroyed right after the call.
        ZQ_Engine_TableAccountEntry entry{};
        entry.inactive = c.inactive;
        EXPECT_EQ(ZQ_Engine_AccountActivate(c.op, u"alice", "ISDN Voice", "42", &entry, msg), c.status);
        ZQ_Engine_MessageDestroy(msg);
        EXPECT_EQ(moduleResUsed("ISDN Account"), c.accountsAfter);
    }
}

// Deletes the account in the middle of a call. The account must go at once, while the connection
// and its recording last until the caller hangs up.
TEST_F(IsdnCalls, ClosingAnAccountLetsItsCallsEndCleanly)
{
    start();
    account("ISDN Voice", "5551234", {{kAnswerDelay, "0"}, {kTakeMessage, "yes"}});
    const auto blocks = callerBlocks(2, 400, 21);
    std::vector<capi_fake::Step> steps = capi_fake::voiceCall(1, "5551234", "0301234567", 1, blocks);
    // The last two steps of the script are the hang-up. Without them the connection is still open
    // after the run.
    steps.resize(steps.size() - 2); /* the caller stays on the line */
    Fake::instance().play(kPlci1, steps);
    runFor(1);
    ASSERT_EQ(moduleResUsed("ISDN CAPI Connection"), 1u);
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, "ISDN Voice", "5551234", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    // Found with nothing but the handle asked for, then released with DELETE, which removes the
    // account and takes it out of operation.
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(moduleResUsed("ISDN Account"), 0u);
    EXPECT_EQ(moduleResUsed("ISDN CAPI Connection"), 1u) << "the call goes on";
    // The same script is built again and just its last two steps are played on the same PLCI,
    // which continues the waiting call instead of starting a new one.
    const std::vector<capi_fake::Step> all = capi_fake::voiceCall(1, "5551234", "0301234567", 1, blocks);
    Fake::instance().play(kPlci1, {all.end() - 2, all.end()}); /* now the caller hangs up */
    runFor(1);
    EXPECT_EQ(Fake::instance().count(kPlci1, CAPI_DISCONNECT, CAPI_RESP), 1u);
    EXPECT_EQ(moduleResUsed("ISDN CAPI Connection"), 0u);
    const std::vector<Event> j = journal();
    ASSERT_EQ(j.size(), 1u) << "what was recorded is kept";
    expectRecording(j[0].file, joined(blocks));
}

// Covers unusual settings: a delay above 65535, a station id given twice and a text of 79
// characters.
TEST_F(IsdnCalls, FaxAccountItemsShapeTheAnswer)
{
    start();
    account("ISDN Fax", "777",
            {{kAnswerDelay, "70000"}, {kStationId, "+1 first"}, {kStationId, "+2 second"},
             {0x4023E000, std::string(79, 'h')}});
    Fake::instance().play(kPlci1, capi_fake::hangUpWhileRinging(17, "777", "0301"));
    // The delay works modulo 65536, so 70000 becomes 70000 - 65536 = 4464 seconds. This run stops
    // one second short of that, and the run for the second call goes one second beyond.
    runFor(4463);
    EXPECT_EQ(Fake::instance().count(kPlci1, CAPI_CONNECT, CAPI_RESP), 0u);
    EXPECT_EQ(journal().size(), 1u) << "the caller gave up: a missed call";
    // Drops the messages and scripts of the first call, so what follows can be counted from zero.
    // The journal belongs to the engine and keeps its entry.
    Fake::instance().reset();
    std::vector<capi_fake::Step> steps = capi_fake::faxCall(4, "777", "0301", {}, 1, 0, "");
    Fake::instance().play(kPlci2, steps);
    runFor(4465);
    const auto answer = Fake::instance().of(kPlci2, CAPI_CONNECT, CAPI_RESP);
    ASSERT_EQ(answer.size(), 1u) << "answered after 4464 seconds";
    // Of the two station ids the later one is used. The 79-character text does not appear in the
    // answer, which has the same head line as the fax account above that sets none.
    const std::string station = "+2 second", head = "Ostrel Quelvane";
    std::vector<uint8_t> config = {0, 0, 0, 0, static_cast<uint8_t>(station.size())};
    config.insert(config.end(), station.begin(), station.end());
    config.push_back(static_cast<uint8_t>(head.size()));
    config.insert(config.end(), head.begin(), head.end());
    EXPECT_EQ(answer[0].b3Config, config);
    EXPECT_EQ(journal().size(), 2u) << "a fax without data is a missed call";
    EXPECT_EQ(moduleResUsed("ISDN CAPI Connection"), 0u);
}

}  // namespace
