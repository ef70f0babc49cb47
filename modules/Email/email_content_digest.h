/* The digest that tells a mail apart from other mails of its POP3 id: the
 * SHA-256 of the mail's lines as the client reads them (dot-stuffing
 * undone, line ends as they came), without the header fields in which a
 * mail store keeps its own state of the mail (Status, X-Status,
 * X-Keywords, X-UID, X-IMAP, X-IMAPbase and X-UIDL, with their folded
 * lines): GNU Mailutils writes them into a mail once a session has read
 * it, so the same mail comes with other such fields in the next session.
 * Two mails with the same digest have the same bytes but for those
 * fields. */
#ifndef EMAIL_CONTENT_DIGEST_H
#define EMAIL_CONTENT_DIGEST_H

#include <stddef.h>

#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

class ZQ_Email_ContentDigest {
public:
    ZQ_Email_ContentDigest();
    ~ZQ_Email_ContentDigest();
    ZQ_Email_ContentDigest(const ZQ_Email_ContentDigest &) = delete;
    ZQ_Email_ContentDigest &operator=(const ZQ_Email_ContentDigest &) = delete;

    /* Starts over, for another mail. */
    void reset();
    /* The mail's next bytes, in any pieces. */
    void add(const char *bytes, size_t length);
    /* The digest of what was added, 64 hexadecimal digits; empty when the
     * digest could not be made. Ends the mail (reset to add another). */
    std::string finish();

private:
    void out(const char *bytes, size_t length);
    void lineStartDecided();

    EVP_MD_CTX *ctx_ = nullptr;
    bool failed_ = false;
    bool header_ = true;  /* in the header */
    bool decided_ = true; /* whether the current line is taken is known */
    bool skip_ = false;   /* the current field is a store's state field */
    std::string start_;   /* the start of a header line, until it is known */
};

#endif
