/* EMS markup compiler: the system's own XML markup "text/x-ostrel-ems"
 * (formatted text, pictures, predefined animations and sounds, iMelody
 * tunes, message options and addresses) compiled into short messages whose
 * user-data headers carry the EMS information elements of 3GPP TS 23.040.
 *
 *   <ems>                       the document element
 *     <control class= encoding= discard= replypath= rejectdup=
 *              statusreport= messagewaiting=/>   options of later messages
 *     <to number=/>             the recipient
 *     <addressing><from number=/></addressing>   a reply address
 *     <body> <p> text, <br/>, <bold> <italic> <under> <strike> <large>
 *       <small> <left> <center> <right> <color foreground= background=>,
 *       <picture width= height= white= black=> pixel characters,
 *       <smiley type=/>, <sound type=/>,
 *       <melody style= beat= volume= encoding=> iMelody notes,
 *       <anim>, <frame> (accepted, nothing produced)
 *
 * Entity references: XML's own five, character references, nbsp and shy
 * (the character entities of WML, whose character rules the markup takes)
 * and those the document declares are resolved; any other is a markup
 * error "unknown entity '&name;'", never dropped silently.
 *
 * Markup errors are reported once through the error routine (may be null)
 * and the compile answers ZQ_RSSyntaxError; capacity and resource errors
 * are returned without a report. Messages written before an error stay in
 * out for the caller to discard. One compile at a time per process (the
 * error text buffer is shared); the concatenation reference comes from a
 * process-wide counter that advances by one per compile. */
#ifndef ZQ_EMS_H
#define ZQ_EMS_H

#include "zq_defs.h"
#include "zq_parse_error.h"
#include "zq_sms.h"
#include "zq_status.h"

ZQ_BEGIN_C

/* Compiles inSize bytes of UTF-8 markup into at most outMax messages;
 * *outUsed receives their number. address (may be null) is the recipient
 * until a <to> element names another. With outMax above 1 every message
 * carries a concatenation element (total and sequence number), even a
 * single one. Text runs on into the next message; more messages than
 * outMax give ZQ_RSTooMany. An address that does not fit a message's
 * address field gives ZQ_RSBufferOverflow. */
ZQ_API ZQ_RS ZQ_SMS_EMSCreate(uint32_t inSize, const char *in, const char *address,
                              uint32_t outMax, ZQ_SMS_Message *out, uint32_t *outUsed,
                              ZQ_ParseErrorFunc error, void *errorTag);

ZQ_END_C

#endif
