/* Table-driven checks of the routing of a find to the store registered
 * with the longest fitting prefix (users, contacts). */
#ifndef PREFIX_ROUTING_H
#define PREFIX_ROUTING_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zq_defs.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"

/* One routing case. */
struct PrefixRoutingCase {
    const char *what;
    std::vector<const ZQ_WCHAR *> prefixes; /* registered as stores 1, 2, 3 in order */
    const ZQ_WCHAR *key;
    const char *servedBy; /* the one call the answering store logs; nullptr: not found */
};

/* Checks the find's answer rs and the calls the stores logged against the
 * case; then releases the record found (abandoned) and removes the
 * registrations regs. */
inline void expectRouted(const PrefixRoutingCase &c, ZQ_RS rs, const std::vector<std::string> &calls,
                         ZQ_Res_Handle found, ZQ_RS (*release)(ZQ_Res_Handle, uint16_t),
                         const std::vector<ZQ_Res_Handle> &regs, ZQ_RS (*remove)(ZQ_Res_Handle))
{
    if (c.servedBy == nullptr) {
        EXPECT_EQ(rs, ZQ_RSNotFound);
        EXPECT_TRUE(calls.empty());
    } else {
        ASSERT_EQ(rs, ZQ_RSNoError);
        EXPECT_EQ(calls, std::vector<std::string>{c.servedBy});
        EXPECT_EQ(release(found, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    }
    for (ZQ_Res_Handle r : regs)
        EXPECT_EQ(remove(r), ZQ_RSNoError);
}

#endif
