/* What a GSM phone says, read without side effects: the lines of a set-up
 * reply, the parenthesised value lists of its "=?" answers, the new-message
 * indications, the hexadecimal SMS-DELIVER PDUs of direct deliveries and of
 * +CMGR replies, the lines of a +CMGL listing, the use of the message
 * memories (+CPMS), and the final reply to AT+CMGS with its +CMS ERROR
 * reason.
 * Every routine takes text exactly as the modem sent it and never reads or
 * writes beyond the sizes it is given. */
#ifndef ZQ_GSM_REPLY_H
#define ZQ_GSM_REPLY_H

#include <stddef.h>
#include <stdint.h>

#include "zq_defs.h"
#include "zq_sms.h"

ZQ_BEGIN_C

/* A set-up reply line is shorter than this (420003 otherwise). */
#define ZQ_GSM_LINE_MAX 64
/* Entries read from one parenthesised list. */
#define ZQ_GSM_LIST_ENTRIES 9
/* Octets of a PDU (service-centre field and TPDU). */
#define ZQ_GSM_PDU_MAX 256

/* Kinds of new-message indications. */
enum {
    ZQ_GSM_MSG_CMT = 0,  /* SMS delivered directly, PDU on the next line */
    ZQ_GSM_MSG_CMTI = 1, /* SMS stored in the phone */
    ZQ_GSM_MSG_CBM = 2,
    ZQ_GSM_MSG_CBMI = 3,
    ZQ_GSM_MSG_CDS = 4,
    ZQ_GSM_MSG_CDSI = 5
};

/* The next line of reply (NUL-terminated) from *cursor: CR and LF skipped
 * first, then up to CR, LF or the end; copied into line (lineSize at least
 * ZQ_GSM_LINE_MAX) and *cursor moved behind it. 420053 when nothing is
 * left, 420003 for a line of ZQ_GSM_LINE_MAX characters or more, 420053
 * when prefix is given and the line does not begin with it. */
ZQ_RS ZQ_GSM_ReplyLine(const char *reply, size_t *cursor, const char *prefix, char *line, size_t lineSize);

/* Reads the next "(...)" list of a line from *cursor (NULL or an empty
 * line: 420057) and stores in *value the first of the count preferred
 * values that one of its ranges holds (420004 when none). *cursor moves
 * behind ")", or becomes NULL when the line ends there. */
ZQ_RS ZQ_GSM_ResponseCheck(const char **cursor, uint32_t *value, const uint32_t *prefs, size_t count);

/* Classifies an unsolicited line (size bytes, as received, with or
 * without CR and LF before it; a space after the colon or not). 1 with
 * *type (ZQ_GSM_MSG_*) for a new-message indication; for the stored kinds
 * also the two-letter memory (storage, 3 bytes with NUL) and the index; 0
 * for any other line, for one with nothing behind its colon and for a
 * stored kind without a quoted memory name or an index. */
int ZQ_GSM_IndicationParse(const char *line, size_t size, int *type, char *storage, uint32_t *index);

/* Decodes a PDU given as hexadecimal text (up to the first non-hex
 * character): the service-centre field, then the SMS-DELIVER TPDU into
 * *sms. The statuses of the hex and PDU readers. */
ZQ_RS ZQ_GSM_DeliverDecode(const char *hex, ZQ_SMS_Message *sms);

/* The PDU of a +CMGR reply (see ZQ_GSM_RetrievePdu) decoded as above;
 * 420057 when the reply has none. */
ZQ_RS ZQ_GSM_RetrieveDecode(const char *reply, ZQ_SMS_Message *sms);
/* Where the PDU line of a +CMGR reply starts: the first line behind the
 * "+CMGR:" line that is hexadecimal digits only, of an even count, and not
 * the unit of an indication the phone wrote meanwhile (the line behind a
 * +CMT, +CDS or +CBM line); empty lines and other lines (indications such
 * as +CMTI) are passed over. NULL without "+CMGR:" or such a line. */
