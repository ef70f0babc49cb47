// The XML import over arbitrary documents, in pieces of a size the input
// chooses, with small stores of users, contacts and profiles that hold
// their records in memory (an existing name answers "Already exists", so
// that merging runs too, and an exact find of a name not stored answers
// "Not found", so that a record of an owner who is no user is refused and
// passed over). Every import must end with its records released
// and its state freed; the engine's core runs as in the component tests.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "engine_internal.h"
#include "zq_contact.h"
#include "zq_http_server.h"
#include "zq_import.h"
#include "zq_message.h"
#include "zq_profile.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_user.h"

namespace {

// The handle that userSignOn gives out and userQuery recognises by its l1. It differs from the {1,
// 1} and {2, 2} given for records, so a record's handle never counts as signed on.
const ZQ_Res_Handle kSignedOn = {9, 9};
ZQ_Engine_TableUserEntry userEntry;
ZQ_Engine_TableContactEntry contactEntry;
ZQ_Engine_TableProfileEntry profileEntry;
ZQ_Engine_TableProfElemEntry elemEntry;
ZQ_Res_Handle items{0, 0};
std::set<std::u16string> names; /* records "stored" during one input */
// Records found and not yet released. Each successful find adds one and each release takes one
// away, whether it commits or not, so it must be 0 again once an import has finished.
int held = 0;

// The shared end of the user, contact and profile finds. The low byte of flags holds the mode, and
// modes other than new and exact succeed for any key without storing it. A refusal returns before
// held is raised, so the caller has nothing to release.
ZQ_RS found(uint32_t flags, const std::u16string &key, ZQ_Res_Handle *handle, ZQ_Res_Handle *outItems)
{
    // The insert both tests and stores, and runs only in the new mode. The first "u:bob" is stored
    // and found; a second one in the same input gets ZQ_RSAlreadyExists.
    if ((flags & 0xFF) == ZQ_ENGINE_FIND_NEW && !names.insert(key).second)
        return ZQ_RSAlreadyExists;
    if ((flags & 0xFF) == ZQ_ENGINE_FIND_EXACT && names.count(key) == 0)
        return ZQ_RSNotFound;
    items = ZQ_Res_Handle{0, 0};
    if (outItems != nullptr) {
        // Made before held goes up, so a failure here leaves the count as it was.
        if (ZQ_Engine_MessageCreate(&items, 0, nullptr) != ZQ_RSNoError)
            return ZQ_RSOutOfMemory;
        *outItems = items;
    }
    held++;
    *handle = ZQ_Res_Handle{1, 1};
    return ZQ_RSNoError;
}

// Profiles and their elements pass false because their finds create no items. The commit argument
// of the release functions is not looked at, so a name stays stored even when its record is
// abandoned.
ZQ_RS released(bool withItems)
{
    if (withItems)
        ZQ_Engine_MessageDestroy(items);
    held--;
    return ZQ_RSNoError;
}

ZQ_RS userFind(ZQ_Res_Handle, const ZQ_WCHAR *key, uint32_t flags, const ZQ_WCHAR **name,
               ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *outItems, ZQ_Res_Handle *handle)
{
    if (name)
        *name = u"user";
    if (info)
        *info = &userEntry;
    // The prefixes "u:", "c:" and "p:" keep the three kinds apart in the one set. A null key
    // becomes empty text, since a string must not be built from a null pointer.
    return found(flags, u"u:" + std::u16string(key ? key : u""), handle, outItems);
}
ZQ_RS userRelease(ZQ_Res_Handle, uint16_t) { return released(true); }
ZQ_RS userSignOn(ZQ_Res_Handle, const ZQ_WCHAR *, const ZQ_WCHAR *, ZQ_Res_Handle *h, uint8_t *admin)
{
    *h = kSignedOn;
    if (admin)
        *admin = 1;
    return ZQ_RSNoError;
}
ZQ_RS userQuery(ZQ_Res_Handle h, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                ZQ_Res_Handle *outItems)
{
    // Static, because the caller reads the entry through the pointer after the return.
    static ZQ_Engine_TableUserEntry admin;
    admin.administrator = 1;
    if (name)
        *name = u"admin";
    if (signedOn)
        *signedOn = h.l1 == kSignedOn.l1;
    if (info)
        *info = &admin;
    if (outItems)
        *outItems = ZQ_Res_Handle{0, 0};
    return ZQ_RSNoError;
}
ZQ_RS userSignOff(ZQ_Res_Handle) { return ZQ_RSNoError; }

ZQ_RS contactFind(ZQ_Res_Handle, const ZQ_WCHAR *user, const ZQ_WCHAR *key, uint32_t flags, const ZQ_WCHAR **,
                  const ZQ_WCHAR **, ZQ_Engine_TableContactEntry **info, ZQ_Res_Handle *outItems,
                  ZQ_Res_Handle *handle)
{
    if (info)
        *info = &contactEntry;
    // The owner is part of the key, so "c:ann/Bob" and "c:eve/Bob" are two contacts.
    return found(flags, u"c:" + std::u16string(user ? user : u"") + u"/" + (key ? key : u""), handle, outItems);
}
ZQ_RS contactQuery(ZQ_Res_Handle, const ZQ_WCHAR **, const ZQ_WCHAR **, ZQ_Engine_TableContactEntry **,
                   ZQ_Res_Handle *)
{
    return ZQ_RSNoError;
}
ZQ_RS contactRelease(ZQ_Res_Handle, uint16_t) { return released(true); }

ZQ_RS profileFind(ZQ_Res_Handle, const ZQ_WCHAR *user, const ZQ_WCHAR *key, uint32_t flags, const ZQ_WCHAR **,
                  const ZQ_WCHAR **, ZQ_Engine_TableProfileEntry **info, ZQ_Res_Handle *handle)
{
    if (info)
        *info = &profileEntry;
    return found(flags, u"p:" + std::u16string(user ? user : u"") + u"/" + (key ? key : u""), handle, nullptr);
}
ZQ_RS profileQuery(ZQ_Res_Handle, const ZQ_WCHAR **, const ZQ_WCHAR **, ZQ_Engine_TableProfileEntry **)
{
    return ZQ_RSNoError;
}
ZQ_RS profileRelease(ZQ_Res_Handle, uint16_t) { return released(false); }
ZQ_RS elemFind(ZQ_Res_Handle, const ZQ_Engine_TableProfileRef *, uint32_t, ZQ_Engine_TableProfileRef *,
               ZQ_Engine_TableProfElemEntry **info, ZQ_Res_Handle *handle)
{
    if (info)
        *info = &elemEntry;
    // Elements do not pass through found(), so they are counted here; elemRelease takes them off
    // again.
    held++;
    *handle = ZQ_Res_Handle{2, 2};
    return ZQ_RSNoError;
}
ZQ_RS elemRelease(ZQ_Res_Handle, uint16_t) { return released(false); }

// Errors in the document are expected and do not end the run. Only a report without a text does.
void onError(void *, int32_t, int32_t, const char *text)
{
    if (text == nullptr)
        abort();
}

// Signed on once at the start and used by every input until the process exits.
ZQ_Res_Handle current{0, 0};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A writable array, as mkdtemp puts the real name in place of the X characters.
    static char dir[] = "/tmp/zq_fuzz_xml_import_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    const std::string config = std::string(dir) + "/qvl.cfg";
    FILE *f = fopen(config.c_str(), "w");
    fputs("<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine><alerts>"
          "<log_to_file type='bool' value='0'/></alerts></engine></configuration>\n",
          f);
    // Closing flushes the text, so the configuration is complete before the engine is started with
    // its path.
    fclose(f);
    ZQ_Engine_HTTPAnyPort(TRUE);
    ZQ_Res_Handle h;
    // The order matters: the handlers are added to a started engine, and the sign-on comes last
    // because userSignOn has to be registered by then. The first failure ends the chain.
    if (_ZQ_Engine_LibStart(config.c_str()) != ZQ_RSNoError ||
        ZQ_Engine_UserHandlerAdd(u"", userFind, userRelease, nullptr, userSignOn, userQuery, nullptr, userSignOff,
                                 &h) != ZQ_RSNoError ||
        ZQ_Engine_ContactHandlerAdd(u"", contactFind, contactQuery, nullptr, contactRelease, &h) != ZQ_RSNoError ||
        ZQ_Engine_ProfileHandlerAdd(profileFind, profileQuery, profileRelease, elemFind, elemRelease, &h) !=
            ZQ_RSNoError ||
        ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"admin", u"x", &current, nullptr) != ZQ_RSNoError)
        abort();
    /* The engine's threads end before the process does. */
    atexit([] {
        // The sign-off needs the running engine, so it comes before the stop.
        ZQ_Engine_UserSignOff(current);
        _ZQ_Engine_LibStop();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The first byte chooses the piece size (0: whole) and the flags. */
    if (size == 0)
        return 0;
    // The low six bits give 0 to 63 bytes, bit 6 merge and bit 7 activate. 0xC5, for example,
    // means pieces of 5 bytes with both flags set.
    const size_t piece = data[0] & 0x3F;
    const uint8_t merge = (data[0] >> 6) & 1, activate = data[0] >> 7;
    data++;
    size--;
    // Names of an earlier input would change the answers to this one, and a failing input could
    // not be repeated alone.
    names.clear();
    ZQ_Res_Handle imp{0, 0};
    // A refused start aborts, as no byte of the document has been handed over yet.
    if (ZQ_Engine_ImportStart(current, u"Ostrel XML", "UTF-8", activate, merge, onError, nullptr, &imp) !=
        ZQ_RSNoError)
        abort();
    // For a whole document the step is larger than the size, so the loop runs once. It is never 0,
    // which would keep the loop from advancing.
    const size_t step = piece == 0 ? size + 1 : piece;
    for (size_t at = 0; at < size; at += step)
        if (ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(size - at < step ? size - at : step), data + at) !=
            ZQ_RSNoError)
            break;
    uint32_t counts[5];
    ZQ_Engine_ImportFinish(imp, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
    if (held != 0)
        abort(); /* a record left held */
    uint32_t used = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_IMPORT_XML, nullptr, nullptr, &used);
    if (used != 0)
        abort();
    return 0;
}
