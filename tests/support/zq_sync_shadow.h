/* A child process under the sync shadow (sync_shadow.cpp): called in the
 * child between fork() and exec(), before the program is run again.
 * Only what the child syncs of the files under from is kept in to, as a
 * power loss would leave them. ZQ_SYNC_SHADOW names the built preload
 * library (a compile definition of the test program). */
#ifndef ZQ_SYNC_SHADOW_H
#define ZQ_SYNC_SHADOW_H

#include <stdlib.h>

#include <string>

/* The shadow preloaded, AddressSanitizer told that it is not first. */
inline void zqSyncShadowPreload(const char *library)
{
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", library, 1);
}

/* Preloaded, copying what is synced under from to the same place under
 * to. */
inline void zqSyncShadowOver(const char *library, const std::string &from, const std::string &to)
{
    zqSyncShadowPreload(library);
    setenv("ZQ_SHADOW_FROM", from.c_str(), 1);
    setenv("ZQ_SHADOW_TO", to.c_str(), 1);
}

#endif