const char *ZQ_GSM_RetrievePdu(const char *reply);
/* Whether that PDU line is as long as the +CMGR line says: its service-
 * centre field (counted by its first octet) and <length> octets of TPDU
 * ("+CMGR: <stat>,[<alpha>],<length>"). False without either. */
bool ZQ_GSM_RetrieveWhole(const char *reply);
/* The status of the message in a +CMGR reply: 1 with *stat for PDU mode
 * ("+CMGR: <stat>,[<alpha>],<length>"), -1 for an answer in text form
 * ("+CMGR: "REC UNREAD",<oa>,...": the phone is no longer in PDU mode),
 * 0 without a +CMGR line. */
int ZQ_GSM_RetrieveStat(const char *reply, uint32_t *stat);

/* Copies the hexadecimal digits at the start of text into out (at most
 * size - 1 of them, NUL-terminated); the number copied. */
size_t ZQ_GSM_PduHex(const char *text, char *out, size_t size);

/* A +CMT line (without its line end, a space after the colon or not): 1
 * in PDU mode ("+CMT: [<alpha>],<length>", the PDU on the next line), -1 in
 * text form ("+CMT: <oa>,[<alpha>],<scts>...", the text on the next line),
 * 0 for any other line. */
int ZQ_GSM_DirectHeader(const char *line, size_t size);

/* A direct delivery inside other reply text (the phone's +CMT that came
 * while a command ran): the start of the line that follows the first +CMT
 * line at or after text, with *next behind that line and *form as
 * ZQ_GSM_DirectHeader gives it; NULL when there is none (or the line that
 * follows it is not whole). */
const char *ZQ_GSM_DirectPdu(const char *text, const char **next, int *form);

/* Whether text (NUL-terminated) ends inside a direct delivery: the start
 * of the +CMT line whose PDU line has not come whole yet (those before it
 * came whole), or of a line begun and not ended (it may be a +CMT line);
 * else NULL. */
const char *ZQ_GSM_DirectOpen(const char *text);

/* A line of an AT+CMGL listing (without its line end), read with the
 * spellings phones use (no space or several after the colon, spaces
 * around the commas): 1 with *index and *stat for "+CMGL:
 * <index>,<stat>,..." (stat 0 received unread, 1 received read, 2 stored
 * unsent, 3 stored sent); -1 with *index for an entry in text form (its
 * status a quoted word: the phone is no longer in PDU mode); 0 for any
 * other line. */
int ZQ_GSM_ListEntry(const char *line, size_t size, uint32_t *index, uint32_t *stat);

/* The use of the receiving memory from the first +CPMS line of reply: the
 * answer to AT+CPMS? ("SM",3,30,"SM",3,30,"SM",3,30: memory, used and total
 * of the reading, writing and receiving memory) gives the third memory's
 * name in storage (3 bytes with NUL), used and total; the answer to
 * AT+CPMS="<mem>" (3,30,3,30,3,30: the same without names) gives the third
 * pair and an empty storage. A line of fewer memories gives its first.
 * 420057 without a +CPMS line or a pair of numbers. */
ZQ_RS ZQ_GSM_StorageParse(const char *reply, char *storage, uint32_t *used, uint32_t *total);

/* Whether the size bytes of reply text to AT+CMGS hold a final answer. */
int ZQ_GSM_SendReplyComplete(const char *text, size_t size);
/* Judges a complete reply: 0 for "+CMGS: "; 420053 otherwise, with *code
 * the +CMS ERROR code (16 bits) or -1 when the reply has none. */
ZQ_RS ZQ_GSM_SendReplyJudge(const char *text, size_t size, int32_t *code);

/* The reason text of a +CMS ERROR code; "Unknown error code" for others. */
const char *ZQ_GSM_ErrorText(int32_t code);

ZQ_END_C

#endif
