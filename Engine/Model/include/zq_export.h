/* Export: users, contacts, accounts, rules and profiles written out as a
 * document in a registered format.
 *
 * A caller starts an export in a format for the signed-on user, hands it
 * the records one by one as held store handles (which it releases itself)
 * and finishes it. The format turns each record into text and writes it
 * through the export's buffered writer, which passes it on to the caller's
 * writer in blocks of ZQ_ENGINE_EXPORT_BLOCK bytes; the finish passes what
 * is left.
 *
 * The engine registers the format "Ostrel XML" ("text/xml") at its start;
 * the engine's import reads the same document back (zq_import.h). Engine
 * thread only. */
#ifndef ZQ_EXPORT_H
#define ZQ_EXPORT_H

#include "zq_defs.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_rule.h"
#include "zq_time.h"

ZQ_BEGIN_C

#define ZQ_ENGINE_EXPORT_BLOCK 2048
#define ZQ_ENGINE_EXPORT_NAME_LEN 64 /* format names and MIME types, terminator included */
#define ZQ_ENGINE_EXPORT_XML_FORMAT u"Ostrel XML"

/* The caller's writer: one block of bytes; a status other than 0 fails the
 * write that called it. */
typedef ZQ_RS (*ZQ_Engine_ExportWriteFunc)(void *tag, uint32_t length, const void *bytes);

/* A format's functions. The starter opens the format's state for one
 * document and writes through write(writeTag, ...); the record writers add
 * one record each; the finisher ends the document, reports how many
 * records of each kind were written and frees the format's state whatever
 * it answers. */
typedef ZQ_RS (*ZQ_Engine_ExportStartFunc)(void *tag, ZQ_Res_Handle currentUser, const ZQ_WCHAR *userName,
                                           uint8_t admin, ZQ_Res_Handle *formatHandle, const char *charset,
                                           ZQ_Engine_ExportWriteFunc write, void *writeTag);
typedef ZQ_RS (*ZQ_Engine_ExportUserFunc)(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *userName,
                                          const ZQ_Engine_TableUserEntry *entry, ZQ_Res_Handle items);
typedef ZQ_RS (*ZQ_Engine_ExportContactFunc)(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *userName,
                                             const ZQ_WCHAR *contactName, const ZQ_Engine_TableContactEntry *entry,
                                             ZQ_Res_Handle items);
typedef ZQ_RS (*ZQ_Engine_ExportAccountFunc)(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *userName,
                                             const char *accountType, const char *address,
                                             const ZQ_Engine_TableAccountEntry *entry, ZQ_Res_Handle items);
typedef ZQ_RS (*ZQ_Engine_ExportRuleFunc)(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *userName,
                                          const ZQ_Rule_Owner *owner, const ZQ_Time *time, const ZQ_Rule *rule);
typedef ZQ_RS (*ZQ_Engine_ExportProfileFunc)(ZQ_Res_Handle formatHandle, ZQ_Res_Handle profileHandle,
                                             const ZQ_WCHAR *userName, const ZQ_WCHAR *profileName,
                                             const ZQ_Engine_TableProfileEntry *entry);
typedef ZQ_RS (*ZQ_Engine_ExportFinishFunc)(ZQ_Res_Handle formatHandle, uint32_t *users, uint32_t *contacts,
                                            uint32_t *accounts, uint32_t *rules, uint32_t *profiles);

/* One registered format (resource type 63, "Export Handler"). */
typedef struct ZQ_Engine_ExportHandler {
    ZQ_Res_Handle handle;
    void *tag;
    ZQ_WCHAR format[ZQ_ENGINE_EXPORT_NAME_LEN];
    char mimeType[ZQ_ENGINE_EXPORT_NAME_LEN];
    ZQ_Engine_ExportStartFunc starter;
    ZQ_Engine_ExportUserFunc user;
    ZQ_Engine_ExportContactFunc contact;
    ZQ_Engine_ExportAccountFunc account;
    ZQ_Engine_ExportRuleFunc rule;
    ZQ_Engine_ExportProfileFunc profile;
    ZQ_Engine_ExportFinishFunc finisher;
} ZQ_Engine_ExportHandler;

