/* The rule store's registration as the tests see it.
 *
 * A test program that loads the rule store links rule_registration.cpp and
 * exports its symbols: its ZQ_Engine_RuleHandlerAdd and
 * ZQ_Engine_RuleHandlerRemove are the ones the module binds to. They keep
 * the function table the store registers, so the tests call the store's
 * find, query and release directly, and hand the call on to the engine
 * library's own registration when the library has one. */
#ifndef RULE_REGISTRATION_H
#define RULE_REGISTRATION_H

#include "zq_rule_store.h"

namespace rule_registration {

/* The function table the store registered; every slot NULL while none
 * is registered. */
const ZQ_Engine_RuleFunctions &functions();

}  // namespace rule_registration

#endif
