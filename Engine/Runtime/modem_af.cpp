/* The modem machine's driver. */
#include "modem_internal.h"

// Runs events through the modem's table-driven machine, handing each action the context.
int _Modem_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    return ZQ_Machine_Run(&_Modem_Machine, state, event, eventContext, resultState);
}

void _ZQ_Engine_ModemFeed(ZQ_Engine_ModemDevice *device, int event)
{
    // The same field gives the starting state and takes the resulting one.
    _Modem_Start(device->state, event, device, &device->state);
}