/* One running export (resource type 62, "Export"). */
typedef struct ZQ_Engine_Export {
    ZQ_Res_Handle handle;
    ZQ_Engine_ExportUserFunc user;
    ZQ_Engine_ExportContactFunc contact;
    ZQ_Engine_ExportAccountFunc account;
    ZQ_Engine_ExportRuleFunc rule;
    ZQ_Engine_ExportProfileFunc profile;
    ZQ_Engine_ExportFinishFunc finisher;
    ZQ_Res_Handle exportHandle; /* the format's state */
    uint8_t buffer[ZQ_ENGINE_EXPORT_BLOCK];
    uint8_t *bufferPtr;
    uint32_t bufferLeft;
    ZQ_Engine_ExportWriteFunc writer;
    void *writerTag;
    ZQ_RS failure; /* the writer's first failure, answered from then on */
} ZQ_Engine_Export;

/* Registers a format: 420002 for a missing name or MIME type or one of 64
 * or more characters, or a missing function. Names need not be unique. */
ZQ_API ZQ_RS ZQ_Engine_ExportHandlerAdd(const ZQ_WCHAR *format, const char *mimeType,
                                        ZQ_Engine_ExportStartFunc starter, ZQ_Engine_ExportUserFunc user,
                                        ZQ_Engine_ExportContactFunc contact, ZQ_Engine_ExportAccountFunc account,
                                        ZQ_Engine_ExportRuleFunc rule, ZQ_Engine_ExportProfileFunc profile,
                                        ZQ_Engine_ExportFinishFunc finisher, void *tag, ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_ExportHandlerRemove(ZQ_Res_Handle handle);
/* The names of up to max formats in registration order; *count gets how
 * many were put into names. */
ZQ_API ZQ_RS ZQ_Engine_ExportFormats(uint32_t max, uint32_t *count, const ZQ_WCHAR **names);
/* The MIME type of the first format of the name; NULL without one. */
ZQ_API const char *ZQ_Engine_ExportMimeType(const ZQ_WCHAR *format);

/* Starts an export for the signed-on user behind currentUser (420046
 * otherwise) in the first format of the name (420004 without one); the
 * starter's failure is returned and nothing stays open. */
ZQ_API ZQ_RS ZQ_Engine_ExportStart(ZQ_Res_Handle currentUser, const ZQ_WCHAR *format, const char *charset,
                                   ZQ_Res_Handle *exportHandle, ZQ_Engine_ExportWriteFunc writer, void *writerTag);
/* Writes one held record. A user handle of a signed-on user (not a stored
 * record) gives 420002. The statuses of the queries and of the format are
 * returned unchanged. */
ZQ_API ZQ_RS ZQ_Engine_ExportUser(ZQ_Res_Handle exportHandle, ZQ_Res_Handle userHandle);
ZQ_API ZQ_RS ZQ_Engine_ExportContact(ZQ_Res_Handle exportHandle, ZQ_Res_Handle contactHandle);
ZQ_API ZQ_RS ZQ_Engine_ExportAccount(ZQ_Res_Handle exportHandle, ZQ_Res_Handle accountHandle);
ZQ_API ZQ_RS ZQ_Engine_ExportRule(ZQ_Res_Handle exportHandle, ZQ_Res_Handle ruleHandle);
ZQ_API ZQ_RS ZQ_Engine_ExportProfile(ZQ_Res_Handle exportHandle, ZQ_Res_Handle profileHandle);
/* Ends the document, passes the rest of the buffer to the writer and ends
 * the export whatever the outcome; the counts (each out pointer may be
 * NULL) are those the format reports. The first failure of the finisher or
 * of the last write is returned. */
ZQ_API ZQ_RS ZQ_Engine_ExportFinish(ZQ_Res_Handle exportHandle, uint32_t *users, uint32_t *contacts,
                                    uint32_t *accounts, uint32_t *rules, uint32_t *profiles);

/* The export's buffered writer, handed to every starter with the export as
 * its tag. */
ZQ_API ZQ_RS ZQ_Engine_ExportBufferedWrite(void *exportTag, uint32_t length, const void *bytes);

ZQ_END_C

#endif
