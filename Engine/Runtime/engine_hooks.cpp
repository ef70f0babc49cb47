/* The hooks through which the runtime reaches the layer above it. */
#include "engine_hooks.h"

ZQ_Engine_Hooks _ZQ_Engine_Hooks = {};
