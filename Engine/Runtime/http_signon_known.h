/* The addresses each user signed on from (the last
 * HTTP_SIGNON_KNOWN_ADDRESSES per user, for at most HTTP_SIGNON_ADDRESSES_MAX
 * users), kept across restarts in a file of their own: the sign-on guard
 * does not delay a user's sign-ons from these for strangers' failures.
 *
 * The file is the service's alone (0600) and is written whole, through a
 * temporary file (synced) renamed over it, after a user signs on from an
 * address not yet remembered for them: by a thread of its own, so that no
 * request waits for the disk, which writes the lists as they are when it
 * starts a write; changes made while it writes go into its next write, and
 * the stop waits until the newest lists are written. It is a text file: the line
 * "qvl-signon-addresses 1", then one line per address, oldest first, of
 * the address, a tab and the user name as the guard counts it (UTF-8, ASCII
 * letters in lower case) with '%', control characters and bytes above 0x7E
 * written as %XX. Lines it cannot read are passed over; a file that is
 * missing or unreadable is an empty list. It holds nothing the database
 * holds: the database and its export are as they were, and an installation
 * made from an export starts with no remembered addresses.
 *
 * Engine-internal; dispatcher thread only (but for the writer's own
 * thread). */
#ifndef HTTP_SIGNON_KNOWN_H
#define HTTP_SIGNON_KNOWN_H

#include <string>

/* Forgets everything and reads the file (an empty path: nothing is read or
 * written from now on). */
void httpKnownStart(const std::string &file);
/* Whether the user (as the guard counts names) signed on from the
 * address. */
bool httpKnownHas(const std::string &user, const std::string &address);
/* Remembers that the user signed on from the address (the newest); the
 * file is written when that is new. */
void httpKnownAdd(const std::string &user, const std::string &address);
/* Forgets everything (the file stays). */
void httpKnownReset();
/* Ends the writer once the newest lists are written (a start starts it
 * again). */
void httpKnownStop();
/* Whether every change is written (or its write has failed). */
bool httpKnownWritten();

#endif
