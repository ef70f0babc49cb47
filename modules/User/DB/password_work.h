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
 * Checks come in three lanes:
 * - kKnown: users signing on from where they signed on before
 *   (ZQ_Engine_SessionSignOnKnown);
 * - kOther: everyone else's, strangers' guesses among them; these run on
 *   all workers but one, so that no number of them keeps the other lanes
 *   waiting for more than the check before;
 * - kUser: a user the store holds, signing on from somewhere new (a first
 *   sign-on). Such a check takes its turn in the strangers' queue like
 *   theirs, and may also be tried early, once, by the worker the strangers
 *   leave free, at most one try per user at a time, the newest try first
 *   (the oldest going when kPasswordWorkQueued wait), so that a user's
 *   first sign-on waits behind no number of tries that came before it.
 *   Whichever comes first derives the check, once: when the early try
 *   matches, the ask answers kMatch at once (the client knew the
 *   password); when it does not, the answer waits for the check's turn
 *   among the strangers', which then derives nothing but lasts as long as
 *   the try's derivation took. So a wrong password of a user costs one
 *   derivation and is answered when a guess of a name no user has would
 *   be, and the answer's time tells no one which names exist.
 * A free worker takes the known lane's first check, then the users' lane's
 * newest try (while none of that lane runs), then the strangers'.
 *
 * Dispatcher thread only, except for the workers themselves. */
#ifndef PASSWORD_WORK_H
#define PASSWORD_WORK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum class PasswordWork { kPending, kMatch, kNoMatch, kFailed };
enum class PasswordLane { kKnown, kUser, kOther };

constexpr size_t kPasswordWorkQueued = 64;
constexpr size_t kPasswordWorkKept = 4096;

/* Starts the workers (a second start does nothing; at least 2 are
 * started). */
void passwordWorkStart(unsigned workers);
/* Stops them: checks queued are dropped, a check running is waited for. */
void passwordWorkStop();
/* The check of the password's UTF-16 units (little-endian) against the
 * stored form (ZQ_PASSWORD_SIZE bytes, the salted hash), known by hash, in
 * the lane; who names the user of a kUser check (one early copy per user
 * at a time). */
PasswordWork passwordWorkAsk(const std::string &hash, const std::string &units, const uint8_t *stored,
                             PasswordLane lane = PasswordLane::kOther, const std::string &who = std::string());

#endif
