/* The SMTP connection machine's driver. */
#include "smtp_conn.h"

// Feeds one event to the SMTP machine; a zero state or event returns 0 with resultState untouched.
int _ZQ_SMTP_Conn_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    if (event == 0 || state == 0)
        return 0;
    return ZQ_Machine_Run(&_ZQ_SMTP_Conn_Machine, state, event, eventContext, resultState);
}
