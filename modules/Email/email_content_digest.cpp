/* The digest of a mail's content for telling mails of one POP3 id apart. */
#include "email_content_digest.h"

#include <strings.h>

#include <openssl/evp.h>

namespace {

/* The fields a mail store writes of its own into a mail it keeps. */
const char *const kStateFields[] = {"status", "x-status", "x-keywords", "x-uid", "x-imap", "x-imapbase", "x-uidl"};
/* Bytes of a line's start after which it is no such field. */
constexpr size_t kNameMax = 16;

bool stateField(const std::string &name)
{
    for (const char *f : kStateFields)
        if (strcasecmp(name.c_str(), f) == 0)
            return true;
    return false;
}

}  // namespace

ZQ_Email_ContentDigest::ZQ_Email_ContentDigest()
{
    reset();
}

ZQ_Email_ContentDigest::~ZQ_Email_ContentDigest()
{
    EVP_MD_CTX_free(ctx_);
}

void ZQ_Email_ContentDigest::reset()
{
    if (ctx_ == nullptr)
        ctx_ = EVP_MD_CTX_new();
    failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1;
    header_ = true;
    decided_ = false;
    skip_ = false;
    start_.clear();
}

void ZQ_Email_ContentDigest::out(const char *bytes, size_t length)
{
    if (!failed_ && length > 0 && EVP_DigestUpdate(ctx_, bytes, length) != 1)
        failed_ = true;
}

/* The start of a header line is known to be a field's name, a folded
 * line of the field before, or the empty line that ends the header. */
void ZQ_Email_ContentDigest::lineStartDecided()
{
    decided_ = true;
    const char first = start_[0];
    if (start_ == "\n" || start_ == "\r\n") {
        header_ = false;
        skip_ = false;
    } else if (first != ' ' && first != '\t')
        skip_ = start_.back() == ':' && stateField(start_.substr(0, start_.size() - 1));
    /* else a folded line: taken or left with its field */
    if (!skip_)
        out(start_.data(), start_.size());
    start_.clear();
}

void ZQ_Email_ContentDigest::add(const char *bytes, size_t length)
{
    size_t i = 0;
    while (i < length && header_) {
        const char c = bytes[i++];
        if (!decided_) {
            start_ += c;
            const char first = start_[0];
            const bool folded = first == ' ' || first == '\t';
            if (c == '\n' || c == ':' || folded || start_.size() > kNameMax) {
                const bool lineEnd = c == '\n';
                lineStartDecided();
                decided_ = !lineEnd;
            }
            continue;
        }
        if (!skip_)
            out(&c, 1);
        if (c == '\n')
            decided_ = false;
    }
    out(bytes + i, length - i);
}

std::string ZQ_Email_ContentDigest::finish()
{
    if (!decided_ && header_ && !start_.empty()) {
        const std::string rest = start_;
        start_.clear();
        out(rest.data(), rest.size());
    }
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(ctx_, digest, &size) != 1)
        size = 0;
    std::string text;
    for (unsigned int i = 0; i < size; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    reset();
    return text;
}
