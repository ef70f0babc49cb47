/* The MSN command reader: one CR LF line, and the payload behind a "MSG"
 * line, out of received bytes. No engine state: the sessions
 * (msn_acts.cpp, msn_sb_acts.cpp) and the fuzz target use it. */
#ifndef MSN_LINE_H
#define MSN_LINE_H

#include <stdint.h>

#include "zq_defs.h"

typedef struct ZQ_IM_MSNCommand {
    const char *line;     /* the line without its CR LF */
    uint32_t lineLength;
    const char *payload;  /* a MSG line's payload, else NULL */
    uint32_t payloadLength;
    uint32_t size;        /* bytes the command takes: line, CR LF, payload */
    uint8_t error;        /* an error reply: the line begins with three digits */
} ZQ_IM_MSNCommand;

/* Reads the command at the start of avail bytes: 0 with the command when it
 * is whole; ZQ_RSOperationPending while a line or a payload is incomplete
 * and would still fit into limit bytes; ZQ_RSInvalidPDU for a line or a
 * MSG with its payload that cannot fit into limit bytes, or a MSG whose
 * length is not a decimal number. */
ZQ_RS ZQ_IM_MSNCommandRead(const char *bytes, uint32_t avail, uint32_t limit, ZQ_IM_MSNCommand *command);

/* A switchboard or server address "host[:port]": the host (at most 15
 * characters) and the port (defaultPort without one). ZQ_RSInvalidPDU
 * otherwise. */
ZQ_RS ZQ_IM_MSNAddressParse(const char *text, uint16_t defaultPort, char host[16], uint16_t *port);

/* The media type (64 bytes) and charset (16 bytes, "US-ASCII" without one)
 * of a Content-Type value. ZQ_RSInvalidPDU for an empty type or a parameter
 * without "=", ZQ_RSBufferOverflow for a type of 64 or a charset of 16
 * characters or more. */
ZQ_RS ZQ_IM_MSN_ContentTypeParse(const char *value, const char *end, char *mediaType, char *charset);

/* The Content-Type value and the body of a MSG payload (the header block
 * ends at the first empty line). ZQ_RSInvalidPDU without the empty line or
 * for a header line without ":". A payload without Content-Type gives an
 * empty value. */
ZQ_RS ZQ_IM_MSNMessageParse(const char *payload, uint32_t length, const char **typeValue, const char **typeEnd,
                            const char **body, uint32_t *bodyLength);

#endif
