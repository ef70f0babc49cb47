/*
 * Checks the conversion of native IPv4 addresses to ZQ_IP_Address and their printing as "ip:port",
 * including null arguments and an unterminated field.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include "zq_ip.h"
#include "zq_status.h"

namespace {

TEST(IPAddress, FromNativeAndToString) {
    struct in_addr in;
    ASSERT_EQ(inet_pton(AF_INET, "192.168.10.200", &in), 1);
    ZQ_IP_Address addr;
    // A leftover port, so that the 0 expected below proves the conversion resets it.
    addr.port = 77;
    ASSERT_EQ(ZQ_IP_AddressFromNative(&in, &addr), ZQ_RSNoError);
    EXPECT_STREQ(addr.ip, "192.168.10.200");
    EXPECT_EQ(addr.port, 0);
    EXPECT_STREQ(ZQ_IP_AddressToString(&addr), "192.168.10.200:0");

    ASSERT_EQ(inet_pton(AF_INET, "255.255.255.255", &in), 1);
    ASSERT_EQ(ZQ_IP_AddressFromNative(&in, &addr), ZQ_RSNoError);
    addr.port = 65535;
    EXPECT_STREQ(ZQ_IP_AddressToString(&addr), "255.255.255.255:65535");
    EXPECT_EQ(ZQ_IP_AddressFromNative(nullptr, &addr), ZQ_RSInvalidParameter);
}

TEST(IPAddress, ToStringNeverReadsPastTheField) {
    ZQ_IP_Address addr;
    memset(addr.ip, '9', sizeof addr.ip); // no terminator
    addr.port = 8080;
    // Fifteen characters, the length of the longest dotted IPv4 address, are printed at most.
    EXPECT_STREQ(ZQ_IP_AddressToString(&addr), "999999999999999:8080");
    EXPECT_STREQ(ZQ_IP_AddressToString(nullptr), "");
}

} // namespace
