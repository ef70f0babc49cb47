/* Random bytes: OpenSSL's generator, seeded once from a sweep of machine
 * state and, optionally, the output of a few shell commands. */
#ifndef ZQ_RANDOM_H
#define ZQ_RANDOM_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Seeds the generator: times, clocks, process and host identity, memory
 * and processor figures, the entries of /proc and, when execCmds is set,
 * the output of a fixed list of shell commands. extraCmd, when it is an
 * absolute path of a file that can be opened, replaces the first command
 * (it is run through /bin/sh). 0 on success and at once when already
 * started; 420020 when the process directory cannot be listed, no
 * temporary file can be made, or a command cannot be run or its output
 * read (the library then stays not started). */
ZQ_API ZQ_RS ZQ_Random_LibStart(ZQ_BOOL execCmds, const char *extraCmd);

/* Marks the generator as not started; 420019 when it is not started. */
ZQ_API ZQ_RS ZQ_Random_LibStop(void);

/* Fills buffer with size random bytes. 420019 before the start (buffer
 * untouched), 420002 for a NULL buffer with a nonzero size, 420020 when
 * the generator fails. */
ZQ_API ZQ_RS ZQ_Random_Bytes(uint32_t size, void *buffer);

ZQ_END_C

#endif
