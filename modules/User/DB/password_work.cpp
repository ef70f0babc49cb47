/* Password checks derived on the user store's worker threads. */
#include "password_work.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zq_password.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
    std::string hash;
    std::string units;
    uint8_t stored[ZQ_PASSWORD_SIZE];
    /* The user's name of a kUser check's early try (one per user at a
     * time). */
    std::string who;
};

std::mutex lock;
std::condition_variable queued;
/* The checks of users known where they sign on, the early tries of users'
 * first checks (newest last), and everyone's checks in the strangers'
 * turn. */
std::deque<Job> knownJobs;
std::deque<Job> userJobs;
std::deque<Job> jobs;
/* Strangers' turns being taken: at most all workers but one. */
size_t othersRunning = 0;
/* The hash of the early try being derived ("" when none: at most one, on
 * the worker the strangers' turns leave free). */
std::string earlyHash;
/* The hashes of the known and strangers' checks queued or in their turn. */
std::unordered_set<std::string> running;
/* The users with an early try queued or running. */
std::unordered_set<std::string> earlyWho;
/* The hashes whose early try was queued (a check gets one chance), until
 * their outcome is taken; at most kPasswordWorkKept, the oldest going
 * first. */
std::unordered_set<std::string> earlyTried;
std::deque<std::string> earlyOrder;
/* Early tries that did not match, with the time their derivation took:
 * the check's turn among the strangers' lasts as long and derives nothing.
 * At most kPasswordWorkKept, the oldest going (its turn then derives). */
std::unordered_map<std::string, Clock::duration> decided;
std::deque<std::string> decidedOrder;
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

void cleanse(Job &job)
{
    if (!job.units.empty())
        OPENSSL_cleanse(&job.units[0], job.units.size());
}

bool othersMayRun()
{
    return !jobs.empty() && othersRunning + 1 < workers.size();
}

bool earlyMayRun()
{
    return !userJobs.empty() && earlyHash.empty();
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

/* Drops the early try of the hash still queued: its check is derived in
 * its turn now. */
void earlyDrop(const std::string &hash)
{
    for (auto it = userJobs.begin(); it != userJobs.end(); ++it)
        if (it->hash == hash) {
            earlyWho.erase(it->who);
            cleanse(*it);
            userJobs.erase(it);
            return;
        }
}

/* An early try matched: the client knew the password. Its check still
 * waiting in the strangers' queue is not taken. */
void earlyMatched(const std::string &hash)
{
    keep(hash, PasswordWork::kMatch);
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
        if (it->hash == hash) {
            cleanse(*it);
            jobs.erase(it);
            running.erase(hash);
            break;
        }
}

void earlyDecided(const std::string &hash, Clock::duration took)
{
    while (decided.size() >= kPasswordWorkKept && !decidedOrder.empty()) {
        decided.erase(decidedOrder.front());
        decidedOrder.pop_front();
    }
    if (decided.emplace(hash, took).second)
        decidedOrder.push_back(hash);
}

/* A strangers' turn: the check's derivation, or, when its early try did
 * not match, as long a wait, so that its answer comes when a derivation in
 * this turn would have given it (a guess of a name no user has takes the
 * same). Called with the lock held; takes it off while it works. */
void otherTurn(std::unique_lock<std::mutex> &g, Job &job)
{
    const Clock::time_point start = Clock::now();
    /* An early try of it running: its outcome, rather than a second
     * derivation. */
    queued.wait(g, [&] { return stopping || earlyHash != job.hash; });
    if (stopping)
        return;
    auto matched = outcomes.find(job.hash);
    if (matched != outcomes.end() && matched->second == PasswordWork::kMatch)
        return;
    auto early = decided.find(job.hash);
    if (early != decided.end()) {
        const Clock::time_point end = start + early->second;
        decided.erase(early);
        queued.wait_until(g, end, [] { return stopping; });
        keep(job.hash, PasswordWork::kNoMatch);
        return;
    }
    earlyDrop(job.hash);
    g.unlock();
    const PasswordWork outcome = derive(job);
    cleanse(job);
    g.lock();
    keep(job.hash, outcome);
}

void work()
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        queued.wait(g, [] { return stopping || !knownJobs.empty() || earlyMayRun() || othersMayRun(); });
        if (stopping)
            return;
        if (!knownJobs.empty()) {
            Job job = std::move(knownJobs.front());
            knownJobs.pop_front();
            g.unlock();
            const PasswordWork outcome = derive(job);
            cleanse(job);
            g.lock();
            running.erase(job.hash);
            keep(job.hash, outcome);
        } else if (earlyMayRun()) {
            /* The newest first: a user's try does not wait behind the
             * tries that came before it. */
            Job job = std::move(userJobs.back());
            userJobs.pop_back();
            earlyHash = job.hash;
            g.unlock();
            const Clock::time_point start = Clock::now();
            const PasswordWork outcome = derive(job);
            const Clock::duration took = Clock::now() - start;
            cleanse(job);
            g.lock();
            earlyHash.clear();
            earlyWho.erase(job.who);
            /* No match answers nothing: the answer waits for the check's
             * turn among the strangers'. */
            if (outcome == PasswordWork::kMatch)
                earlyMatched(job.hash);
            else if (outcome == PasswordWork::kNoMatch)
                earlyDecided(job.hash, took);
        } else {
            Job job = std::move(jobs.front());
            jobs.pop_front();
            othersRunning++;
            otherTurn(g, job);
            cleanse(job);
            othersRunning--;
            running.erase(job.hash);
        }
        /* A worker that may take no more strangers' checks may take an
         * early try now, or the other way round; a turn may wait for an
         * early try. */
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
    earlyHash.clear();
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
                cleanse(job);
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
    decided.clear();
    decidedOrder.clear();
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
        earlyHash != hash) {
        /* Full: the oldest try goes (its check keeps its turn). */
        if (userJobs.size() >= kPasswordWorkQueued) {
            earlyWho.erase(userJobs.front().who);
            cleanse(userJobs.front());
            userJobs.pop_front();
        }
        Job job = jobOf(hash, units, stored);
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
