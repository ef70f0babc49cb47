/* The IMAP machine's driver. */
#include "email_imap.h"

// Runs the IMAP machine for one event; a zero state or event leaves resultState unwritten.
int _IMAP_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    if (event == 0 || state == 0)
        return 0;
    return ZQ_Machine_Run(&_IMAP_Machine, state, event, eventContext, resultState);
}
