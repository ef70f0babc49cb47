/* The engine-internal side of zq_session.h: what the engine's own components
 * share and modules never see. */
#ifndef SESSION_INTERNAL_H
#define SESSION_INTERNAL_H

#include "zq_session.h"

ZQ_BEGIN_C

/* Destroys every session (their notifications run). */
ZQ_RS _ZQ_Engine_SessionDestroyAll(void);
/* The engine's own stop step: ends every session; without a started
 * session component there is none to end (no error). */
ZQ_RS _ZQ_Engine_SessionsEnd(void);
/* An anonymous session without an identifier: it is in no table, no find
 * reaches it and it counts against no limit until it is used, that is until
 * its identifier is asked for (ZQ_Engine_SessionInfo, ZQ_Engine_SessionUpdate)
 * or a user signs on to it; then it gets its identifier like any other. */
ZQ_RS _ZQ_Engine_SessionCreateUnnamed(uint32_t expirySecs, ZQ_Res_Handle *handle);
/* Destroys the session if it never got an identifier; nothing otherwise. */
ZQ_RS _ZQ_Engine_SessionDropUnnamed(ZQ_Res_Handle handle);
/* The number of named sessions at which naming one more first destroys the
 * least recently used session that no user is signed on to (0: no limit).
 * Sessions with a user are never pushed out: without an anonymous one the
 * table grows past the limit. */
void _ZQ_Engine_SessionLimitSet(uint32_t limit);
/* Signed-on sessions one user keeps unless set otherwise. */
#define ZQ_ENGINE_SESSION_USER_LIMIT 32
/* The number of sessions of one user (by name, ASCII letters in either
 * case) signed on with a password (ZQ_Engine_SessionSignOn) at which signing
 * on one more first destroys that user's least recently used such session
 * (0: no limit). */
void _ZQ_Engine_SessionUserLimitSet(uint32_t limit);
/* A request in progress holds its session (each request once, however
 * many there are): while held, the session's time does not run (the sweep
 * passes it over) and, anonymous, it is not pushed out to make room for
 * new sessions; it still ends with an explicit destroy, its user's sign-on,
 * its user's further sign-ons beyond the user's limit or the engine's
 * stop, and signs off as any. Every
 * hold is released once, on every way its request ends, as a use of the
 * session; once the last is released, its time runs on from what it had
 * left. A handle that names no session any more (it ended meanwhile) is
 * passed over. */
void _ZQ_Engine_SessionHold(ZQ_Res_Handle handle);
void _ZQ_Engine_SessionRelease(ZQ_Res_Handle handle);
/* Component routines. A second start or stop does nothing. */
ZQ_RS _ZQ_Engine_SessionLibStart(void);
ZQ_RS _ZQ_Engine_SessionLibStop(void);

ZQ_END_C

#endif
