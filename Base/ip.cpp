/* Network address text. */
#include "zq_ip.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "zq_status.h"

extern "C" {

const char *ZQ_IP_AddressToString(const ZQ_IP_Address *addr) {
    static char text[25];
    if (addr == nullptr) {
        text[0] = '\0';
        return text;
    }
    // The ip field may lack its terminator: never read past it.
    snprintf(text, sizeof text, "%.*s:%d", ZQ_IP_TEXT_MAX, addr->ip, (int)addr->port);
    return text;
}

ZQ_RS ZQ_IP_AddressFromNative(const struct in_addr *in_addr_struct, ZQ_IP_Address *addr) {
    if (in_addr_struct == nullptr || addr == nullptr) return ZQ_RSInvalidParameter;
    addr->port = 0;
    if (inet_ntop(AF_INET, in_addr_struct, addr->ip, sizeof addr->ip) == nullptr)
        addr->ip[0] = '\0';
    return ZQ_RSNoError;
}

} // extern "C"
