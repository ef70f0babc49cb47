/* Power events from systemd-logind over sd-bus. */
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include <string>

#include "engine_internal.h"
#include "power_internal.h"
#include "zq_facade.h"
#include "zq_io.h"
#include "zq_trace.h"

namespace {

// Turns the sleep signal of systemd-logind into power messages posted to a window. The start
// connects, queues the match and puts the bus descriptor into the dispatcher's wait; from then on
// each wake-up runs the pump, and sd-bus calls the signal and match handlers from inside it.
// Failures on the way are only noted, then reported and followed by closing the bus once sd-bus
// has returned.
const char kTrace[] = "Engine:Power";

ZQ_OS_Window *target = nullptr;
sd_bus *bus = nullptr;
sd_bus_slot *match = nullptr;
int busFd = -1;
bool watched = false;
bool told = false;
/* A failure seen inside sd-bus's own calls: the bus is closed after them. */
char failure[256];
bool failed = false;

// The trace is written each time, the alert only until told is set; the next start clears it.
void notWatched(const char *why)
{
    ZQ_TRACE_WARN(kTrace, "power events are not watched (%s)", why);
    if (!told) {
        told = true;
        ZQ_ENGINE_ALERT("Process", 83, 2, why);
    }
}

// The first failure keeps its text; later ones do not overwrite it until failed is cleared.
void fail(const char *what, const char *why)
{
    if (!failed)
        snprintf(failure, sizeof failure, "%s%s", what, why);
    failed = true;
}

// Works on a half-made connection too, and twice in a row: the unref calls accept null and return
// null. The descriptor leaves the wait first, because closing the bus closes it.
void busClose()
{
    if (busFd >= 0)
        ZQ_Engine_FdDeregister(busFd);
    busFd = -1;
    match = sd_bus_slot_unref(match);
    bus = sd_bus_close_unref(bus);
    watched = false;
}

int onSleep(sd_bus_message *m, void *, sd_bus_error *)
{
    int sleeping = 0;
    int r = sd_bus_message_read(m, "b", &sleeping);
    if (r < 0) {
        ZQ_TRACE_WARN(kTrace, "PrepareForSleep: unreadable (%s)", strerror(-r));
        return 0;
    }
    ZQ_TRACE_INFO(kTrace, "PrepareForSleep: %s", sleeping ? "true" : "false");
    ZQ_OS_MessagePost(target, ZQ_WM_POWERBROADCAST, sleeping ? ZQ_PBT_APMSUSPEND : ZQ_PBT_APMRESUMESUSPEND, 0);
    return 0;
}

int onMatch(sd_bus_message *m, void *, sd_bus_error *)
{
    const sd_bus_error *e = sd_bus_message_get_error(m);
    if (e != nullptr) {
        fail("the bus refused the match: ", e->message != nullptr ? e->message : e->name);
    } else {
        watched = true;
        ZQ_TRACE_INFO(kTrace, "watching PrepareForSleep");
    }
    return 0;
}

/* Handles what the bus has, then waits for what it wants next. */
void pump()
{
    // A positive result means sd-bus made progress and may have more queued; 0 means it is
    // drained.
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            fail("the bus: ", strerror(-r));
        if (r <= 0 || failed)
            break;
    }
    int events = failed ? 0 : sd_bus_get_events(bus);
    if (events < 0)
        fail("the bus: ", strerror(-events));
    else if (!failed && ZQ_Engine_FdModify(busFd, static_cast<uint32_t>(events)) != ZQ_RSNoError)
        fail("the bus: ", "not in the wait");
    if (failed) {
        failed = false;
        notWatched(failure);
        busClose();
    }
}

// POLLOUT in the registration brings the first call once the socket is writable; the pump then
// narrows the events to what sd-bus asks for.
void ready(void *, int, uint32_t)
{
    if (bus != nullptr)
        pump();
}

}  // namespace

void _ZQ_Engine_PowerStart(ZQ_OS_Window *window)
{
    target = window;
    told = failed = watched = false;
    const char *address = ZQ_Engine_ConfigString("/engine/power/bus_address", "");
    const char *name = address[0] != '\0' ? address : "the system bus";
    int r;
    if (address[0] != '\0') {
        r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, address);
        // Makes sd-bus send the Hello a bus daemon expects first; sd_bus_open_system does this
        // itself.
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_system(&bus);
    }
    if (r >= 0)
        r = sd_bus_match_signal_async(bus, &match, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep", onSleep, onMatch, nullptr);
    if (r >= 0)
        r = busFd = sd_bus_get_fd(bus);
    if (r < 0) {
        // Never registered, so busClose must not deregister it.
        busFd = -1;
        std::string what = std::string(name) + ": ";
        fail(what.c_str(), strerror(-r));
    } else if (ZQ_Engine_FdRegister(busFd, POLLIN | POLLOUT, ready, nullptr) != ZQ_RSNoError) {
        busFd = -1;
        fail("the bus: ", "not in the wait");
    }
    if (failed) {
        failed = false;
        notWatched(failure);
        busClose();
        return;
    }
    ZQ_TRACE_INFO(kTrace, "PowerStart: %s", name);
}

void _ZQ_Engine_PowerStop(void)
{
    busClose();
    target = nullptr;
}

ZQ_BOOL _ZQ_Engine_PowerWatched(void)
{
    return watched ? TRUE : FALSE;
}
