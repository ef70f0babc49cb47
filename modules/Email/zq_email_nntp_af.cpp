/* The NNTP machine's driver. */
#include "email_nntp.h"

// Runs one NNTP machine step; a zero event or state returns 0, leaving resultState untouched.
int _NNTP_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    if (event == 0 || state == 0)
        return 0;
    return ZQ_Machine_Run(&_NNTP_Machine, state, event, eventContext, resultState);
}
