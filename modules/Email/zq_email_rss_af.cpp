/* The feed machine's driver. */
#include "email_rss.h"

int _RSS_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    // A zero state or event returns 0 before the machine runs, leaving *resultState unwritten.
    if (event == 0 || state == 0)
        return 0;
    return ZQ_Machine_Run(&_RSS_Machine, state, event, eventContext, resultState);
}
