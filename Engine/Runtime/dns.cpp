/* The DNS cache: lookups bounded in time through a helper thread, answers
 * kept per name, refreshed when old, rotated over a name's addresses. */
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "dns_internal.h"
#include "engine_internal.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

// Gives out one IPv4 address per call for a host name. ZQ_Engine_DNSLookup lowers the name's case
// and searches the map in M; only an unknown name or an old entry goes on to resolve, which runs
// the resolver on a thread of its own. The answer becomes an Entry that the asked name and its
// aliases share, and later hits step through its addresses. M has no lock, so lookups, settings,
// start and stop belong on one thread; the helper thread touches only its Job and its own copies.
struct Entry {
    std::vector<ZQ_IP_Address> addrs;
    uint32_t lastUsed = 0; /* index of the address handed out last */
    int64_t looked = 0;    /* dispatcher seconds of the lookup */
};

/* One lookup shared by the waiting dispatcher and the helper thread. */
struct Job {
    // Guards the fields below. Both threads hold the job by shared_ptr, so it outlives a wait that
    // timed out.
    std::mutex lock;
    std::condition_variable answered;
    // Tested by the wait, so an answer that arrives before the wait begins is not missed and a
    // spurious wake-up is not taken for one.
    bool done = false;
    bool found = false;
    ZqDnsAnswer answer;
};

struct DNSModule {
    bool moduleInitialized = false;
    /* Full names and aliases alike; an alias shares its full entry. */
    std::unordered_map<std::string, std::shared_ptr<Entry>> dnsEntries;
    ZqDnsResolver resolver = _ZQ_Engine_DNSSystemResolve;
    uint32_t limitMsecs = 5000;
    int64_t refreshSecs = 3600;
};

DNSModule M;

int64_t nowSecs()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return static_cast<int64_t>(now.secs);
}

/* Asks the resolver on a helper thread; false when it does not know the
 * name or does not answer within the limit (the thread is left to finish
 * on its own, its answer dropped). */
bool resolve(const std::string &name, ZqDnsAnswer *answer)
{
    auto job = std::make_shared<Job>();
    // Copied, like name, so that a helper outliving this call reads neither M nor the caller's
    // string.
    ZqDnsResolver resolver = M.resolver;
    try {
        std::thread([job, resolver, name] {
            ZqDnsAnswer a;
            bool found = resolver(name, &a);
            std::lock_guard<std::mutex> g(job->lock);
            job->found = found;
            job->answer = std::move(a);
            job->done = true;
            job->answered.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        // No thread could be started; the caller sees the same result as for an unknown name.
        return false;
    }
    std::unique_lock<std::mutex> g(job->lock);
    // The lock is released while waiting, which lets the helper store its answer. With a limit of
    // 0, done is tested without any real wait.
    if (!job->answered.wait_for(g, std::chrono::milliseconds(M.limitMsecs), [&] { return job->done; })) {
        ZQ_TRACE_FAIL("Engine:DNS", "DNSLookup: '%s' no answer within %u ms", name.c_str(), M.limitMsecs);
        return false;
    }
    // Refusing an empty answer here gives each Entry at least one address, which rotate and the
    // uses of addrs[0] depend on.
    if (!job->found || job->answer.addresses.empty())
        return false;
    *answer = std::move(job->answer);
    return true;
}

std::vector<ZQ_IP_Address> addressesOf(const ZqDnsAnswer &answer)
{
    std::vector<ZQ_IP_Address> out;
    for (const in_addr &a : answer.addresses) {
        ZQ_IP_Address ip{};
        ZQ_IP_AddressFromNative(&a, &ip);
        ip.port = 0;
        out.push_back(ip);
    }
    return out;
}

std::string lowerCase(const std::string &s)
{
    std::string out = s;
    // Changes ASCII letters only, whatever the locale, matching what ZQ_Engine_DNSLookup does to
    // the host.
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/* The host's other names as aliases of entry; the first failure. */
ZQ_RS aliasesAdd(const std::string &name, const ZqDnsAnswer &answer, const std::shared_ptr<Entry> &entry)
{
    std::vector<std::string> names;
    if (!answer.official.empty())
        names.push_back(answer.official);
    names.insert(names.end(), answer.aliases.begin(), answer.aliases.end());
    for (const std::string &given : names) {
        std::string alias = lowerCase(given);
        if (alias.size() > ZQ_ENGINE_DNS_NAME_MAX) {
            ZQ_TRACE_FAIL("Engine:DNS", "EntryAlias: '%s' failed (%s)", alias.c_str(),
                          ZQ_RS_ToString(ZQ_RSBufferOverflow));
            return ZQ_RSBufferOverflow;
        }
        // This also catches an official name equal to the one asked for. A known name keeps the
        // entry it has, even if that came from another lookup.
        if (M.dnsEntries.count(alias) != 0)
            continue; /* already known: as good as added */
        M.dnsEntries.emplace(alias, entry);
        ZQ_TRACE_INFO("Engine:DNS", "EntryAlias: '%s' -> '%s'", alias.c_str(), name.c_str());
    }
    return ZQ_RSNoError;
}

// With three addresses, the lookup that fills the entry hands out index 0 and the next ones 1, 2
// and 0. An empty list would make size() - 1 wrap around.
const ZQ_IP_Address &rotate(Entry &e)
{
    e.lastUsed++;
    if (e.lastUsed > e.addrs.size() - 1)
        e.lastUsed = 0;
    return e.addrs[e.lastUsed];
}

}  // namespace

bool _ZQ_Engine_DNSSystemResolve(const std::string &name, ZqDnsAnswer *answer)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return false;
    if (list->ai_canonname != nullptr)
        answer->official = list->ai_canonname;
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET)
            continue;
        in_addr a = reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr;
        // Repeats are dropped so that rotation gives each address an equal turn.
        bool seen = false;
        for (const in_addr &b : answer->addresses)
            seen = seen || b.s_addr == a.s_addr;
        if (!seen)
            answer->addresses.push_back(a);
    }
    freeaddrinfo(list);
    return !answer->addresses.empty();
}

