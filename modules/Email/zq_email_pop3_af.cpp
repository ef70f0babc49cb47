/* The POP3 machine's driver. */
#include "email_pop3.h"

// Runs one event through the POP3 machine; a zero state or event returns 0 and leaves *resultState
// untouched.
int _POP3_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    if (event == 0 || state == 0)
        return 0;
    return ZQ_Machine_Run(&_POP3_Machine, state, event, eventContext, resultState);
}
