/* The ISDN module's alerts of an id, as the store engine's alert handler
 * (store_engine.h) recorded them. */
#ifndef ISDN_ALERTS_H
#define ISDN_ALERTS_H

#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "store_engine.h"

inline std::vector<store_test::Alert> isdnAlerts(uint32_t id)
{
    std::vector<store_test::Alert> out;
    std::copy_if(store_test::alerts().begin(), store_test::alerts().end(), std::back_inserter(out),
                 [id](const store_test::Alert &a) { return a.module == "ISDN" && a.id == id; });
    return out;
}

#endif
