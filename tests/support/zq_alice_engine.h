/* The store engine (store_engine.h) as the account modules' tests use it:
 * the administrator signed on with the configured password, the user
 * "alice" (password "a") added and signed on, and the received messages
 * (journal events of type 2) a user finds in the journal. */
#ifndef ZQ_ALICE_ENGINE_H
#define ZQ_ALICE_ENGINE_H

#include <gtest/gtest.h>

#include <vector>

#include "store_engine.h"
#include "zq_table.h"

namespace alice_engine {

/* The user's received messages, oldest first. */
inline std::vector<ZQ_Engine_TableJournalEntry> receivedMessages(ZQ_Res_Handle user)
{
    std::vector<ZQ_Engine_TableJournalEntry> out;
    ZQ_Time key = {0, 0}, next{};
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableJournalEntry *e = nullptr;
    uint32_t mode = ZQ_ENGINE_FIND_FIRST;
    while (ZQ_Engine_JournalFind(user, nullptr, &key, mode, nullptr, &next, &e, nullptr, &h) == ZQ_RSNoError) {
        if ((e->type & 0xFFFFFF) == 2)
            out.push_back(*e);
        EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        key = next;
        mode = ZQ_ENGINE_FIND_NEXT;
    }
    return out;
}

class AliceEngine : public store_test::StoreEngine {
protected:
    using StoreEngine::StoreEngine;

    /* On the running engine: the administrator signed on, alice added and
     * signed on (admin and alice). */
    void signOnAlice()
    {
        const ZQ_WCHAR *password = nullptr;
        ASSERT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_password", &password));
        admin = signedOn(u"Administrator", password);
        addUser(admin, u"alice", u"a");
        alice = signedOn(u"alice", u"a");
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0};
};

}  // namespace alice_engine

#endif
