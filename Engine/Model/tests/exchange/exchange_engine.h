/* Fixture of the export and import tests: the engine library with the user,
 * account, contact, rule and profile stores on the database module and the
 * test account type, the administrator signed on, and helpers that export
 * every record of the installation and import a document in chunks. */
#ifndef EXCHANGE_ENGINE_H
#define EXCHANGE_ENGINE_H

#include <string.h>

#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_contact.h"
#include "zq_export.h"
#include "zq_import.h"
#include "zq_profile.h"
#include "zq_rule_store.h"

namespace exchange_test {

using namespace store_test;

constexpr char kType[] = "TESTNOTE"; /* the test account type */
const ZQ_WCHAR *const kXml = ZQ_ENGINE_EXPORT_XML_FORMAT;

// The tag is the std::string that collects the output. The length is passed to append, so a piece
// needs no terminating zero and may contain zero bytes.
inline ZQ_RS appendTo(void *tag, uint32_t length, const void *bytes)
{
    static_cast<std::string *>(tag)->append(static_cast<const char *>(bytes), length);
    return ZQ_RSNoError;
}

/* What an import answered. */
struct Imported {
    ZQ_RS write = ZQ_RSNoError; /* the first failing write's status */
    // Holds the start's status as well when the import could not be started.
    ZQ_RS finish = ZQ_RSNoError;
    uint32_t counts[5] = {0, 0, 0, 0, 0}; /* users, contacts, accounts, rules, profiles */
    std::vector<std::string> errors;     /* "line:column text" */
};

// The tag is the Imported that importDoc fills, so that object must stay alive until the import is
// finished.
inline void onImportError(void *tag, int32_t line, int32_t column, const char *text)
{
    static_cast<Imported *>(tag)->errors.push_back(std::to_string(line) + ":" + std::to_string(column) + " " +
                                                   text);
}

/* Walks the records of one kind of every user: find(mode) finds with the
 * key it keeps, stops at ZQ_RSNotFound; visit(handle) gets each record. */
template <typename Find, typename Visit>
ZQ_RS walk(Find find, Visit visit)
{
    // The loop has no bound of its own: it ends only when find returns something other than
    // ZQ_RSNoError. The find callback must therefore move its key forward on each success. The
    // visit callback takes over the handle and has to release it.
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = find(mode, &h);
        // Running out of records is the normal end, so an empty set returns ZQ_RSNoError without a
        // single visit.
        if (rs == ZQ_RSNotFound)
            return ZQ_RSNoError;
        if (rs != ZQ_RSNoError)
            return rs;
        visit(h);
    }
}

/* Exports every user (with users) and every user's contacts, accounts,
 * rules and profiles, in key order, as the caller; the document. */
