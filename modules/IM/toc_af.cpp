/* The TOC session machine's driver. */
#include "im_internal.h"
#include "toc_internal.h"

// Feeds an event to _TOC_Machine from the account's stored state and has the result written back
// there.
int _TOC_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    return ZQ_Machine_Run(&_TOC_Machine, state, event, eventContext, resultState);
}

void ZQ_IM_TOCFeed(ZQ_IM_Account *account, int event)
{
    _TOC_Start(account->state, event, account, &account->state);
}
