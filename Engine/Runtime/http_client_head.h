/* The HTTP client's reading of a response head from the bytes received so
 * far: where the body starts and how much of it to expect. Depends on the
 * head codec only. */
#ifndef HTTP_CLIENT_HEAD_H
#define HTTP_CLIENT_HEAD_H

#include <stdint.h>

#include "zq_http.h"

/* Body bytes expected of a response without Content-Length: the rest of
 * the connection. */
#define ZQ_HTTP_CLIENT_BODY_TO_CLOSE 0x7FFFFFFF

typedef struct ZqHttpClientHead {
    ZQ_HTTP_Response resp;
    ZQ_HTTP_Headers hdrs;
    const char *body;   /* first body byte in the received bytes */
    uint32_t bodyAvail; /* body bytes among them, at most bodyLeft */
    int32_t bodyLeft;   /* body bytes announced, or ZQ_HTTP_CLIENT_BODY_TO_CLOSE */
} ZqHttpClientHead;

/* Parses buff[0..used) of a buffer of size bytes into *head, the values
 * into vals (valsSize bytes). 0: the head is complete. ZQ_RSIncomplete:
 * more bytes may complete it (only while !ended and used < size);
 * ZQ_RSBufferOverflow: the buffer is full without the head's end;
 * ZQ_RSInvalidResponse: a Content-Length that is not a number from 0 up;
 * else the codec's status for a malformed head (ZQ_RSIncomplete also when
 * the connection ended within the head). */
ZQ_RS zqHttpClientHeadParse(const char *buff, uint32_t used, uint32_t size, bool ended, ZqHttpClientHead *head,
                            char *vals, uint32_t valsSize);

#endif
