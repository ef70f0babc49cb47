/* The engine-internal side of zq_file.h: what the engine's own components
 * share and modules never see. */
#ifndef FILE_INTERNAL_H
#define FILE_INTERNAL_H

#include "zq_file.h"

ZQ_BEGIN_C

/* A new engine file handle of the registration around the store's handle;
 * when it cannot be made, the store's file is released (abandoned) and the
 * resource layer's status returned. */
ZQ_RS _ZQ_Engine_FileWrap(ZQ_Engine_FileHandler *handler, ZQ_Res_Handle storeHandle, ZQ_Engine_File **file);
/* Releases the store's file with commit and ends the engine handle with
 * its serving state; the store's status (traced when it fails). */
ZQ_RS _ZQ_Engine_FileEnd(ZQ_Engine_File *file, uint16_t commit);
/* Frees the serving state of a handle (parser, buffers). */
void _ZQ_Engine_FileServeFree(ZQ_Engine_File *file);
/* Forgets every grant of the served HTML parts (at the component's stop). */
void _ZQ_Engine_FileGrantsClear(void);
/* Appends decoded text to playBuff (growing it); ZQ_RSOutOfMemory. */
ZQ_RS _ZQ_Engine_FilePlayAppend(ZQ_Engine_File *file, uint32_t length, const char *bytes);
/* Compile and free the two expressions of the markup; a failure to
 * compile gives ZQ_RSWrongState. */
ZQ_RS _ZQ_Engine_FileMarkupStart(void);
void _ZQ_Engine_FileMarkupStop(void);

/* Component routines (creating and destroying resource types 32 and 33).
 * A second start or stop does nothing. */
ZQ_RS _ZQ_Engine_FileLibStart(void);
ZQ_RS _ZQ_Engine_FileLibStop(void);

ZQ_END_C

#endif
