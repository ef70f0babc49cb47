/* Tests that run a component of the object model without its
 * configuration: its start and stop routines are put into the engine's
 * component table for the test and taken out again after it. */
#ifndef COMPONENT_PLUG_H
#define COMPONENT_PLUG_H

#include <gtest/gtest.h>

#include "engine_internal.h"

/* A component start that takes no configuration file. */
template <ZQ_RS (*Routine)(void)>
ZQ_RS withoutFile(const char *)
{
    return Routine();
}

/* Sets the named component's start and stop; nullptr for both takes a
 * component out again. */
inline void plugComponent(const char *name, ZQ_RS (*start)(const char *), ZQ_RS (*stop)(void))
{
    ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind(name);
    ASSERT_NE(c, nullptr) << name;
    c->start = start;
    c->stop = stop;
}

#endif
