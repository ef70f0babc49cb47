/* Password checks derived on the user store's worker threads. */
#include "password_work.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zq_password.h"

namespace {

struct Job {
    std::string hash;
    std::string units;
    uint8_t stored[ZQ_PASSWORD_SIZE];
    /* An early copy of a user's check (kUser), and the user's name. */
    bool early = false;
    std::string who;
};

std::mutex lock;
std::condition_variable queued;
/* The checks of users known where they sign on, the early copies of
 * users' first checks, and everyone's checks in the strangers' turn. */
std::deque<Job> knownJobs;
std::deque<Job> userJobs;
std::deque<Job> jobs;
/* Strangers' checks being derived: at most all workers but one. */
size_t othersRunning = 0;
/* Early copies being derived: at most one (on the worker the strangers'
 * checks leave free). */
size_t earlyRunning = 0;
/* The hashes of the known and strangers' checks queued or running. */
std::unordered_set<std::string> running;
/* The users with an early copy queued or running. */
std::unordered_set<std::string> earlyWho;
/* The hashes whose early copy was queued (it runs once), until their
 * outcome is taken; at most kPasswordWorkKept, the oldest going first. */
std::unordered_set<std::string> earlyTried;
std::deque<std::string> earlyOrder;
std::unordered_map<std::string, PasswordWork> outcomes;
std::deque<std::string> outcomeOrder;
std::vector<std::thread> workers;
bool stopping = false;

PasswordWork derive(const Job &job)
{
    uint8_t key[ZQ_PASSWORD_KEY];
    if (PKCS5_PBKDF2_HMAC(job.units.data(), static_cast<int>(job.units.size()), job.stored + 3, ZQ_PASSWORD_SALT,
                          1 << job.stored[2], EVP_sha256(), ZQ_PASSWORD_KEY, key) != 1)
        return PasswordWork::kFailed;
    return CRYPTO_memcmp(key, job.stored + 3 + ZQ_PASSWORD_SALT, sizeof key) == 0 ? PasswordWork::kMatch
                                                                                  : PasswordWork::kNoMatch;
}

bool othersMayRun()
{
    return !jobs.empty() && othersRunning + 1 < workers.size();
}

bool earlyMayRun()
{
    return !userJobs.empty() && earlyRunning == 0;
}

void keep(const std::string &hash, PasswordWork outcome)
{
    while (outcomes.size() >= kPasswordWorkKept && !outcomeOrder.empty()) {
        outcomes.erase(outcomeOrder.front());
        outcomeOrder.pop_front();
    }
    /* Not operator[]: its std::piecewise_construct would be a unique
     * symbol, which keeps the module loaded past the engine's stop. */
    auto known = outcomes.find(hash);
    if (known != outcomes.end())
        known->second = outcome;
    else
        outcomes.emplace(hash, outcome);
    outcomeOrder.push_back(hash);
    /* The order still holds the outcomes taken: it is kept short too. */
    while (outcomeOrder.size() > 2 * kPasswordWorkKept) {
        auto kept = outcomes.find(outcomeOrder.front());
        if (kept != outcomes.end() && outcomeOrder.front() != hash)
            outcomes.erase(kept);
        outcomeOrder.pop_front();
    }
}

/* An early copy matched: the client knew the password. Its copy still
 * waiting in the strangers' queue is not derived. */
void earlyMatched(const std::string &hash)
{
    keep(hash, PasswordWork::kMatch);
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
        if (it->hash == hash) {
            OPENSSL_cleanse(&it->units[0], it->units.size());
            jobs.erase(it);
            running.erase(hash);
            break;
        }
}

void work()
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        queued.wait(g, [] { return stopping || !knownJobs.empty() || earlyMayRun() || othersMayRun(); });
        if (stopping)
            return;
        std::deque<Job> &from = !knownJobs.empty() ? knownJobs : earlyMayRun() ? userJobs : jobs;
        const bool other = &from == &jobs;
        Job job = std::move(from.front());
        from.pop_front();
        if (other)
            othersRunning++;
        if (job.early)
            earlyRunning++;
        g.unlock();
        const PasswordWork outcome = derive(job);
        OPENSSL_cleanse(&job.units[0], job.units.size());
        g.lock();
        if (other)
            othersRunning--;
        if (job.early) {
            earlyRunning--;
            earlyWho.erase(job.who);
            /* No match answers nothing: the answer waits for the check's
             * turn among the strangers'. */
            if (outcome == PasswordWork::kMatch)
                earlyMatched(job.hash);
        } else {
            running.erase(job.hash);
            keep(job.hash, outcome);
        }
        /* A worker that may take no more strangers' checks may take an
         * early copy now, or the other way round. */
        queued.notify_all();
    }
}

