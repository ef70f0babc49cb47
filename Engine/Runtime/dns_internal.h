/* The DNS component inside the engine (not exported). */
#ifndef DNS_INTERNAL_H
#define DNS_INTERNAL_H

#include <netinet/in.h>

#include <string>
#include <vector>

#include "zq_defs.h"

/* Start and stop, in the engine's fixed order (before TCP). */
ZQ_RS _ZQ_Engine_DNSLibStart(void);
ZQ_RS _ZQ_Engine_DNSLibStop(void);

/* What the resolver knows of a name. */
struct ZqDnsAnswer {
    std::string official;             /* the host's official name ("" when none) */
    std::vector<std::string> aliases; /* further names of the host */
    std::vector<in_addr> addresses;   /* its IPv4 addresses */
};

/* A resolver: fills answer and returns true, or false for an unknown name.
 * It runs on a helper thread of its own and may block; it touches nothing
 * of the engine. */
typedef bool (*ZqDnsResolver)(const std::string &name, ZqDnsAnswer *answer);

/* Replaces the system's resolver (getaddrinfo); NULL puts it back. */
void _ZQ_Engine_DNSResolverSet(ZqDnsResolver resolver);
/* The system's resolver. */
bool _ZQ_Engine_DNSSystemResolve(const std::string &name, ZqDnsAnswer *answer);
/* Milliseconds a lookup waits for the resolver (the start sets it from
 * "/engine/dns/lookup_timeout_secs"). */
void _ZQ_Engine_DNSTimeLimitSet(uint32_t msecs);

#endif
