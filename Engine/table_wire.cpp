/* Puts the table layer and the device and journal dispatchers into the
 * engine's component table, in the slots reserved for them, until the table
 * itself names their routines. A slot that is filled already is left as it
 * is. */
#include "engine_internal.h"
#include "zq_table.h"

namespace {

template <ZQ_RS (*Routine)(void)>
ZQ_RS withoutFile(const char *)
{
    return Routine();
}

void wire(const char *name, ZQ_RS (*start)(const char *), ZQ_RS (*stop)(void))
{
    ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind(name);
    if (c != nullptr && c->start == nullptr && c->stop == nullptr) {
        c->start = start;
        c->stop = stop;
    }
}

const bool wired = [] {
    wire("Table", withoutFile<_ZQ_Engine_TableLibStart>, _ZQ_Engine_TableLibStop);
    wire("Device", withoutFile<_ZQ_Engine_DeviceLibStart>, _ZQ_Engine_DeviceLibStop);
    wire("Journal", withoutFile<_ZQ_Engine_JournalLibStart>, _ZQ_Engine_JournalLibStop);
    return true;
}();

}  // namespace
