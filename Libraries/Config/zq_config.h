/* The configuration store: a tree of typed values addressed by paths such as
 * "/engine/http/listen_port", saved as an XML file:
 *
 *   <?xml version='1.0' encoding='UTF-8' ?>
 *   <configuration>
 *      <engine>
 *         <http>
 *            <listen_port type='int' value='8080'/>
 *         </http>
 *      </engine>
 *   </configuration>
 *
 * A value the file gives as text that does not read as its type (a bool is
 * 0 or 1, an int a decimal number in the 32-bit range), or gives without a
 * type, is kept as that text: the node holds no value (readers give their
 * default, ZQ_Config_Mismatch tells) and the file written back keeps the
 * text. Setting a value of the node's type replaces it.
 *
 * Components read their settings with a default: a missing key is created
 * with the default (under an existing parent) and marks the store changed,
 * so the file written back lists every key the running system knows.
 * Change callbacks registered on a node hear about changes in its subtree.
 *
 * Every path begins with '/'; any other path finds nothing. One thread at a
 * time; callbacks run inside the call that made the change. */
#ifndef ZQ_CONFIG_H
#define ZQ_CONFIG_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Value types. */
#define ZQ_CONFIG_TYPE_NONE 0    /* a node without value (inner nodes) */
#define ZQ_CONFIG_TYPE_BOOL 1    /* unsigned 8-bit */
#define ZQ_CONFIG_TYPE_INT 2     /* signed 32-bit */
#define ZQ_CONFIG_TYPE_STRING 3  /* 8-bit text (UTF-8 as read), owned copy */
#define ZQ_CONFIG_TYPE_WSTRING 4 /* UCS-2 text, owned copy */

/* Limits: nodes per store (the root included), characters of a path
 * segment, characters of a file name, bytes of a configuration file. */
#define ZQ_CONFIG_NODES_MAX 4093
#define ZQ_CONFIG_NAME_MAX 63
#define ZQ_CONFIG_FILE_NAME_MAX 259
#define ZQ_CONFIG_FILE_SIZE_MAX (1024 * 1024 - 1)

typedef union ZQ_Config_Value {
    void *generic;
    uint8_t bool_;
    int32_t integer;
    char *string;
    ZQ_WCHAR *wstring;
} ZQ_Config_Value;

typedef struct ZQ_Config ZQ_Config;

/* Change callback: the path as the caller of the change passed it, and the
 * changed node's type and value. */
typedef void (*ZQ_Config_CallbackFunc)(const char *name, int32_t type, ZQ_Config_Value value, void *tag);

/* Reports a malformed file: file name, line, column and the parser's text. */
typedef void (*ZQ_Config_ErrorFunc)(const char *file, int line, int column, const char *message);

/* ---- Store life ---- */

/* Makes a store and loads file into it (a missing file gives an empty
 * store), then starts tracking changes: loading does not mark the store
 * changed. On failure nothing is kept and the status of ZQ_Config_Load (or
 * of ZQ_Config_New) is returned. */
ZQ_API ZQ_RS ZQ_Config_Open(ZQ_Config **cfg, const char *file, ZQ_Config_ErrorFunc error);
/* An empty store that counts as changed. */
ZQ_API ZQ_RS ZQ_Config_Create(ZQ_Config **cfg);
/* Allocates a store with its root; 420001 without memory, 420062 when a
 * converter cannot be opened. Changes are not tracked. */
ZQ_API ZQ_RS ZQ_Config_New(ZQ_Config **cfg);
/* With safe TRUE a changed store is saved first; when that fails the status
 * of ZQ_Config_Safe is returned and the store is kept. Otherwise frees the
 * store; 0. */
ZQ_API ZQ_RS ZQ_Config_Close(ZQ_Config *config, ZQ_BOOL safe);
ZQ_API ZQ_BOOL ZQ_Config_Changed(ZQ_Config *config);
/* Writes a changed store (0 at once when unchanged, the name not taken).
 * file (when not NULL) becomes the store's file name. The file is replaced
 * as a whole (a temporary file in the same directory, synced, then renamed)
 * and readable by its owner only. 420024 without a file name, 420004 when
 * the file cannot be created, 420020 when it cannot be written, 420003 when
 * the text would exceed ZQ_CONFIG_FILE_SIZE_MAX (nothing written), 420002
 * for a name of more than 259 characters. */
ZQ_API ZQ_RS ZQ_Config_Safe(ZQ_Config *config, const char *file);
/* Merges a file into the store; file (when not NULL) becomes the store's
 * file name. A missing file is no error. 420020 for an empty or unreadable
 * file, 420003 for a file larger than ZQ_CONFIG_FILE_SIZE_MAX, 420032 for
 * malformed XML or a root element other than "configuration" (after
 * error(file, line, column, text); the store is left as far as it was
 * read), 420012 when the store cannot hold all its keys, 420001 without
 * memory. */
