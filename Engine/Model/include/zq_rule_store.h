/* The rule store's registration.
 *
 * The engine keeps one rule store registration: a function table of find,
 * query and release that the rule store module registers when it connects.
 * The engine forwards its rule lookups and releases to it and keeps its rule
 * cache in step with the change each release reports.
 *
 * Rule store finds take the modes of the store conventions (zq_table.h, 1
 * to 7) and six more that keep a walk within one user and one owner (8, 10,
 * 12) or one user and one owner type (9, 11, 13). A release reports what it
 * changed (ZQ_ENGINE_CHANGE_*). */
#ifndef ZQ_RULE_STORE_H
#define ZQ_RULE_STORE_H

#include "zq_defs.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_rule.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* The rule cache holds every user with rules and every owner of a user's
 * rules, however many (its tables grow); one rule application delivers to
 * every account its rules name, however many. */

/* Find modes of the rule store beyond those of the store conventions. The
 * record found is handed out only when it is the search user's and its
 * owner equals the owner key in every byte (OWNER) or has the owner key's
 * type (OWNER_TYPE). */
#define ZQ_ENGINE_RULE_FIND_SCAN_OWNER 8
#define ZQ_ENGINE_RULE_FIND_SCAN_OWNER_TYPE 9
#define ZQ_ENGINE_RULE_FIND_NEXT_OWNER 10
#define ZQ_ENGINE_RULE_FIND_NEXT_OWNER_TYPE 11
#define ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER 12
#define ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER_TYPE 13

/* find: the caller's user handle, the user named (or NULL), the owner and
 * time keys, the mode; out the key's user, a copy of its owner and time, the
 * rule and the held record's handle. Every out argument but ruleHandle may
 * be NULL; the pointers stay valid until the release. */
typedef ZQ_RS (*ZQ_Engine_RuleFindFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey,
                                        const ZQ_Rule_Owner *ownerKey, const ZQ_Time *timeKey, uint32_t flags,
                                        const ZQ_WCHAR **user, ZQ_Rule_Owner *owner, ZQ_Time *time,
                                        ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle);
/* query: the same views of a held record; each out argument may be NULL. */
typedef ZQ_RS (*ZQ_Engine_RuleQueryFunc)(ZQ_Res_Handle ruleHandle, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner,
                                         ZQ_Time *time, ZQ_Rule **info);
/* release: commit, abandon or delete (ZQ_ENGINE_RELEASE_*); on success the
 * change (ZQ_ENGINE_CHANGE_*) is written when change is not NULL. */
typedef ZQ_RS (*ZQ_Engine_RuleReleaseFunc)(ZQ_Res_Handle ruleHandle, uint16_t commit, int32_t *change);

/* The registration's slots, in order. */
typedef struct ZQ_Engine_RuleFunctions {
    ZQ_Engine_RuleFindFunc find;
    ZQ_Engine_RuleQueryFunc query;
    ZQ_Engine_RuleReleaseFunc release;
} ZQ_Engine_RuleFunctions;

/* The rule store's registration (resource type ZQ_RES_TYPE_RULE_HANDLER). */
typedef struct ZQ_Engine_RuleHandler {
    ZQ_Res_Handle handle;
    ZQ_Engine_RuleFunctions functions;
} ZQ_Engine_RuleHandler;

/* Registers the rule store; ZQ_RSAlreadyExists when one is registered. */
ZQ_API ZQ_RS ZQ_Engine_RuleHandlerAdd(ZQ_Engine_RuleFindFunc find, ZQ_Engine_RuleQueryFunc query,
                                      ZQ_Engine_RuleReleaseFunc release, ZQ_Res_Handle *handlerHandle);
/* Removes it; ZQ_RSNotFound for a stale handle. */
ZQ_API ZQ_RS ZQ_Engine_RuleHandlerRemove(ZQ_Res_Handle handlerHandle);

/* The engine's rule operations. Find and query forward to the store; a
 * release goes through the store and keeps the rule cache in step. */
ZQ_API ZQ_RS ZQ_Engine_RuleFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_Rule_Owner *ownerKey,
                                const ZQ_Time *timeKey, uint32_t flags, const ZQ_WCHAR **user,
                                ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **ownerInfo,
                                ZQ_Res_Handle *ruleHandle);
ZQ_API ZQ_RS ZQ_Engine_RuleQuery(ZQ_Res_Handle ruleHandle, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner,
                                 ZQ_Time *time, ZQ_Rule **info);
ZQ_API ZQ_RS ZQ_Engine_RuleRelease(ZQ_Res_Handle ruleHandle, uint16_t commit, int32_t *change);
/* Applies the user's rules to one submitted event: one delivery-queue
 * record per target account. The first record that cannot be written ends
 * the application with its status (records written before it stay unless
 * the caller's table transaction drops them). */
ZQ_API ZQ_RS ZQ_Engine_RuleApply(ZQ_Res_Handle userHandle, const ZQ_WCHAR *user, const ZQ_Time *journalTime,
                                 const ZQ_Engine_TableJournalEntry *event);

/* Finds within one owner type: modes 1 and 6 become 9 (mode 1 from the
 * type's first owner and time), 3 becomes 11 and 4 becomes 13; other modes
 * go on unchanged. */
ZQ_API ZQ_RS ZQ_Engine_RuleFindType(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_Rule_Owner *ownerKey,
                                    const ZQ_Time *timeKey, uint32_t flags, const ZQ_WCHAR **user,
                                    ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **ownerInfo,
                                    ZQ_Res_Handle *ruleHandle);
/* Finds within one owner: the user itself (the user handle's user), a held
 * account (its user, type and address), a held contact (its user and name)
 * or an address of the user named (or the caller). Modes 1 and 6 become 8
 * (mode 1 from the owner's first time), 3 becomes 10 and 4 becomes 12;
 * other modes go on unchanged. An address of 128 characters or more gives
 * ZQ_RSInvalidParameter. */
ZQ_API ZQ_RS ZQ_Engine_RuleFindByUser(ZQ_Res_Handle userHandle, const ZQ_Time *timeKey, uint32_t flags,
                                      ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **ownerInfo,
                                      ZQ_Res_Handle *ruleHandle);
ZQ_API ZQ_RS ZQ_Engine_RuleFindByAccount(ZQ_Res_Handle userHandle, ZQ_Res_Handle accountHandle,
                                         const ZQ_Time *timeKey, uint32_t flags, ZQ_Rule_Owner *owner,
                                         ZQ_Time *time, ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle);
ZQ_API ZQ_RS ZQ_Engine_RuleFindByContact(ZQ_Res_Handle userHandle, ZQ_Res_Handle contactHandle,
                                         const ZQ_Time *timeKey, uint32_t flags, ZQ_Rule_Owner *owner,
                                         ZQ_Time *time, ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle);
ZQ_API ZQ_RS ZQ_Engine_RuleFindByAddress(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey,
                                         int32_t addressTypeKey, const char *addressKey, const ZQ_Time *timeKey,
                                         uint32_t flags, ZQ_Rule_Owner *owner, ZQ_Time *time,
                                         ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle);
/* Loads every rule of every user into the rule cache (the engine's connect
 * step); what the cache held before is dropped. Without a rule store there
 * is nothing to load (0). */
ZQ_API ZQ_RS ZQ_Engine_RuleCacheLoad(void);

ZQ_END_C

#endif
