/* Import: documents read back into the stores through a registered format.
 *
 * A caller starts an import in a format for the signed-on user, feeds the
 * document in chunks of any size and finishes it; the format creates or
 * updates users, contacts, accounts, rules and profiles as it reads. A
 * format reports the errors it meets through the caller's error function
 * (line, column and a text) and the status of the write or finish.
 *
 * Who may import what: a record belongs to the importing user unless it
 * names another owner, which only an administrator may do; only an
 * administrator imports users.
 *
 * An import runs as one store batch (zq_table.h): each record is committed
 * as the format reads it, but the stores sync only at the import's finish
 * (and at the engine's stop for one left open), so a power failure may
 * take back what an unfinished import wrote. Nothing is reported imported
 * before it is synced: the finish syncs before it hands out the counts,
 * and every error a format reports reaches the caller's error function
 * after what the import committed so far is synced. An import started
 * where no batch can begin (inside a table transaction) leaves the syncs
 * to the commits, as they come without a batch.
 *
 * The engine registers the reader of "Ostrel XML" (the document of
 * zq_export.h) at its start; the CSV contact import registers its own
 * formats. Engine thread only. */
#ifndef ZQ_IMPORT_H
#define ZQ_IMPORT_H

#include "zq_defs.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

#define ZQ_ENGINE_IMPORT_NAME_LEN 64 /* format names, terminator included */

/* The caller's error function: the place in the input (line 1-based,
 * column 0-based; 0 and 0 when not at a place) and a message. A format
 * that goes on after what it reports may give these columns instead: */
typedef void (*ZQ_Engine_ImportErrorFunc)(void *tag, int32_t line, int32_t column, const char *text);
/* a note on the whole input (what it does not read), not a refused record */
#define ZQ_ENGINE_IMPORT_NOTE (-1)
/* where the format stopped reading (a bound, or the caller's stop below):
 * that line and the rest were not imported; reported once at most */
#define ZQ_ENGINE_IMPORT_STOPPED (-2)
/* the last line of the record refused just before, which ran on over
 * several lines (a quoted value with line breaks, or a quote not closed):
 * none of its lines was imported; reported right after that record */
#define ZQ_ENGINE_IMPORT_SPANNED (-3)

/* A format's functions. The starter opens the format's state; the writer
 * takes the next chunk; the finisher ends the input, reports the records
 * of each kind imported and frees the format's state whatever it answers. */
typedef ZQ_RS (*ZQ_Engine_ImportStartFunc)(void *tag, ZQ_Res_Handle currentUser, const ZQ_WCHAR *userName,
                                           uint8_t admin, uint8_t activate, uint8_t merge, const char *charset,
                                           ZQ_Engine_ImportErrorFunc error, void *errorTag,
                                           ZQ_Res_Handle *formatHandle);
typedef ZQ_RS (*ZQ_Engine_ImportWriteFunc)(ZQ_Res_Handle formatHandle, uint32_t length, const void *bytes);
typedef ZQ_RS (*ZQ_Engine_ImportFinishFunc)(ZQ_Res_Handle formatHandle, uint32_t *users, uint32_t *contacts,
                                            uint32_t *accounts, uint32_t *rules, uint32_t *profiles);

/* One registered format (resource type 60, "ImportHandler"). */
typedef struct ZQ_Engine_ImportHandler {
    ZQ_Res_Handle handle;
    ZQ_WCHAR format[ZQ_ENGINE_IMPORT_NAME_LEN];
    ZQ_Engine_ImportStartFunc starter;
    ZQ_Engine_ImportWriteFunc writer;
    ZQ_Engine_ImportFinishFunc finisher;
    void *tag;
} ZQ_Engine_ImportHandler;

/* One running import (resource type 59, "Import"). */
typedef struct ZQ_Engine_Import {
    ZQ_Res_Handle handle;
    ZQ_Engine_ImportWriteFunc writer;
    ZQ_Engine_ImportFinishFunc finisher;
    ZQ_Res_Handle importHandle; /* the format's state */
    ZQ_Engine_ImportErrorFunc error; /* the caller's error function and tag */
    void *errorTag;
    uint8_t batch; /* the import holds a store batch open */
    ZQ_RS unsynced; /* a sync of a pause that failed, 0 when none did */
} ZQ_Engine_Import;

/* Registers a format: 420002 for a missing name or one of 64 or more
 * units, or a missing function. */
ZQ_API ZQ_RS ZQ_Engine_ImportHandlerAdd(const ZQ_WCHAR *format, ZQ_Engine_ImportStartFunc starter,
                                        ZQ_Engine_ImportWriteFunc writer, ZQ_Engine_ImportFinishFunc finisher,
                                        void *tag, ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_ImportHandlerRemove(ZQ_Res_Handle handle);
/* The names of up to max formats in registration order. */
ZQ_API ZQ_RS ZQ_Engine_ImportFormats(uint32_t max, uint32_t *count, const ZQ_WCHAR **names);

/* Starts an import for the signed-on user behind currentUser (420046
 * otherwise) in the first format of the name (420004 without one). activate
 * keeps the state of new accounts and rules as the document gives it
 * (without it they start inactive); merge updates records that exist
 * (without it an existing record stops the import with 420016). The
 * starter's failure is returned and nothing stays open. */
ZQ_API ZQ_RS ZQ_Engine_ImportStart(ZQ_Res_Handle currentUser, const ZQ_WCHAR *format, const char *charset,
                                   uint8_t activate, uint8_t merge, ZQ_Engine_ImportErrorFunc error, void *errorTag,
                                   ZQ_Res_Handle *importHandle);
/* The same for a named user: the user whose records the import writes
 * where the document names none (NULL: the importing user). Naming another
 * user needs a signed-on administrator (420046 otherwise). */
ZQ_API ZQ_RS ZQ_Engine_ImportStartUser(ZQ_Res_Handle currentUser, const ZQ_WCHAR *userName, const ZQ_WCHAR *format,
                                       const char *charset, uint8_t activate, uint8_t merge,
                                       ZQ_Engine_ImportErrorFunc error, void *errorTag, ZQ_Res_Handle *importHandle);
/* Passes the next chunk to the format and returns its status. A chunk of
 * no bytes is the caller's stop before the input's end (the service
 * stopping, say): a format that reads records does not take the one it
 * is reading, reports where it stopped and reads nothing more; the finish
 * then counts what was taken. */
ZQ_API ZQ_RS ZQ_Engine_ImportWrite(ZQ_Res_Handle importHandle, uint32_t length, const void *bytes);
/* Lets the caller wait between two writes while others are served: the
 * import's store batch is ended (what it committed so far is synced), so
 * that no other caller's commit waits for the import's sync;
 * ZQ_Engine_ImportResume opens it again before the next write. A failing
 * sync is returned, and again by the finish (with counts of 0). */
ZQ_API ZQ_RS ZQ_Engine_ImportPause(ZQ_Res_Handle importHandle);
ZQ_API ZQ_RS ZQ_Engine_ImportResume(ZQ_Res_Handle importHandle);
/* Ends the input and the import whatever the outcome; the counts (each out
 * pointer may be NULL) are the records committed, synced before they are
 * handed out. The format's status is returned: an input that ends before
 * its document does is an error. When that sync fails every count is 0
 * (what was committed may not survive a power failure) and its status is
 * returned unless the format's is. */
ZQ_API ZQ_RS ZQ_Engine_ImportFinish(ZQ_Res_Handle importHandle, uint32_t *users, uint32_t *contacts,
                                    uint32_t *accounts, uint32_t *rules, uint32_t *profiles);

ZQ_END_C

#endif