inline std::string exportAll(ZQ_Res_Handle caller, bool users = true, uint32_t *counts = nullptr)
{
    // Passed by address as the tag of appendTo, so it has to outlive the export handle.
    std::string doc;
    ZQ_Res_Handle exp{0, 0};
    EXPECT_EQ(ZQ_Engine_ExportStart(caller, kXml, "UTF-8", &exp, appendTo, &doc), ZQ_RSNoError);
    // Names are gathered in a complete first pass. The later loops run from this list, which is
    // why it is filled even when users is false.
    std::vector<std::u16string> names;
    std::u16string key;
    EXPECT_EQ(walk(
                  [&](uint32_t mode, ZQ_Res_Handle *h) -> ZQ_RS {
                      const ZQ_WCHAR *name = nullptr;
                      ZQ_RS rs = ZQ_Engine_UserFind(caller, key.c_str(), mode, &name, nullptr, nullptr, h);
                      // The name is copied into key before visit releases the handle; the next
                      // find continues from this copy.
                      if (rs == ZQ_RSNoError)
                          key = name;
                      return rs;
                  },
                  [&](ZQ_Res_Handle h) {
                      // The walk calls visit directly after a successful find, so key still holds
                      // the name of the user behind h.
                      names.push_back(key);
                      if (users) {
                          EXPECT_EQ(ZQ_Engine_ExportUser(exp, h), ZQ_RSNoError);
                      }
                      ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
                  }),
              ZQ_RSNoError);
    // The document gets all users first, then for each user in turn the contacts, accounts, rules
    // and profiles.
    for (const std::u16string &user : names) {
        std::u16string contact;
        walk(
            [&](uint32_t mode, ZQ_Res_Handle *h) -> ZQ_RS {
                const ZQ_WCHAR *u = nullptr, *n = nullptr;
                // The first call uses the scan mode in place of ZQ_ENGINE_FIND_FIRST, so the
                // search begins at this user with an empty contact name and not at the first
                // record of the store.
                ZQ_RS rs = ZQ_Engine_ContactFind(caller, user.c_str(), contact.c_str(),
                                                 mode == ZQ_ENGINE_FIND_FIRST ? ZQ_ENGINE_FIND_SCAN : mode, &u, &n,
                                                 nullptr, nullptr, h);
                // The search does not stop at the user's last record. With users anna and bert,
                // the find after anna's last contact can return one of bert's, which is turned
                // into the end of the walk. As visit is not called then, the handle must be
                // released here.
                if (rs == ZQ_RSNoError && user != u) {
                    ZQ_Engine_ContactRelease(*h, ZQ_ENGINE_RELEASE_ABANDON);
                    return ZQ_RSNotFound;
                }
                if (rs == ZQ_RSNoError)
                    contact = n;
                return rs;
            },
            [&](ZQ_Res_Handle h) {
                EXPECT_EQ(ZQ_Engine_ExportContact(exp, h), ZQ_RSNoError);
                ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            });
        std::string type, address;
        walk(
            [&](uint32_t mode, ZQ_Res_Handle *h) -> ZQ_RS {
                const ZQ_WCHAR *u = nullptr;
                const char *t = nullptr, *a = nullptr;
                ZQ_RS rs = ZQ_Engine_AccountFind(caller, user.c_str(), type.c_str(), address.c_str(),
                                                 mode == ZQ_ENGINE_FIND_FIRST ? ZQ_ENGINE_FIND_SCAN : mode, &u, &t, &a,
                                                 nullptr, nullptr, h);
                if (rs == ZQ_RSNoError && user != u) {
                    ZQ_Engine_AccountRelease(*h, ZQ_ENGINE_RELEASE_ABANDON);
                    return ZQ_RSNotFound;
                }
                if (rs == ZQ_RSNoError) {
                    // Type and address together form the position within the user, so both must
                    // advance; keeping an old type with a new address would continue from the
                    // wrong place.
                    type = t;
                    address = a;
                }
                return rs;
            },
            [&](ZQ_Res_Handle h) {
                EXPECT_EQ(ZQ_Engine_ExportAccount(exp, h), ZQ_RSNoError);
                ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            });
        ZQ_Rule_Owner owner;
        // Owner and time are the start key of the first scan, so they are zeroed to give it a
        // defined value.
        memset(&owner, 0, sizeof owner);
        ZQ_Time time = {0, 0};
        walk(
            [&](uint32_t mode, ZQ_Res_Handle *h) -> ZQ_RS {
                const ZQ_WCHAR *u = nullptr;
                ZQ_Rule_Owner o;
                ZQ_Time t;
                ZQ_RS rs = ZQ_Engine_RuleFind(caller, user.c_str(), &owner, &time,
                                              mode == ZQ_ENGINE_FIND_FIRST ? ZQ_ENGINE_FIND_SCAN : mode, &u, &o, &t,
                                              nullptr, h);
                if (rs == ZQ_RSNoError && user != u) {
                    ZQ_Engine_RuleRelease(*h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
                    return ZQ_RSNotFound;
                }
                // The results arrive in the locals o and t and become the new key only for a rule
                // of this user.
                if (rs == ZQ_RSNoError) {
                    owner = o;
                    time = t;
                }
                return rs;
            },
            [&](ZQ_Res_Handle h) {
                EXPECT_EQ(ZQ_Engine_ExportRule(exp, h), ZQ_RSNoError);
                ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
            });
        std::u16string profile;
        walk(
            [&](uint32_t mode, ZQ_Res_Handle *h) -> ZQ_RS {
                const ZQ_WCHAR *u = nullptr, *n = nullptr;
                ZQ_RS rs = ZQ_Engine_ProfileFind(caller, user.c_str(), profile.c_str(),
                                                 mode == ZQ_ENGINE_FIND_FIRST ? ZQ_ENGINE_FIND_SCAN : mode, &u, &n,
                                                 nullptr, h);
                if (rs == ZQ_RSNoError && user != u) {
                    ZQ_Engine_ProfileRelease(*h, ZQ_ENGINE_RELEASE_ABANDON);
                    return ZQ_RSNotFound;
                }
                if (rs == ZQ_RSNoError)
                    profile = n;
                return rs;
            },
            [&](ZQ_Res_Handle h) {
                EXPECT_EQ(ZQ_Engine_ExportProfile(exp, h), ZQ_RSNoError);
                ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            });
    }
    uint32_t c[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(ZQ_Engine_ExportFinish(exp, &c[0], &c[1], &c[2], &c[3], &c[4]), ZQ_RSNoError);
    // The caller's array must have room for five values, in the order given to the finish call.
    if (counts != nullptr)
        memcpy(counts, c, sizeof c);
    return doc;
}

/* Imports the document in chunks of the size (0: whole) as the caller. */
inline Imported importDoc(ZQ_Res_Handle caller, const std::string &doc, size_t chunk = 0, uint8_t merge = 0,
                          uint8_t activate = 1, const ZQ_WCHAR *format = kXml)
{
    Imported out;
    ZQ_Res_Handle imp{0, 0};
    ZQ_RS rs = ZQ_Engine_ImportStart(caller, format, "UTF-8", activate, merge, onImportError, &out, &imp);
    if (rs != ZQ_RSNoError) {
        // Without an import handle there is nothing to write or finish, so both fields take the
        // start's status and a test may check either.
        out.write = out.finish = rs;
        return out;
    }
    // With 10 bytes, chunk 4 writes 4, 4 and 2 bytes, and chunk 0 makes one write of 10. An empty
    // document gets a step of 1 but no write at all, since the loop condition fails at once.
    const size_t step = chunk == 0 ? (doc.empty() ? 1 : doc.size()) : chunk;
    // Stops after the first failing write, which leaves its status in out.write.
    for (size_t at = 0; at < doc.size() && out.write == ZQ_RSNoError; at += step) {
        const size_t n = doc.size() - at < step ? doc.size() - at : step;
        out.write = ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(n), doc.data() + at);
    }
    // Runs after a failed write too, so every started import is finished and the counts are
    // collected.
    out.finish = ZQ_Engine_ImportFinish(imp, &out.counts[0], &out.counts[1], &out.counts[2], &out.counts[3],
                                        &out.counts[4]);
    return out;
}

/* Records of the engine resource type in use. */
inline uint32_t engineResUsed(uint16_t type)
{
    // Stays 0 if the query does not set it.
    uint32_t used = 0;
    ZQ_Res_TypeQuery(type, nullptr, nullptr, &used);
    return used;
}

class ExchangeEngine : public StoreEngine {
protected:
    ExchangeEngine()
        : StoreEngine({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                       ZQ_PROFILE_MODULE, ZQ_ACCT_TEST_MODULE})
    {
    }

    void SetUp() override
    {
        // The base set-up comes first because openDatabase relies on the base's running, configure
        // and startEngine.
        StoreEngine::SetUp();
        openDatabase("first.db");
    }

    /* Starts the engine (stopping it first when it runs) on a database
     * file, the administrator signed on. */
    void openDatabase(const std::string &file)
    {
        if (running)
            stopEngine();
        // The file name goes into the XML as it stands, so it must not contain a quote, an
        // ampersand or an angle bracket.
        configure("<database><file type='string' value='" + file + "'/></database>");
        startEngine(false);
        const ZQ_WCHAR *password = nullptr;
        // Read from the configuration after the start. A failed assertion leaves only this
        // function, with admin not renewed.
        ASSERT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_password", &password));
        admin = signedOn(u"Administrator", password);
    }

    // Replaced by each openDatabase, so a copy taken before a reopen belongs to the stopped
    // engine.
    ZQ_Res_Handle admin{0, 0};
};

} // namespace exchange_test

#endif