void earlyForget(const std::string &hash)
{
    if (earlyTried.erase(hash) == 0)
        return;
    auto at = std::find(earlyOrder.begin(), earlyOrder.end(), hash);
    if (at != earlyOrder.end())
        earlyOrder.erase(at);
}

void earlyRemember(const std::string &hash)
{
    while (earlyTried.size() >= kPasswordWorkKept && !earlyOrder.empty()) {
        earlyTried.erase(earlyOrder.front());
        earlyOrder.pop_front();
    }
    earlyTried.insert(hash);
    earlyOrder.push_back(hash);
}

Job jobOf(const std::string &hash, const std::string &units, const uint8_t *stored)
{
    Job job;
    job.hash = hash;
    job.units = units;
    memcpy(job.stored, stored, sizeof job.stored);
    return job;
}

}  // namespace

void passwordWorkStart(unsigned count)
{
    std::lock_guard<std::mutex> g(lock);
    if (!workers.empty())
        return;
    stopping = false;
    othersRunning = 0;
    earlyRunning = 0;
    for (unsigned i = 0; i < (count < 2 ? 2 : count); i++)
        workers.emplace_back(work);
}

void passwordWorkStop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
        for (std::deque<Job> *queue : {&knownJobs, &userJobs, &jobs}) {
            for (Job &job : *queue)
                OPENSSL_cleanse(&job.units[0], job.units.size());
            queue->clear();
        }
    }
    queued.notify_all();
    for (std::thread &t : workers)
        t.join();
    std::lock_guard<std::mutex> g(lock);
    workers.clear();
    running.clear();
    earlyWho.clear();
    earlyTried.clear();
    earlyOrder.clear();
    outcomes.clear();
    outcomeOrder.clear();
}

PasswordWork passwordWorkAsk(const std::string &hash, const std::string &units, const uint8_t *stored,
                             PasswordLane lane, const std::string &who)
{
    std::lock_guard<std::mutex> g(lock);
    auto done = outcomes.find(hash);
    if (done != outcomes.end()) {
        const PasswordWork outcome = done->second;
        outcomes.erase(done);
        earlyForget(hash);
        return outcome;
    }
    if (workers.empty())
        return PasswordWork::kFailed;
    std::deque<Job> &queue = lane == PasswordLane::kKnown ? knownJobs : jobs;
    bool more = false;
    if (running.count(hash) == 0 && queue.size() < kPasswordWorkQueued) {
        queue.push_back(jobOf(hash, units, stored));
        running.insert(hash);
        more = true;
    }
    if (lane == PasswordLane::kUser && earlyTried.count(hash) == 0 && earlyWho.count(who) == 0 &&
        userJobs.size() < kPasswordWorkQueued) {
        Job job = jobOf(hash, units, stored);
        job.early = true;
        job.who = who;
        userJobs.push_back(std::move(job));
        earlyWho.insert(who);
        earlyRemember(hash);
        more = true;
    }
    /* Every worker is woken: one that may not take a check of this lane
     * leaves it to another. */
    if (more)
        queued.notify_all();
    return PasswordWork::kPending;
}
