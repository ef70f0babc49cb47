/* Password checks derived on the user store's worker threads. */
#include "password_work.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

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
};

std::mutex lock;
std::condition_variable queued;
/* The checks of users known where they sign on, and everyone else's. */
std::deque<Job> knownJobs;
std::deque<Job> jobs;
/* Others' checks being derived: at most all workers but one. */
size_t othersRunning = 0;
std::unordered_set<std::string> running;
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

void work()
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        queued.wait(g, [] { return stopping || !knownJobs.empty() || othersMayRun(); });
        if (stopping)
            return;
        const bool ofKnown = !knownJobs.empty();
        std::deque<Job> &from = ofKnown ? knownJobs : jobs;
        Job job = std::move(from.front());
        from.pop_front();
        if (!ofKnown)
            othersRunning++;
        g.unlock();
        const PasswordWork outcome = derive(job);
        OPENSSL_cleanse(&job.units[0], job.units.size());
        g.lock();
        if (!ofKnown)
            othersRunning--;
        running.erase(job.hash);
        while (outcomes.size() >= kPasswordWorkKept && !outcomeOrder.empty()) {
            outcomes.erase(outcomeOrder.front());
            outcomeOrder.pop_front();
        }
        /* Not operator[]: its std::piecewise_construct would be a unique
         * symbol, which keeps the module loaded past the engine's stop. */
        auto known = outcomes.find(job.hash);
        if (known != outcomes.end())
            known->second = outcome;
        else
            outcomes.emplace(job.hash, outcome);
        outcomeOrder.push_back(job.hash);
        /* The order still holds the outcomes taken: it is kept short too. */
        while (outcomeOrder.size() > 2 * kPasswordWorkKept) {
            auto kept = outcomes.find(outcomeOrder.front());
            if (kept != outcomes.end() && outcomeOrder.front() != job.hash)
                outcomes.erase(kept);
            outcomeOrder.pop_front();
        }
    }
}

}  // namespace

void passwordWorkStart(unsigned count)
{
    std::lock_guard<std::mutex> g(lock);
    if (!workers.empty())
        return;
    stopping = false;
    othersRunning = 0;
    for (unsigned i = 0; i < (count < 2 ? 2 : count); i++)
        workers.emplace_back(work);
}

void passwordWorkStop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
        for (std::deque<Job> *queue : {&knownJobs, &jobs}) {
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
    outcomes.clear();
    outcomeOrder.clear();
}

PasswordWork passwordWorkAsk(const std::string &hash, const std::string &units, const uint8_t *stored,
                             bool known)
{
    std::lock_guard<std::mutex> g(lock);
    auto done = outcomes.find(hash);
    if (done != outcomes.end()) {
        const PasswordWork outcome = done->second;
        outcomes.erase(done);
        return outcome;
    }
    std::deque<Job> &queue = known ? knownJobs : jobs;
    if (running.count(hash) != 0 || queue.size() >= kPasswordWorkQueued || workers.empty())
        return workers.empty() ? PasswordWork::kFailed : PasswordWork::kPending;
    Job job;
    job.hash = hash;
    job.units = units;
    memcpy(job.stored, stored, sizeof job.stored);
    queue.push_back(std::move(job));
    running.insert(hash);
    /* Every worker is woken: one that may not take others' checks leaves
     * this one to another. */
    queued.notify_all();
    return PasswordWork::kPending;
}
