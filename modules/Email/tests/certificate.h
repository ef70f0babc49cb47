/* A self-signed certificate for the test servers on the loopback address. */
#ifndef EMAIL_TEST_CERTIFICATE_H
#define EMAIL_TEST_CERTIFICATE_H

#include <stdlib.h>

#include <string>

namespace email_test {

/* Makes a certificate for 127.0.0.1 (and "localhost") with its key in the
 * directory: the certificate's path, which is also the CA file a client
 * trusts ("" when it could not be made); the key's path in *key. */
inline std::string selfSignedCertificate(const std::string &dir, std::string *key)
{
    const std::string cert = dir + "/cert.pem";
    *key = dir + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                            " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                            *key + " -out " + cert + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0 ? cert : "";
}

}  // namespace email_test

#endif
