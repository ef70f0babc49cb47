/* SMS content formatter: turns a notification of a content format into
 * short messages. Plain text becomes one GSM 7-bit message, EMS markup goes
 * through the EMS compiler (zq_ems.h), and every XML document type through
 * the WBXML encoder (zq_wbxml.h) into a WAP push: a WSP push PDU (zq_wsp.h)
 * carried as 8-bit data in concatenated messages addressed to a WDP port.
 *
 * Content formats (ZQ_SMS_FORMAT_*) and their MIME types are compared
 * without regard to case. One parse at a time, on the engine thread. */
#ifndef ZQ_SMS_FORMAT_H
#define ZQ_SMS_FORMAT_H

#include "zq_defs.h"
#include "zq_parse_error.h"
#include "zq_sms.h"
#include "zq_status.h"

ZQ_BEGIN_C

#define ZQ_SMS_FORMAT_TEXT 1             /* "text/plain" */
#define ZQ_SMS_FORMAT_EMS 2              /* "text/x-ostrel-ems" */
#define ZQ_SMS_FORMAT_SI 16              /* "text/vnd.wap.si" */
#define ZQ_SMS_FORMAT_SL 32              /* "text/vnd.wap.sl" */
#define ZQ_SMS_FORMAT_WML 64             /* "text/vnd.wap.wml" */
#define ZQ_SMS_FORMAT_BOOKMARKS 256      /* "text/x-wap-prov.browser-bookmarks" */
#define ZQ_SMS_FORMAT_SETTINGS 512       /* "text/x-wap-prov.browser-settings" */
#define ZQ_SMS_FORMAT_SYNCSET 1024       /* "text/vnd.nokia.syncset" */
#define ZQ_SMS_FORMAT_ALL 0xFFFFFFFFu    /* every format */

/* WDP ports (WAP-259-WDP, and the over-the-air settings ports). */
#define ZQ_WDP_PORT_PUSH 2948            /* WAP push, connectionless */
#define ZQ_WDP_PORT_PUSH_SOURCE 49154
#define ZQ_WDP_PORT_OTA_SETTINGS 49999
#define ZQ_WDP_PORT_SYNCSET 49996

typedef struct ZQ_SMS_Formatter ZQ_SMS_Formatter;

/* The MIME type of one format bit (a static text); ZQ_RSInvalidParameter
 * for anything else. */
ZQ_API ZQ_RS ZQ_SMS_FormatToMimeType(uint32_t fmt, const char **mimeType);
/* The format bit of a MIME type (parameters after ';' ignored);
 * ZQ_RSUnsupportedFormat when none matches. */
ZQ_API ZQ_RS ZQ_SMS_FormatFromMimeType(const char *mimeType, uint32_t *fmt);

/* A formatter for the formats of the mask (ZQ_SMS_FORMAT_ALL: all), with
 * the document tables they need. */
ZQ_API ZQ_RS ZQ_SMS_FormatterCreate(uint32_t supported, ZQ_SMS_Formatter **formatter);
ZQ_API ZQ_RS ZQ_SMS_FormatterDestroy(ZQ_SMS_Formatter *formatter);

/* Parses contentSize bytes of UTF-8 content of a MIME type into at most
 * outMax messages to address; *outUsed receives their number. sender (may
 * be null, at most 127 characters) is the push initiator of a service
 * indication or loading. Markup errors go to error (may be null).
 *   ZQ_RSInvalidPDU        a wildcard type (one holding '*')
 *   ZQ_RSUnsupportedFormat a type that is no content format
 *   ZQ_RSUnsupportedPDU    a format this formatter was not made for
 *   ZQ_RSInvalidParameter  outMax 0, a sender too long or holding CR/LF
 *   ZQ_RSInvalidDocumentType  a document that is not of the format's type
 * and the errors of the EMS compiler, the WBXML encoder, the WSP encoder
 * and the SMS record. Plain text beyond one message is cut. */
ZQ_API ZQ_RS ZQ_SMS_FormatParse(ZQ_SMS_Formatter *formatter, const char *sender,
                                const char *address, const char *contentType,
                                uint32_t contentSize, const char *content, uint32_t outMax,
                                ZQ_SMS_Message *out, uint32_t *outUsed, ZQ_ParseErrorFunc error,
                                void *errorTag);

/* Wraps content in a WSP push (transaction id 0x0A, the header lines of
 * headers, Content-Type required) carried in 8-bit messages to destPort
 * from origPort. Every message carries the port element and a
 * concatenation element (its reference shared by the messages of this
 * push, total and sequence number), 128 octets of the PDU each. More
 * messages than outMax: ZQ_RSBufferOverflow. */
ZQ_API ZQ_RS ZQ_SMS_WDPCreate(const char *headers, uint32_t contentSize,
                              const unsigned char *content, const char *address,
                              uint16_t destPort, uint16_t origPort, uint32_t outMax,
                              ZQ_SMS_Message *out, uint32_t *outUsed);

ZQ_END_C

#endif
