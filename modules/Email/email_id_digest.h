/* The digest that stands for a text too long or too odd to be kept as a
 * message's id (a POP3 id with a blank, a feed link beyond the length of
 * an id). */
#ifndef EMAIL_ID_DIGEST_H
#define EMAIL_ID_DIGEST_H

#include <string>

/* The SHA-256 digest of text in lower-case hexadecimal (64 characters). */
std::string ZQ_Email_Digest(const std::string &text);

#endif
