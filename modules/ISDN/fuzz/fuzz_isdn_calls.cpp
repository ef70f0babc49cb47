// Call answering over arbitrary message streams from the controller: the
// module's account and call handling on the engine's core, with a file
// store that keeps files in memory and a greeting stored in it. Each input
// is a mode byte (which accounts exist and how they answer) and frames in
// the scripted controller's framing (see fuzz_capi.cpp). After the stream
// the module disconnects from CAPI: no call record, buffer or open file may
// be left behind. A mode without accounts places an "SMS ISDN" call on the
// first call's PLCI instead and sends one message through it, so that the
// stream plays the SMS centre's side.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "capi_fake.h"
#include "engine_internal.h"
#include "isdn_internal.h"
#include "zq_account.h"
#include "zq_file.h"
#include "zq_http_server.h"
#include "zq_message.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_sms.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_table.h"

// Fills in the module's identity and its four functions. Of these the target calls start;
// connecting and disconnecting are done directly for each input.
extern "C" ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **, ZQ_Module_Func *, ZQ_Module_Func *, ZQ_Module_Func *,
                              ZQ_Module_Func *) noexcept;

namespace {

// An open file works on its own copy of the bytes, so what is written reaches the store only
// through a release that commits.
struct File {
    std::vector<uint8_t> bytes;
    ZQ_Engine_TableFileEntry entry;
    size_t pos = 0;
};
std::map<std::string, std::vector<uint8_t>> stored;
// Open files by the first number of their handle. Map nodes do not move, so the name and entry
// pointers given out by find and query stay valid until release erases the file.
std::map<uint32_t, std::pair<std::string, File>> open;
uint32_t serial = 0;

// Null for a handle that was released or not given out here.
File *held(ZQ_Res_Handle h)
{
    auto it = open.find(h.l1);
    return it == open.end() ? nullptr : &it->second.second;
}

// The low byte of flags chooses the mode: an exact find opens a stored file, a new one starts
// empty even if the name is stored, and other searches find nothing.
ZQ_RS find(ZQ_Res_Handle, const ZQ_WCHAR *, const char *key, uint32_t flags, const ZQ_WCHAR **, const char **name,
           ZQ_Engine_TableFileEntry **info, ZQ_Res_Handle *handle)
{
    File f;
    memset(&f.entry, 0, sizeof f.entry);
    if ((flags & 0xFF) == ZQ_ENGINE_FIND_EXACT) {
        auto it = stored.find(key);
        if (it == stored.end())
            return ZQ_RSNotFound;
        f.bytes = it->second;
    } else if ((flags & 0xFF) != ZQ_ENGINE_FIND_NEW) {
        return ZQ_RSNotFound;
    }
    // Ids start at 1 and keep counting across inputs, so a stale handle does not reach a later
    // file.
    const uint32_t id = ++serial;
    auto &slot = open[id];
    slot = {key, f};
    if (name)
        *name = slot.first.c_str();
    // Points into the map's entry and not into the local f, which ends with this function.
    if (info)
        *info = &slot.second.entry;
    *handle = ZQ_Res_Handle{id, 1};
    return ZQ_RSNoError;
}
// Files here have no parts: a search finds none, and partAdd accepts a part without keeping it.
ZQ_RS partFind(ZQ_Res_Handle, const char *, uint32_t, const char **, ZQ_Engine_TableFilePartEntry **)
{
    return ZQ_RSNotFound;
}
ZQ_RS partAdd(ZQ_Res_Handle, const char *, const ZQ_Engine_TableFilePartEntry *)
{
    return ZQ_RSNoError;
}
ZQ_RS read(ZQ_Res_Handle h, uint32_t size, void *buffer, uint32_t *got)
{
    File *f = held(h);
    if (!f)
        return ZQ_RSNotFound;
    // What is left from the position, or zero at or past the end: at 3000 of 3044 bytes a read of
    // 100 gets 44. The end of the file is thus a success with nothing read.
    const size_t n = std::min<size_t>(size, f->bytes.size() - std::min(f->pos, f->bytes.size()));
    memcpy(buffer, f->bytes.data() + f->pos, n);
    f->pos += n;
    *got = static_cast<uint32_t>(n);
    return ZQ_RSNoError;
}
ZQ_RS seek(ZQ_Res_Handle h, uint32_t offset, int)
{
    File *f = held(h);
    if (!f)
        return ZQ_RSNotFound;
    // The offset counts from the start whatever the last argument is. It may lie past the end;
    // write then fills the gap with zeros.
    f->pos = offset;
    return ZQ_RSNoError;
}
ZQ_RS write(ZQ_Res_Handle h, uint32_t size, const void *bytes)
{
    File *f = held(h);
    if (!f)
        return ZQ_RSNotFound;
    // Grows the file when needed and otherwise overwrites in place, so a header can be rewritten
    // without losing what follows: 4 bytes written at offset 40 of 204 leave the size at 204.
    if (f->bytes.size() < f->pos + size)
        f->bytes.resize(f->pos + size);
    memcpy(f->bytes.data() + f->pos, bytes, size);
    f->pos += size;
    return ZQ_RSNoError;
}
ZQ_RS query(ZQ_Res_Handle h, const ZQ_WCHAR **, const char **name, ZQ_Engine_TableFileEntry **info)
{
    auto it = open.find(h.l1);
    if (it == open.end())
        return ZQ_RSNotFound;
    if (name)
        *name = it->second.first.c_str();
    if (info)
        *info = &it->second.second.entry;
    return ZQ_RSNoError;
}
ZQ_RS release(ZQ_Res_Handle h, uint16_t commit)
{
    auto it = open.find(h.l1);
    if (it == open.end())
        return ZQ_RSNotFound;
    // The limit of 64 files bounds the memory an input can use. Once it is reached, commits are
    // dropped but still reported as successful.
    if (commit == ZQ_ENGINE_RELEASE_COMMIT && stored.size() < 64)
        stored[it->second.first] = it->second.second.bytes;
    open.erase(it);
    return ZQ_RSNoError;
}

/* A WAV greeting of 3000 unsigned 8-bit samples. */
std::vector<uint8_t> greeting()
{
    const uint32_t samples = 3000;
    // The header describes PCM, one channel, 8000 samples a second (0x1F40) and 8 bits. These are
    // 40 bytes; the data length added below makes 44.
    std::vector<uint8_t> w = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a'};
    // RIFF counts everything after its own 8 bytes: 3044 - 8 = 3036, stored as DC 0B 00 00.
    const uint32_t riff = 36 + samples;
    for (int i = 0; i < 4; i++)
        w[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    for (int i = 0; i < 4; i++)
        w.push_back(static_cast<uint8_t>(samples >> (8 * i)));
    // Cut to a byte, the product runs through all 256 values before it repeats, as 7 is odd.
    for (uint32_t i = 0; i < samples; i++)
        w.push_back(static_cast<uint8_t>(i * 7));
    return w;
}

// Activates an account for alice from the given items. The outcome is not checked: if the account
// is refused, the stream just runs without it.
void activate(const char *type, const char *address, std::vector<std::pair<uint32_t, const char *>> items)
{
    ZQ_Res_Handle msg{0, 0};
    if (ZQ_Engine_MessageCreate(&msg, 0, nullptr) != ZQ_RSNoError)
        abort();
    for (auto &it : items)
        ZQ_Engine_MessageStringAdd(msg, it.first, it.second);
    ZQ_Engine_TableAccountEntry entry;
    memset(&entry, 0, sizeof entry);
    ZQ_Engine_AccountActivate(1, u"alice", type, address, &entry, msg);
    // By now takeItems has taken its own lock on the message for an account that was added.
    ZQ_Engine_MessageDestroy(msg);
}

uint32_t used(uint16_t type)
{
    uint32_t n = 0;
    ZQ_Res_TypeQuery(type, nullptr, nullptr, &n);
    return n;
}

/* Records in use of the module's type of that name. */
uint32_t usedNamed(const char *name)
{
    // Goes through the type numbers because the name is all that is known. A name that is not
    // found counts as no records.
    for (uint16_t t = 96; t < 400; t++) {
        const char *n = nullptr;
        uint32_t count = 0;
        if (ZQ_Res_TypeQuery(t, &n, nullptr, &count) == ZQ_RSNoError && n != nullptr && strcmp(n, name) == 0)
            return count;
    }
    return 0;
}

void ignore(void *, ZQ_RS) {}

/* An SMS channel whose call the stream answers, with one message. */
void smsChannel(bool analog)
{
    // Comes before the open, which places the call. The script is empty, so that the fuzz stream
    // supplies what happens on PLCI 0x0101.
    capi_fake::Fake::instance().expectCall(0x0101, {});
    // The lengths include the terminating zero: 13 characters make 14. "no!" has three letters
    // like "yes", so one length fits both.
    ZQ_Message_Item list[] = {{0x4022C000u, 14, "+491710760000"},
                              {0x4024D000u, 12, "+4930123456"},
                              {0x4024C000u, 4, "UCP"},
                              {0x4024B000u, 4, analog ? "yes" : "no!"}};
    ZQ_Res_Handle channel{0, 0};
    // A refused open is a valid outcome; the input then runs without a channel.
    if (ZQ_Engine_SMSOpen(u"alice", "SMS ISDN", "sms", 4, list, &channel, ignore, nullptr) != ZQ_RSNoError)
        return;
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
    ZQ_SMS_AddressSet(&sms, "+491701234567");
    // The text length is without the terminating zero, unlike the items above.
    ZQ_SMS_TextAdd(&sms, nullptr, 5, "hello", nullptr);
    ZQ_Engine_SMSSend(channel, u"alice", "sms", &sms, ignore, nullptr);
}

}  // namespace

// Runs once before the inputs and sets up what they share: the engine, the file store and the
// started module. Accounts and calls are made anew for each input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A writable array, because mkdtemp puts the chosen name into it.
    static char dir[] = "/tmp/zq_fuzz_isdn_calls_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    const std::string config = std::string(dir) + "/qvl.cfg";
    FILE *f = fopen(config.c_str(), "w");
    fputs("<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine><alerts>"
          "<log_to_file type='bool' value='0'/></alerts></engine></configuration>\n",
          f);
    fclose(f);
    ZQ_Engine_HTTPAnyPort(TRUE);
    ZQ_Res_Handle h;
    const ZQ_Module_Identity *identity = nullptr;
    ZQ_Module_Func start, connect, disconnect, stop;
    // The order matters: the engine must run before the handler and the module can be added, and
    // ZQ_Discovery fills in start before it is called.
    if (_ZQ_Engine_LibStart(config.c_str()) != ZQ_RSNoError ||
        ZQ_Engine_FileHandlerAdd("", find, partFind, partAdd, read, seek, write, query, release, &h) !=
            ZQ_RSNoError ||
        ZQ_Discovery(&identity, &start, &connect, &disconnect, &stop) != ZQ_RSNoError || start(nullptr) != ZQ_RSNoError)
        abort();
    stored["greeting.wav"] = greeting();
    atexit([] { _ZQ_Engine_LibStop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size == 0)
        return 0;
    capi_fake::Fake &fake = capi_fake::Fake::inProcess();
    // Has to come before the accounts, since the module's account callback does nothing while CAPI
    // is not connected.
    if (ZQ_ISDN_CAPIConnect() != ZQ_RSNoError)
        abort();
    const uint8_t mode = input[0];
    const char *delay = (mode & 0x08) ? "5" : "0";
    // Bit 0x01 adds a voice account; 0x02 makes it take messages, 0x04 names the greeting, 0x08
    // sets the delay and 0x10 changes the address.
    if (mode & 0x01)
        activate("ISDN Voice", (mode & 0x10) ? "" : "5551234",
                 {{0x40239000, delay}, {0x4023B000, (mode & 0x02) ? "yes" : "no"},
                  {0x4023A004, (mode & 0x04) ? "greeting.wav" : ""}, {0x4023D000, "yes"}});
    if (mode & 0x20)
        activate("ISDN Fax", (mode & 0x40) ? "777" : "1234", {{0x40239000, delay}, {0x4023F000, "+1 555"}});
    // With 0x20 set and 0x40 clear, a voice and a fax account share the address 1234, so a call to
    // it has two candidates.
    if (mode & 0x80)
        activate("ISDN Voice", "1234", {{0x40239000, "0"}, {0x4023B000, "yes"}});
    // 0xA1 joins the three account bits 0x80, 0x20 and 0x01. Mode 0x02 therefore opens an analog
    // channel, while 0x22 has a fax account and opens none.
    if ((mode & 0xA1) == 0)
        smsChannel(mode & 0x02);
    fake.queueScript(input + 1, size - 1);
    // The fake's answers to requests are queued as well, so the number of passes is limited in
    // case they keep coming.
    for (int pass = 0; pass < 1000 && fake.queued(); pass++)
        ZQ_ISDN_CAPIProcess();
    ZQ_ISDN_SMSCloseAll();
    if (ZQ_ISDN_CAPIDisconnect() != ZQ_RSNoError)
        abort();
    // Counted after the channels are closed and CAPI is disconnected, as records may rightly be in
    // use until then.
    if (usedNamed("ISDN SMS") != 0 || usedNamed("ISDN SMS Message") != 0)
        abort();
    if (used(ZQ_ISDN_ResTypeConnection()) != 0 || used(ZQ_ISDN_ResTypeBuffer()) != 0 ||
        used(ZQ_ISDN_ResTypeAccount()) != 0 || !open.empty())
    {
        fprintf(stderr, "left: calls %u buffers %u accounts %u files %zu\n", used(ZQ_ISDN_ResTypeConnection()),
                used(ZQ_ISDN_ResTypeBuffer()), used(ZQ_ISDN_ResTypeAccount()), open.size());
        abort(); /* something of a call left behind */
    }
    // Drops the files this input committed, so that the next one starts from the same store and a
    // failure can be repeated from its input alone.
    for (auto it = stored.begin(); it != stored.end();)
        it = it->first == "greeting.wav" ? std::next(it) : stored.erase(it);
    return 0;
}