ZQ_API ZQ_RS ZQ_Config_Load(ZQ_Config *config, const char *file, ZQ_Config_ErrorFunc error);

/* ---- Reading with a default ---- */

/* The node's value when it exists with this type (strings: the store's own
 * copy); the default when it has another type; a missing node is created
 * with a copy of the default under its parent (not without a parent) and
 * the default itself is returned. */
ZQ_API uint8_t ZQ_Config_Bool(ZQ_Config *config, const char *name, uint8_t value);
ZQ_API int32_t ZQ_Config_Int(ZQ_Config *config, const char *name, int32_t value);
ZQ_API const char *ZQ_Config_String(ZQ_Config *config, const char *name, const char *value);
ZQ_API const ZQ_WCHAR *ZQ_Config_WString(ZQ_Config *config, const char *name, const ZQ_WCHAR *value);
/* Creates a value-less node when absent. */
ZQ_API void ZQ_Config_None(ZQ_Config *config, const char *name);

/* ---- Reading without side effects: TRUE with the value when the node
 * exists with that type ---- */
ZQ_API ZQ_BOOL ZQ_Config_GetBool(ZQ_Config *config, const char *name, uint8_t *value);
ZQ_API ZQ_BOOL ZQ_Config_GetInt(ZQ_Config *config, const char *name, int32_t *value);
ZQ_API ZQ_BOOL ZQ_Config_GetString(ZQ_Config *config, const char *name, const char **value);
ZQ_API ZQ_BOOL ZQ_Config_GetWString(ZQ_Config *config, const char *name, const ZQ_WCHAR **value);
/* TRUE with type and value of any existing node (a node that holds the
 * file's text in place of a value gives a zero value). */
ZQ_API ZQ_BOOL ZQ_Config_GetGeneric(ZQ_Config *config, const char *name, int32_t *type, ZQ_Config_Value *value);
/* TRUE when the node exists without a value of the type: it has another
 * type, or holds the file's text in place of a value. text (when given)
 * receives the value as the file writes it, cut to textSize bytes. */
ZQ_API ZQ_BOOL ZQ_Config_Mismatch(ZQ_Config *config, const char *name, int32_t type, char *text,
                                  size_t textSize);

/* ---- Changing ---- */

/* A node of the same type takes the value and, only when it differs, runs
 * the callbacks; a node of another type is left alone; a missing node is
 * created (under an existing parent). */
ZQ_API void ZQ_Config_SetBool(ZQ_Config *config, const char *name, uint8_t value);
ZQ_API void ZQ_Config_SetInt(ZQ_Config *config, const char *name, int32_t value);
ZQ_API void ZQ_Config_SetString(ZQ_Config *config, const char *name, const char *value);
ZQ_API void ZQ_Config_SetWString(ZQ_Config *config, const char *name, const ZQ_WCHAR *value);
/* Replaces type and value of an existing node and always runs the
 * callbacks. A string value is taken over (a debug-heap block); when the
 * node is missing nothing changes and such a value is freed. */
ZQ_API void ZQ_Config_SetGeneric(ZQ_Config *config, const char *name, int32_t type, ZQ_Config_Value value);

/* Create a node with the value only when the parent exists and the name is
 * free (and the store has room); TRUE when the node was added. */
ZQ_API ZQ_BOOL ZQ_Config_AddNone(ZQ_Config *config, const char *name);
ZQ_API ZQ_BOOL ZQ_Config_AddBool(ZQ_Config *config, const char *name, uint8_t value);
ZQ_API ZQ_BOOL ZQ_Config_AddInt(ZQ_Config *config, const char *name, int32_t value);
ZQ_API ZQ_BOOL ZQ_Config_AddString(ZQ_Config *config, const char *name, const char *value);
ZQ_API ZQ_BOOL ZQ_Config_AddWString(ZQ_Config *config, const char *name, const ZQ_WCHAR *value);

/* Removes the node and its subtree; "/" or NULL removes every node below
 * the root. Marks the store changed when something was removed. */
ZQ_API void ZQ_Config_Remove(ZQ_Config *config, const char *name);

/* ---- Callbacks ---- */

/* Appends func with tag data to the callbacks of an existing node and
 * stores its id in *id (when given). Nothing is registered for a missing
 * node (the result is still 0). 420001 without memory. */
ZQ_API ZQ_RS ZQ_Config_RegisterCallback(ZQ_Config *config, const char *name, ZQ_Config_CallbackFunc func,
                                        void *data, uint32_t *id);
ZQ_API void ZQ_Config_DeregisterCallback(ZQ_Config *config, uint32_t id);

ZQ_END_C

#endif