// Null brings back the system resolver. A lookup already running keeps the one it started with.
void _ZQ_Engine_DNSResolverSet(ZqDnsResolver resolver)
{
    M.resolver = resolver != nullptr ? resolver : _ZQ_Engine_DNSSystemResolve;
}

// Holds until the next start, which sets the limit from the configuration.
void _ZQ_Engine_DNSTimeLimitSet(uint32_t msecs)
{
    M.limitMsecs = msecs;
}

ZQ_RS _ZQ_Engine_DNSLibStart(void)
{
    if (M.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:DNS", "LibStart");
    ZQ_Engine_ConfigNone("/engine/dns");
    int32_t limit = ZQ_Engine_ConfigInt("/engine/dns/lookup_timeout_secs", 5);
    M.limitMsecs = limit < 0 ? 0 : static_cast<uint32_t>(limit) * 1000u;
    int32_t refresh = ZQ_Engine_ConfigInt("/engine/dns/refresh_secs", 3600);
    // With 0, each hit counts as old and asks the resolver again.
    M.refreshSecs = refresh < 0 ? 0 : refresh;
    M.dnsEntries.clear();
    M.moduleInitialized = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_DNSLibStop(void)
{
    if (!M.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:DNS", "LibStop");
    // Helper threads are not joined; one still running uses only its job, so clearing the cache
    // does not disturb it.
    M.dnsEntries.clear();
    M.moduleInitialized = false;
    return ZQ_RSNoError;
}

// Blocks the caller, for up to the time limit when the resolver must be asked. host is changed to
// lower case in place, so it must be writable.
ZQ_RS ZQ_Engine_DNSLookup(char *host, ZQ_IP_Address *address, ZQ_Engine_OpCompletion, void *)
{
    if (!M.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (host == nullptr || address == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_TRACE_INFO("Engine:DNS", "DNSLookup: '%s'", host);
    for (char *p = host; *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    const std::string name = host;
    ZQ_RS rs = ZQ_RSNoError;
    auto hit = M.dnsEntries.find(name);
    if (hit != M.dnsEntries.end()) {
        // Holds the entry itself, because aliasesAdd may grow the map and invalidate hit.
        std::shared_ptr<Entry> entry = hit->second;
        // An entry looked up at second 1000 with a refresh of 3600 is due from second 4600.
        if (nowSecs() - entry->looked >= M.refreshSecs) {
            /* Old: look again; the old answer stands when that fails. */
            ZqDnsAnswer answer;
            if (resolve(name, &answer)) {
                entry->addrs = addressesOf(answer);
                entry->lastUsed = 0;
                entry->looked = nowSecs();
                aliasesAdd(name, answer, entry);
                *address = entry->addrs[0];
                ZQ_TRACE_INFO("Engine:DNS", "DNSLookup: '%s' success (refreshed)", host);
                return ZQ_RSNoError;
            }
            // Restarts the age, so a resolver that fails costs one wait per refresh period and not
            // one per lookup.
            entry->looked = nowSecs();
            ZQ_TRACE_WARN("Engine:DNS", "DNSLookup: '%s' refresh failed, the cached answer stays", host);
        }
        *address = rotate(*entry);
        ZQ_TRACE_INFO("Engine:DNS", "DNSLookup: '%s' success", host);
        return ZQ_RSNoError;
    }
    ZqDnsAnswer answer;
    if (!resolve(name, &answer)) {
        rs = ZQ_RSNotFound;
    } else if (name.size() > ZQ_ENGINE_DNS_NAME_MAX) {
        rs = ZQ_RSBufferOverflow;
    } else {
        auto entry = std::make_shared<Entry>();
        entry->addrs = addressesOf(answer);
        entry->looked = nowSecs();
        M.dnsEntries.emplace(name, entry);
        ZQ_TRACE_INFO("Engine:DNS", "EntryAdd: '%s'", host);
        rs = aliasesAdd(name, answer, entry);
        if (rs == ZQ_RSNoError) {
            *address = entry->addrs[0];
            ZQ_TRACE_INFO("Engine:DNS", "DNSLookup: '%s' success", host);
            return ZQ_RSNoError;
        }
    }
    ZQ_ENGINE_ALERT("DNS", 44, 2, host, ZQ_RS_ToString(rs));
    ZQ_TRACE_FAIL("Engine:DNS", "DNSLookup: '%s' failed (%s)", host, ZQ_RS_ToString(rs));
    return rs;
}
