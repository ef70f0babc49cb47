/* The Yahoo stub machine's driver. */
#include "yahoo_internal.h"

int _Yahoo_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    return ZQ_Machine_Run(&_Yahoo_Machine, state, event, eventContext, resultState);
}
