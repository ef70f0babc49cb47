/* Password checks derived off the dispatcher: a few worker threads of the
 * user store derive a password's key (PBKDF2, slow on purpose) and compare
 * it with the stored form, so that a sign-on whose caller can wait
 * (ZQ_Engine_SessionSignOnMayWait) holds up no other connection.
 *
 * A check is known by a keyed hash of what it compares (never the
 * password). The first ask queues it and answers kPending, as does every
 * ask while it runs or while its queue is full (the caller asks again);
 * the ask after it ran takes its outcome. Outcomes not taken are kept for
 * at most kPasswordWorkKept checks, the oldest going first.
 *
 * Checks come in two queues: those of users signing on from where they
 * signed on before (ZQ_Engine_SessionSignOnKnown) and everyone else's,
 * strangers' guesses among them. Each queue holds kPasswordWorkQueued
 * checks; a free worker takes the first queue's first, and the others'
 * run on all workers but one, so that no number of strangers' guesses
 * keeps a known user's check waiting for more than the check before it.
 * Dispatcher thread only, except for the workers themselves. */
#ifndef PASSWORD_WORK_H
#define PASSWORD_WORK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum class PasswordWork { kPending, kMatch, kNoMatch, kFailed };

constexpr size_t kPasswordWorkQueued = 64;
constexpr size_t kPasswordWorkKept = 4096;

/* Starts the workers (a second start does nothing; at least 2 are
 * started). */
void passwordWorkStart(unsigned workers);
/* Stops them: checks queued are dropped, a check running is waited for. */
void passwordWorkStop();
/* The check of the password's UTF-16 units (little-endian) against the
 * stored form (ZQ_PASSWORD_SIZE bytes, the salted hash), known by hash;
 * known: it goes in the queue of the users known where they sign on. */
PasswordWork passwordWorkAsk(const std::string &hash, const std::string &units, const uint8_t *stored,
                             bool known = false);

#endif
