/* Basic sign-ons of the HTTP server, guarded per client address and per
 * user name.
 *
 * Every failed sign-on raises alert 95 (module "HTTP") with the client's
 * address, the user name given and the reason. After HTTP_SIGNON_FAILURES
 * failures in a row from one address, sign-ons from it are refused without
 * a try for HTTP_SIGNON_LOCK_SECS seconds, a time that doubles with every
 * further lock up to HTTP_SIGNON_LOCK_MAX_SECS; alert 96 reports each lock.
 * Failures for one user name (ASCII letters in either case), from whatever
 * addresses, are counted the same way: sign-ons as that user are then
 * refused for the same doubling times, alert 97 reporting each lock. A lock
 * is a delay, never more: the user store does not deactivate a user for
 * failed sign-ons. A success forgets the address and the user name, and so
 * does a failure that comes HTTP_SIGNON_FORGET_SECS or more after the one
 * before it. Time is the dispatcher's clock (ZQ_Engine_ClockNow).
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
 * locked out are forgotten. */
#define HTTP_SIGNON_ADDRESSES_MAX 4096

/* Signs the session on with Basic credentials from the client: each byte of
 * user and password becomes the UTF-16 unit of the same value. Returns the
 * sign-on's status; ZQ_RSNotAllowed while the address or the user name is locked out;
 * ZQ_RSBufferOverflow for credentials longer than ZQ_ENGINE_HTTP_USER_MAX or
 * ZQ_ENGINE_HTTP_PASSWORD_MAX characters (refused rather than cut, since a
 * cut name or password could sign on another account). */
ZQ_RS httpSignOn(ZQ_Res_Handle session, const ZQ_IP_Address *client, const char *user, const char *password);
/* Forgets every address and user name. */
void httpSignOnReset(void);

#endif
