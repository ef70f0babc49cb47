/* The event-log message table: the texts the system log shows for the
 * event ids the engine reports. %1 to %3 are the insertion strings (module,
 * alert label, alert text). Every entry ends in a line end, as stored. */
#ifndef ZQ_MESSAGES_H
#define ZQ_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

/* Severity in the top two bits of an id. */
#define ZQ_MSG_SEVERITY(id) ((uint32_t)(id) >> 30)
#define ZQ_MSG_SEVERITY_SUCCESS 0u
#define ZQ_MSG_SEVERITY_INFORMATIONAL 1u
#define ZQ_MSG_SEVERITY_WARNING 2u
#define ZQ_MSG_SEVERITY_ERROR 3u

#define ZQ_MSG_ALERT_INFO 0x40000001u    /* alert level 1 */
#define ZQ_MSG_ALERT_WARNING 0x80000002u /* alert level 2 */
#define ZQ_MSG_ALERT_ERROR 0xC0000003u   /* alert levels other than 1, 2, 4 */
#define ZQ_MSG_ALERT_FATAL 0xC0000004u   /* alert level 4 */
#define ZQ_MSG_STARTED 0x40000005u
#define ZQ_MSG_STOPPED 0x40000006u

typedef struct ZQ_Msg_Entry {
    uint32_t id;
    const char *text;
} ZQ_Msg_Entry;

static const ZQ_Msg_Entry ZQ_Msg_Table[] = {
    {ZQ_MSG_ALERT_INFO, "Subsystem %1, event %2: %3.\r\n"},
    {ZQ_MSG_STARTED, "Started\r\n"},
    {ZQ_MSG_STOPPED, "Stopped\r\n"},
    {ZQ_MSG_ALERT_WARNING, "Subsystem %1, event %2: %3.\r\n"},
    {ZQ_MSG_ALERT_ERROR, "Subsystem %1, event %2: %3.\r\n"},
    {ZQ_MSG_ALERT_FATAL, "Subsystem %1, event %2: %3.\r\n"},
};

/* The text of a message id; NULL for an id without an entry. */
static inline const char *ZQ_Msg_Text(uint32_t id)
{
    for (size_t i = 0; i < sizeof ZQ_Msg_Table / sizeof ZQ_Msg_Table[0]; i++) {
        if (ZQ_Msg_Table[i].id == id)
            return ZQ_Msg_Table[i].text;
    }
    return NULL;
}

#endif
