/* The digest that stands for a text as a message's id. */
#include "email_id_digest.h"

#include <openssl/evp.h>

std::string ZQ_Email_Digest(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        size = 0;
    std::string out;
    for (unsigned int i = 0; i < size; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}
