/* Running the dispatcher in the HTTP tests until a condition holds (checked
 * every millisecond, ten real seconds at most unless told otherwise), and what they look up meanwhile:
 * the listener's port and how many resources of a type are in use. */
#ifndef HTTP_RUN_H
#define HTTP_RUN_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tcp_internal.h"
#include "zq_http_server.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_timer.h"

namespace http_run {

struct Until {
    std::function<bool()> pred;
    std::chrono::steady_clock::time_point deadline;
    bool met = false;
    ZQ_Res_Handle timer = {0, 0};
};

inline void untilCheck(void *tag)
{
    auto *u = static_cast<Until *>(tag);
    if (u->pred()) {
        u->met = true;
        ZQ_Engine_ProcessFinish();
    } else if (std::chrono::steady_clock::now() > u->deadline) {
        ZQ_Engine_ProcessFinish();
    } else {
        ZQ_Engine_TimerCreate(0, 1000, untilCheck, u, &u->timer);
    }
}

/* Runs the dispatcher until pred holds; false when it never did. */
inline bool runUntil(std::function<bool()> pred, int limitSecs = 10)
{
    Until u;
    u.pred = std::move(pred);
    u.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSecs);
    EXPECT_EQ(ZQ_Engine_TimerCreate(0, 1000, untilCheck, &u, &u.timer), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    return u.met;
}

/* The port the (first) HTTP listener was given; 0 without one. */
inline uint16_t listenerPort()
{
    ZQ_Res_Handle h;
    void *payload = nullptr, *next = nullptr;
    if (ZQ_Res_Walk(ZQ_RES_TYPE_HTTP_LISTENER, &h, &payload, &next) != ZQ_RSNoError)
        return 0;
    auto *l = static_cast<ZQ_Engine_HTTPListener *>(payload);
    ZQ_IP_Address local{};
    EXPECT_EQ(l->sock->info(&l->sockHandle, &local, nullptr), ZQ_RSNoError);
    return local.port;
}

/* How many resources of the type are in use. */
inline uint32_t used(uint16_t type)
{
    uint32_t n = 0;
    ZQ_Res_TypeQuery(type, nullptr, nullptr, &n);
    return n;
}

}  // namespace http_run

#endif
