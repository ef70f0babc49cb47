/* Sign-ons with a password (ZQ_Engine_SessionSignOn: the HTTP server's
 * Basic sign-ons and the scripts' session.signOn), guarded per client
 * address and per user name.
 *
 * Every failed sign-on raises alert 95 (module "HTTP") with the client's
 * address ("-" when the session has none), the user name given and the
 * reason. After HTTP_SIGNON_FAILURES failures in a row from one address,
 * sign-ons from it are refused without a try for HTTP_SIGNON_LOCK_SECS
 * seconds, a time that doubles with every further lock up to
 * HTTP_SIGNON_LOCK_MAX_SECS; alert 96 reports each lock. Failures for one
 * user name (ASCII letters in either case), from whatever addresses, are
 * counted the same way and delay that user's sign-ons for the same doubling
 * times (alert 97 reports each lock), but only from strangers: a sign-on
 * from an address from which the user signed on before, or in a session
 * (a browser holding its cookie) in which the user signed on before, is
 * not delayed for the user's failures, so that no one else's guesses keep
 * the real user out; the addresses are remembered across restarts
 * (http_signon_known.h). A delay is never more: the user store does not
 * deactivate a user for failed sign-ons. A success forgets the address's
 * failures and, of the user name's, those that came from the same address
 * (never the strangers'); a failure that comes HTTP_SIGNON_FORGET_SECS or
 * more after the one before it starts the count afresh. Time is the
 * dispatcher's clock (ZQ_Engine_ClockNow).
 *
 * A session's client address is the one of the last HTTP request that
 * used it (httpSignOnClient).
 *
 * Engine-internal; dispatcher thread only. */
#ifndef HTTP_SIGNON_H
#define HTTP_SIGNON_H

#include "zq_defs.h"
#include "zq_ip.h"

#define HTTP_SIGNON_FAILURES 5
#define HTTP_SIGNON_LOCK_SECS 60
#define HTTP_SIGNON_LOCK_MAX_SECS 3600
#define HTTP_SIGNON_FORGET_SECS 7200
/* Addresses (and, apart, user names) kept at most; when full, those not
 * locked out are forgotten. The same bounds the sessions and users whose
 * earlier sign-ons are remembered. */
#define HTTP_SIGNON_ADDRESSES_MAX 4096
/* Addresses of earlier sign-ons remembered per user (the oldest goes). */
#define HTTP_SIGNON_KNOWN_ADDRESSES 16

/* Signs the session on with Basic credentials from the client, read as
 * UTF-8 (a byte that is no part of a UTF-8 character as the Latin-1
 * character of its value). Returns the sign-on's status
 * (ZQ_Engine_SessionSignOn, which may answer ZQ_RSOperationPending here:
 * ZQ_Engine_SessionSignOnMayWait is TRUE while it runs, and the caller asks
 * again shortly); ZQ_RSBufferOverflow for credentials longer than
 * ZQ_ENGINE_HTTP_USER_MAX or ZQ_ENGINE_HTTP_PASSWORD_MAX units (refused
 * rather than cut, since a cut name or password could sign on another
 * account). */
ZQ_RS httpSignOn(ZQ_Res_Handle session, const ZQ_IP_Address *client, const char *user, const char *password);
/* The seconds a sign-on of the user (Basic credentials as the client sent
 * them) in the session is still delayed for (see above); 0 when it is
 * not. */
uint32_t httpSignOnDelay(ZQ_Res_Handle session, const char *user);
/* A Basic sign-on told ZQ_RSOperationPending asks again after
 * HTTP_SIGNON_AGAIN_MICROS, a time that doubles with each further ask up
 * to HTTP_SIGNON_AGAIN_DOUBLINGS times: hundreds of sign-ons waiting for
 * their checks do not fill the dispatcher with asks, and the one whose
 * check is done soon is answered soon. The asks are due at those times
 * after the start of the first ask, however long each ask takes (a due
 * time that passed while an ask ran is left out): what an ask costs, which
 * differs between a name some user has and one no user has, does not move
 * the ask that finds the check done, nor the answer's time. An ask that
 * began more than HTTP_SIGNON_AGAIN_LATE_MICROS after its time (the
 * dispatcher is behind) has the next one a whole step after it began. */
#define HTTP_SIGNON_AGAIN_MICROS 2000
#define HTTP_SIGNON_AGAIN_DOUBLINGS 5
#define HTTP_SIGNON_AGAIN_LATE_MICROS 2000
int32_t httpSignOnAgainMicros(ZQ_Res_Handle session);
/* The same for a user name as ZQ_Engine_SessionSignOn takes it. */
uint32_t httpSignOnDelayOf(ZQ_Res_Handle session, const ZQ_WCHAR *user);
/* Records the address of the client whose request uses the session. */
void httpSignOnClient(ZQ_Res_Handle session, const ZQ_IP_Address *client);
/* Forgets the session's address and the users who signed on in it: the
 * session has ended. */
void httpSignOnSessionEnded(ZQ_Res_Handle session);
/* ZQ_RSNotAllowed while a sign-on of user in the session is delayed (see
 * above), else ZQ_RSNoError. */
ZQ_RS httpSignOnAllowed(ZQ_Res_Handle session, const ZQ_WCHAR *user);
/* Counts the outcome rs of a sign-on of user in the session
 * (ZQ_RSOperationPending is no outcome yet). */
void httpSignOnCounted(ZQ_Res_Handle session, const ZQ_WCHAR *user, ZQ_RS rs);
/* The session's user signed off (ZQ_Engine_SessionSignOff). From then on
 * the Basic credentials that its requests bring sign nothing on until a
 * 401 answers one that brought them: a browser sends the credentials it
 * remembers with every request, and only a 401 to them makes it ask for
 * credentials again, so that the next person at the browser is asked
 * rather than signed on as the last. */
void httpSignOnSignedOff(ZQ_Res_Handle session);
/* Whether the session's user signed off and no 401 has asked since. */
bool httpSignOnAfterSignOff(ZQ_Res_Handle session);
/* A 401 answered a request of the session that brought Basic
 * credentials: the client asks for them again. */
void httpSignOnAsked(ZQ_Res_Handle session);
/* Forgets every address, user name and session. */
void httpSignOnReset(void);
/* Forgets them too, and reads the addresses users signed on from before
 * (http_signon_known.h) from the file (NULL or "": none kept). */
void httpSignOnStart(const char *addressesFile);
/* Writes what is left of the addresses users signed on from (the file
 * is written off the dispatcher) and stops writing it until the next
 * start. */
void httpSignOnStop(void);
/* Whether the user signed on before in the session or from its client's
 * address. */
bool httpSignOnFromKnown(ZQ_Res_Handle session, const ZQ_WCHAR *user);

#endif
