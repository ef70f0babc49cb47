/* Network addresses as text: dotted IPv4 and a port. */
#ifndef ZQ_IP_H
#define ZQ_IP_H

#include <netinet/in.h>

#include "zq_defs.h"

ZQ_BEGIN_C

/* Longest dotted IPv4 text ("255.255.255.255"). */
#define ZQ_IP_TEXT_MAX 15

/* A network address. */
typedef struct ZQ_IP_Address {
    uint16_t port;
    char ip[ZQ_IP_TEXT_MAX + 1]; /* dotted IPv4, NUL-terminated */
} ZQ_IP_Address;

/* "ip:port" in a static buffer that the next call overwrites. */
ZQ_API const char *ZQ_IP_AddressToString(const ZQ_IP_Address *addr);

/* Fills `addr` from a system IPv4 address: the dotted text, port 0.
 * 420002 for NULL arguments, else 0. */
ZQ_API ZQ_RS ZQ_IP_AddressFromNative(const struct in_addr *in_addr_struct, ZQ_IP_Address *addr);

ZQ_END_C

#endif
