/* Host-name lookups for the channel modules, whose transports take dotted
 * addresses only.
 *
 * A lookup is synchronous: a name already in the cache answers at once,
 * rotating round-robin over the name's addresses; any other name holds the
 * dispatcher until the system's resolver answers, but at most
 * "/engine/dns/lookup_timeout_secs" seconds (default 5): a resolver that
 * does not answer in time fails the lookup with ZQ_RSNotFound. Every failed
 * lookup raises alert 44 and is not cached. A cached answer older than
 * "/engine/dns/refresh_secs" seconds (default 3600) is looked up again at
 * its next use; when that lookup fails the old answer stays for another
 * such period. The names the
 * resolver gives for the host (its official name, its aliases) share the
 * entry and its rotation. Dispatcher thread only. */
#ifndef ZQ_DNS_H
#define ZQ_DNS_H

#include "zq_defs.h"
#include "zq_ip.h"
#include "zq_process.h"

ZQ_BEGIN_C

/* Longest host name the cache keeps, characters. */
#define ZQ_ENGINE_DNS_NAME_MAX 127

/* Looks host up and writes its address (port 0). host is lower-cased in
 * place (A-Z only). completion and tag are accepted and never called.
 * ZQ_RSNotFound for an unknown name or a resolver that does not answer,
 * ZQ_RSBufferOverflow for a name (or a name of the host) of more than
 * ZQ_ENGINE_DNS_NAME_MAX characters, ZQ_RSNotInitialized before the
 * start. */
ZQ_API ZQ_RS ZQ_Engine_DNSLookup(char *host, ZQ_IP_Address *address, ZQ_Engine_OpCompletion completion, void *tag);

ZQ_END_C

#endif
