/* The "Ostrel XML" import format: the foundation's XML reader over the
 * document of the export, fed in chunks of any size, with the element
 * state machine of the document and what each element does to the record
 * it belongs to.
 *
 * A record is opened (found new, or exactly when it exists and the import
 * merges) when its element starts, changed by its children and committed
 * when it ends. The first error stops the import: it is reported through
 * the caller's error function at its place, the record then held is
 * abandoned, and every later write and the finish answer its status. The
 * finish parses the end of the document: an input that stops inside it is
 * an error. A document of more than "/engine/import/document_max_bytes"
 * bytes (0: no limit) is refused when its writes pass the limit. An error
 * after records were committed says how many were (they stay).
 *
 * A record whose owner attribute names a user who is neither stored here
 * nor brought by the document before it is refused alone: it is reported
 * at its place (the import goes on) and passed over with its children,
 * so that no record is stored under the name of a user who is not
 * there. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "engine_failed.h"
#include "engine_text.h"
#include "exchange_internal.h"
#include "zq_account.h"
#include "zq_contact.h"
#include "zq_facade.h"
#include "zq_import.h"
#include "zq_message.h"
#include "zq_password.h"
#include "zq_profile.h"
#include "zq_res.h"
#include "zq_rule_store.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "zq_xml.h"

namespace {

const char kTrace[] = "Engine:ImportXML";

ZQ_ENGINE_FAILED_HELPER(kTrace)

constexpr size_t kValueMax = 2048; /* character data kept per element */
constexpr int32_t kDocumentMaxDefault = 64 << 20;

uint64_t documentMax = kDocumentMaxDefault;

/* The states: one per element of the document, in document order. */
enum State {
    kOutside, kExport,
    kUser, kUserPassword, kUserComment, kUserLanguage, kUserAdministrator, kUserInactive, kUserItems, kUserItem,
    kContact, kContactTitle, kContactFirstName, kContactMiddleName, kContactLastName, kContactComment,
    kContactItems, kContactItem,
    kAccount, kAccountName, kAccountComment, kAccountReceives, kAccountNotifies, kAccountSends, kAccountCommands,
    kAccountSignals, kAccountInactive, kAccountItems, kAccountItem,
    kRule, kRuleName, kRuleAction, kRuleAccountType, kRuleAddress, kRuleInactive, kRuleContactsOnly,
    kRuleMessageOnly, kRuleSystemOnly, kRuleTiming, kRuleTime,
    kProfile, kProfileComment, kProfileElements, kProfileElement,
};

enum class Content { Dropped, Collected, Forbidden };

struct Row {
    State state;
    State parent;
    const char *name;
    Content content;
};

const Row kRows[] = {
    {kExport, kOutside, "export", Content::Dropped},
    {kUser, kExport, "user", Content::Dropped},
    {kUserPassword, kUser, "password", Content::Collected},
    {kUserComment, kUser, "comment", Content::Collected},
    {kUserLanguage, kUser, "language", Content::Collected},
    {kUserAdministrator, kUser, "administrator", Content::Forbidden},
    {kUserInactive, kUser, "inactive", Content::Forbidden},
    {kUserItems, kUser, "items", Content::Dropped},
    {kUserItem, kUserItems, "item", Content::Collected},
    {kContact, kExport, "contact", Content::Dropped},
    {kContactTitle, kContact, "title", Content::Collected},
    {kContactFirstName, kContact, "first_name", Content::Collected},
    {kContactMiddleName, kContact, "middle_name", Content::Collected},
    {kContactLastName, kContact, "last_name", Content::Collected},
    {kContactComment, kContact, "comment", Content::Collected},
    {kContactItems, kContact, "items", Content::Dropped},
    {kContactItem, kContactItems, "item", Content::Collected},
    {kAccount, kExport, "account", Content::Dropped},
    {kAccountName, kAccount, "name", Content::Collected},
    {kAccountComment, kAccount, "comment", Content::Collected},
    {kAccountReceives, kAccount, "receives", Content::Forbidden},
    {kAccountNotifies, kAccount, "notifies", Content::Forbidden},
    {kAccountSends, kAccount, "sends", Content::Forbidden},
    {kAccountCommands, kAccount, "commands", Content::Forbidden},
    {kAccountSignals, kAccount, "signals", Content::Forbidden},
    {kAccountInactive, kAccount, "inactive", Content::Forbidden},
    {kAccountItems, kAccount, "items", Content::Dropped},
    {kAccountItem, kAccountItems, "item", Content::Collected},
    {kRule, kExport, "rule", Content::Dropped},
    {kRuleName, kRule, "name", Content::Collected},
    {kRuleAction, kRule, "action", Content::Collected},
    {kRuleAccountType, kRule, "account_type", Content::Collected},
    {kRuleAddress, kRule, "address", Content::Collected},
    {kRuleInactive, kRule, "inactive", Content::Forbidden},
    {kRuleContactsOnly, kRule, "contacts_only", Content::Forbidden},
    {kRuleMessageOnly, kRule, "message_only", Content::Forbidden},
    {kRuleSystemOnly, kRule, "system_only", Content::Forbidden},
    {kRuleTiming, kRule, "timing", Content::Dropped},
    {kRuleTime, kRuleTiming, "time", Content::Dropped},
    {kProfile, kExport, "profile", Content::Dropped},
    {kProfileComment, kProfile, "comment", Content::Collected},
    {kProfileElements, kProfile, "elements", Content::Dropped},
    {kProfileElement, kProfileElements, "element", Content::Forbidden},
};

const Row &rowOf(State state)
{
    for (const Row &r : kRows)
        if (r.state == state)
            return r;
    return kRows[0];
}

bool hasChildren(State state)
{
    for (const Row &r : kRows)
        if (r.parent == state)
            return true;
    return false;
}

/* A decimal attribute or content; text that is no number reads as 0. */
long number(const char *text)
{
    return text != nullptr ? strtol(text, nullptr, 10) : 0;
}

/* The attribute names an element knows. */
bool known(const char *name, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (strcmp(n, name) == 0)
            return true;
    return false;
}

/* The record an element holds while its children are read. */
enum class Kind { None, User, Contact, Account, Rule, Profile };

class XmlImport : public zq_xml::Reader {
public:
    XmlImport(ZQ_Res_Handle currentUser, const ZQ_WCHAR *user, uint8_t admin, uint8_t activate, uint8_t merge,
              ZQ_Engine_ImportErrorFunc error, void *errorTag)
        : currentUser_(currentUser), user_(user != nullptr ? user : u""), admin_(admin), activate_(activate),
          merge_(merge), error_(error), errorTag_(errorTag)
    {
    }
    ~XmlImport() override { Abandon(); }

    bool Open() { return text_.Open(); }

    ZQ_RS Write(const char *data, size_t len)
    {
        if (lastError_ != ZQ_RSNoError)
            return lastError_;
        written_ += len;
        if (documentMax != 0 && written_ > documentMax) {
            Stopped(ZQ_RSBufferOverflow,
                    ("the document is larger than " + std::to_string(documentMax) + " bytes").c_str());
            return lastError_;
        }
        return Parsed(Parse(data, len, false));
    }

    ZQ_RS Finish(uint32_t *counts)
    {
        ZQ_RS rs = lastError_ != ZQ_RSNoError ? lastError_ : Parsed(Parse(nullptr, 0, true));
        Abandon();
        for (int i = 0; i < 5; i++)
            counts[i] = counts_[i];
        return rs;
    }

protected:
    void OnStart(const char *name, const char **atts) override
    {
        if (skipped_ > 0) {
            skipped_++;
            return;
        }
        value_.clear();
        element_ = name;
        if (state_ == kOutside && strcmp(name, "export") != 0) {
            Fail("expected 'export' element");
            return;
        }
        if (state_ != kOutside && !hasChildren(state_)) {
            Fail("no child elements allowed");
            return;
        }
        const Row *row = nullptr;
        for (const Row &r : kRows)
            if (r.parent == state_ && strcmp(r.name, name) == 0)
                row = &r;
        if (row == nullptr) {
            Fail("unexpected element");
            return;
        }
        if (!StartElement(row->state, atts))
            return;
        state_ = row->state;
        content_ = row->content;
    }

    void OnEnd(const char *) override
    {
        if (skipped_ > 0) {
            skipped_--;
            return;
        }
        if (!EndElement(state_))
            return;
        state_ = rowOf(state_).parent;
        content_ = Content::Dropped;
    }

    void OnText(const char *text, size_t len) override
    {
        if (skipped_ > 0)
            return;
        if (content_ == Content::Forbidden)
            Fail("element must be empty");
        else if (content_ == Content::Collected && value_.size() < kValueMax)
            value_.append(text, len < kValueMax - value_.size() ? len : kValueMax - value_.size());
    }

private:
    /* ---- Errors ---- */

    /* An element-level error: reported at the parser's place, stops the
     * import with "Syntax error". Always false. */
    bool Fail(const char *text) { return Stopped(ZQ_RSSyntaxError, text); }

    /* A store or rights failure: reported with its status text. */
    bool FailRS(ZQ_RS rs) { return Stopped(rs, ZQ_RS_ToString(rs)); }

    /* The error's text, with what was committed before it (if anything). */
    std::string Told(const char *text) const
    {
        std::string told = text;
        if (counts_[0] + counts_[1] + counts_[2] + counts_[3] + counts_[4] != 0)
            told += "; imported before it: " + std::to_string(counts_[0]) + " users, " +
                    std::to_string(counts_[1]) + " contacts, " + std::to_string(counts_[2]) + " accounts, " +
                    std::to_string(counts_[3]) + " rules and " + std::to_string(counts_[4]) + " profiles";
        return told;
    }

    bool Stopped(ZQ_RS rs, const char *text)
    {
        lastError_ = rs;
        ZQ_TRACE_FAIL(kTrace, "Import: line %d, column %d: %s", Line(), Column(), text);
        if (error_ != nullptr)
            error_(errorTag_, Line(), Column(), Told(text).c_str());
        Abandon();
        Stop(rs, text);
        return false;
    }

    /* A record refused alone: reported at its place, then passed over with
     * its children while the import goes on. Always false. */
    bool Refused(const char *text)
    {
        ZQ_TRACE_WARN(kTrace, "Import: line %d, column %d: %s", Line(), Column(), text);
        if (error_ != nullptr)
            error_(errorTag_, Line(), Column(), text);
        skipped_ = 1;
        return false;
    }

    /* The status of a parse; malformed XML is reported here. */
    ZQ_RS Parsed(ZQ_RS rs)
    {
        if (rs != ZQ_RSNoError && lastError_ == ZQ_RSNoError) {
            lastError_ = rs;
            const zq_xml::Error &e = LastError();
            ZQ_TRACE_FAIL(kTrace, "Import: line %d, column %d: %s", e.line, e.column, e.text.c_str());
            if (error_ != nullptr)
                error_(errorTag_, e.line, e.column, Told(e.text.c_str()).c_str());
            Abandon();
        }
        return rs;
    }

    /* ---- The record held ---- */

    void Hold(Kind kind, ZQ_Res_Handle handle)
    {
        kind_ = kind;
        held_ = handle;
    }

    ZQ_RS Release(uint16_t commit)
    {
        ZQ_Res_Handle h = held_;
        Kind kind = kind_;
        kind_ = Kind::None;
        held_ = ZQ_Res_Handle{0, 0};
        switch (kind) {
        case Kind::User: return ZQ_Engine_UserRelease(h, commit);
        case Kind::Contact: return ZQ_Engine_ContactRelease(h, commit);
        case Kind::Account: return ZQ_Engine_AccountRelease(h, commit);
        case Kind::Rule: return ZQ_Engine_RuleRelease(h, commit, nullptr);
        case Kind::Profile: return ZQ_Engine_ProfileRelease(h, commit);
        case Kind::None: break;
        }
        return ZQ_RSNoError;
    }

    void Abandon() { Release(ZQ_ENGINE_RELEASE_ABANDON); }

    /* Commits the record at its end and counts it. A store that found the
     * disk full says so in errno. */
    bool Commit(int count)
    {
        const Kind kind = kind_;
        errno = 0;
        ZQ_RS rs = Release(ZQ_ENGINE_RELEASE_COMMIT);
        const int error = errno;
        if (rs == ZQ_RSNotAllowed && kind == Kind::User)
            return Stopped(rs, "the rights or state of this user would leave no active administrator");
        if (rs != ZQ_RSNoError && (error == ENOSPC || error == EDQUOT))
            return Stopped(rs, "the disk is full: this record and those after it were not imported");
        if (rs != ZQ_RSNoError)
            return FailRS(rs);
        counts_[count]++;
        return true;
    }

    /* ---- Attributes and values ---- */

    /* Every attribute must be one of the names; false after reporting. */
    bool OnlyKnown(const char **atts, std::initializer_list<const char *> names, size_t skipLengthA = 0,
                   size_t skipLengthB = 0)
    {
        for (; atts != nullptr && atts[0] != nullptr; atts += 2) {
            const size_t len = strlen(atts[0]);
            if (!known(atts[0], names) && len != skipLengthA && len != skipLengthB)
                return Fail("unexpected attribute");
        }
        return true;
    }

    std::u16string Wide(const char *text, size_t len)
    {
        std::u16string out;
        if (!text_.FromUtf8(text, len, &out))
            out.clear();
        return out;
    }

    /* The owner a record element names, after the rights check: the
     * importing user's name when it names none. Another owner must be a
     * user here (stored before, or by this document before the record):
     * else the record is refused (false, the import going on). */
    bool OwnerOf(const char **atts, std::u16string *owner)
    {
        const char *o = Attribute(atts, "owner");
        *owner = o != nullptr ? Wide(o, strlen(o)) : user_;
        if (*owner == user_)
            return true;
        if (!admin_)
            return FailRS(ZQ_RSNotAuthorized);
        if (owner->size() >= ZQ_ENGINE_USER_LEN)
            return FailRS(ZQ_RSInvalidParameter);
        if (*owner == knownOwner_)
            return true;
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_UserFind(currentUser_, owner->c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                      &h);
        if (rs == ZQ_RSNotFound)
            return Refused(("the " + element_ + " of \"" + o + "\" was not imported: \"" + o +
                            "\" is no user here, nor a user the document brings before it")
                               .c_str());
        if (rs != ZQ_RSNoError)
            return FailRS(rs);
        ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        knownOwner_ = *owner;
        return true;
    }

    /* The collected content into a UTF-16 field of size units. */
    bool WideField(ZQ_WCHAR *field, size_t size, const char *name)
    {
        std::u16string w = Wide(value_.data(), value_.size());
        if (w.size() >= size)
            return Fail((std::string("content of '") + name + "' element too long").c_str());
        zqCopyText(field, size, w.c_str());
        return true;
    }

    /* The collected content into an 8-bit field of size bytes. */
    bool TextField(char *field, size_t size, const char *name)
    {
        if (value_.size() >= size || strlen(value_.c_str()) != value_.size())
            return Fail((std::string("content of '") + name + "' element too long").c_str());
        zqCopyText(field, size, value_.c_str());
        return true;
    }

    /* A rule owner from the attributes (the type under typeName). */
    bool RuleOwner(const char **atts, const char *typeName, ZQ_Rule_Owner *owner)
    {
        memset(owner, 0, sizeof *owner);
        const long type = number(Attribute(atts, typeName));
        const char *address = Attribute(atts, "address");
        auto validAddress = [&](char *field) {
            if (address == nullptr || strlen(address) >= ZQ_ENGINE_ADDRESS_LEN)
                return Fail("expected a valid 'address' attribute");
            zqCopyText(field, ZQ_ENGINE_ADDRESS_LEN, address);
            return true;
        };
        switch (type) {
        case 0:
            return Fail("expected a valid 'type' attribute");
        case ZQ_RULE_OWNER_ADDRESS:
            owner->type = ZQ_RULE_OWNER_ADDRESS;
            owner->key.address.addressType = static_cast<int32_t>(number(Attribute(atts, "address_type")));
            if (owner->key.address.addressType == 0)
                return Fail("expected a valid 'address_type' attribute");
            return validAddress(owner->key.address.address);
        case ZQ_RULE_OWNER_CONTACT: {
            owner->type = ZQ_RULE_OWNER_CONTACT;
            const char *c = Attribute(atts, "contact");
            std::u16string contact = c != nullptr ? Wide(c, strlen(c)) : u"";
            if (c == nullptr || contact.size() >= ZQ_ENGINE_USER_LEN)
                return Fail("expected a valid 'contact' attribute");
            zqCopyText(owner->key.contact, ZQ_ENGINE_USER_LEN, contact.c_str());
            return true;
        }
        case ZQ_RULE_OWNER_ACCOUNT: {
            owner->type = ZQ_RULE_OWNER_ACCOUNT;
            const char *t = Attribute(atts, "account_type");
            if (t == nullptr || strlen(t) >= ZQ_ENGINE_ACCOUNT_TYPE_LEN)
                return Fail("expected a valid 'account_type' attribute");
            zqCopyText(owner->key.account.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, t);
            return validAddress(owner->key.account.address);
        }
        case ZQ_RULE_OWNER_USER:
            owner->type = ZQ_RULE_OWNER_USER;
            return true;
        default:
            return true; /* an unknown owner type: the owner stays zero */
        }
    }

    /* ---- Record elements ---- */

    /* Finds a record new, or exactly when it exists and the import merges,
     * and holds it: find(mode, &handle). True with *isNew set, false after
     * reporting. */
    template <typename Find>
    bool Open(Kind kind, Find find, bool *isNew = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = find(ZQ_ENGINE_FIND_NEW, &h);
        if (isNew != nullptr)
            *isNew = rs == ZQ_RSNoError;
        if (rs == ZQ_RSAlreadyExists && merge_)
            rs = find(ZQ_ENGINE_FIND_EXACT, &h);
        if (rs != ZQ_RSNoError)
            return FailRS(rs);
        Hold(kind, h);
        return true;
    }

    /* The owner and the name of a contact or profile element. */
    bool NamedRecord(const char **atts, std::u16string *owner, std::u16string *name)
    {
        if (!OnlyKnown(atts, {"name", "owner"}) || !OwnerOf(atts, owner))
            return false;
        const char *n = Attribute(atts, "name");
        if (n == nullptr)
            return Fail("expected a 'name' attribute");
        *name = Wide(n, strlen(n));
        return true;
    }

    bool StartUser(const char **atts)
    {
        if (!OnlyKnown(atts, {"name"}))
            return false;
        if (!admin_)
            return FailRS(ZQ_RSNotAuthorized);
        const char *n = Attribute(atts, "name");
        if (n == nullptr)
            return Fail("expected a 'name' attribute");
        const std::u16string name = Wide(n, strlen(n));
        return Open(Kind::User, [&](uint32_t mode, ZQ_Res_Handle *h) {
            return ZQ_Engine_UserFind(currentUser_, name.c_str(), mode, nullptr, &user_info_, &items_, h);
        });
    }

    bool StartContact(const char **atts)
    {
        std::u16string owner, name;
        return NamedRecord(atts, &owner, &name) && Open(Kind::Contact, [&](uint32_t mode, ZQ_Res_Handle *h) {
                   return ZQ_Engine_ContactFind(currentUser_, owner.c_str(), name.c_str(), mode, nullptr, nullptr,
                                                &contact_info_, &items_, h);
               });
    }

    bool StartAccount(const char **atts)
    {
        std::u16string owner;
        if (!OnlyKnown(atts, {"type", "owner", "address"}) || !OwnerOf(atts, &owner))
            return false;
        const char *type = Attribute(atts, "type");
        const char *address = Attribute(atts, "address");
        if (type == nullptr || address == nullptr)
            return Fail("expected a 'type' and a 'address' attribute");
        bool isNew;
        if (!Open(
                Kind::Account,
                [&](uint32_t mode, ZQ_Res_Handle *h) {
                    return ZQ_Engine_AccountFind(currentUser_, owner.c_str(), type, address, mode, nullptr, nullptr,
                                                 nullptr, &account_info_, &items_, h);
                },
                &isNew))
            return false;
        if (isNew && !activate_)
            account_info_->inactive = 1;
        return true;
    }

    bool StartRule(const char **atts)
    {
        std::u16string owner;
        if (!OnlyKnown(atts, {"owner", "type", "address_type", "address", "contact", "account_type", "secs",
                              "millisecs"},
                       9) ||
            !OwnerOf(atts, &owner))
            return false;
        ZQ_Rule_Owner ruleOwner;
        if (!RuleOwner(atts, "type", &ruleOwner))
            return false;
        ZQ_Time time = {static_cast<int32_t>(number(Attribute(atts, "secs"))),
                        static_cast<int32_t>(number(Attribute(atts, "millisecs")))};
        if (time.secs == 0)
            ZQ_Engine_ClockWall(&time);
        bool isNew;
        if (!Open(
                Kind::Rule,
                [&](uint32_t mode, ZQ_Res_Handle *h) {
                    return ZQ_Engine_RuleFind(currentUser_, owner.c_str(), &ruleOwner, &time, mode, nullptr, nullptr,
                                              nullptr, &rule_info_, h);
                },
                &isNew))
            return false;
        if (isNew && !activate_)
            rule_info_->inactive = 1;
        return true;
    }

    bool StartProfile(const char **atts)
    {
        std::u16string owner, name;
        return NamedRecord(atts, &owner, &name) && Open(Kind::Profile, [&](uint32_t mode, ZQ_Res_Handle *h) {
                   return ZQ_Engine_ProfileFind(currentUser_, owner.c_str(), name.c_str(), mode, nullptr, nullptr,
                                                &profile_info_, h);
               });
    }

    /* ---- Children that act at their start ---- */

    bool StartItem(const char **atts)
    {
        if (!OnlyKnown(atts, {"class", "category", "item", "instance", "flags"}))
            return false;
        itemId_ = ZQ_MESSAGE_ID(number(Attribute(atts, "class")) & 0xF, number(Attribute(atts, "category")) & 0xFF,
                                number(Attribute(atts, "item")) & 0xFF, number(Attribute(atts, "instance")) & 0xFF,
                                number(Attribute(atts, "flags")) & 0xF);
        return true;
    }

    bool StartTiming(const char **atts)
    {
        if (!OnlyKnown(atts, {"type"}))
            return false;
        /* Without a type the rule keeps the timing it has. */
        if (const char *type = Attribute(atts, "type"))
            rule_info_->timing = static_cast<int32_t>(number(type));
        return true;
    }

    bool StartTime(const char **atts)
    {
        if (!OnlyKnown(atts, {"minutes"}))
            return false;
        const long minutes = number(Attribute(atts, "minutes"));
        /* A minute the rule has already (a merged rule imported again) is
         * not added a second time. */
        for (uint32_t i = 0; i < rule_info_->timesCount && i < ZQ_RULE_TIMES_MAX; i++)
            if (rule_info_->times[i] == static_cast<uint32_t>(minutes))
                return true;
        if (minutes != 0 && rule_info_->timesCount < ZQ_RULE_TIMES_MAX)
            rule_info_->times[rule_info_->timesCount++] = static_cast<uint32_t>(minutes);
        return true;
    }

    bool StartProfileElement(const char **atts)
    {
        if (!OnlyKnown(atts, {"type", "secs", "address", "contact", "millisecs", "owner_type", "account_type",
                              "address_type"},
                       9, 10))
            return false;
        ZQ_Engine_TableProfileRef ref;
        memset(&ref, 0, sizeof ref);
        ref.type = static_cast<int32_t>(number(Attribute(atts, "type")));
        if (ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT) {
            const char *t = Attribute(atts, "account_type");
            const char *a = Attribute(atts, "address");
            if (t == nullptr || strlen(t) >= ZQ_ENGINE_ACCOUNT_TYPE_LEN)
                return Fail("no valid 'account_type' attribute found");
            if (a == nullptr || strlen(a) >= ZQ_ENGINE_ADDRESS_LEN)
                return Fail("no valid 'address' attribute found");
            zqCopyText(ref.elem.account.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, t);
            zqCopyText(ref.elem.account.address, ZQ_ENGINE_ADDRESS_LEN, a);
        } else if (ref.type == ZQ_ENGINE_PROFILE_REF_RULE) {
            if (!RuleOwner(atts, "owner_type", &ref.elem.rule.owner))
                return false;
            ref.elem.rule.time.secs = static_cast<int32_t>(number(Attribute(atts, "secs")));
            ref.elem.rule.time.msecs = static_cast<int32_t>(number(Attribute(atts, "millisecs")));
            if (ref.elem.rule.time.secs == 0)
                return Fail("expected a valid 'secs' attribute");
        } else {
            return Fail("no valid 'element_type' attribute found");
        }
        ZQ_Engine_TableProfElemEntry *info = nullptr;
        ZQ_Engine_TableProfileRef found;
        ZQ_Res_Handle elem{0, 0};
        ZQ_RS rs = ZQ_Engine_ProfileElemFind(held_, &ref, ZQ_ENGINE_FIND_NEW, &found, &info, &elem);
        if (rs == ZQ_RSAlreadyExists && merge_)
            rs = ZQ_Engine_ProfileElemFind(held_, &ref, ZQ_ENGINE_FIND_EXACT, &found, &info, &elem);
        if (rs != ZQ_RSNoError)
            return FailRS(rs);
        info->active = 1;
        rs = ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_COMMIT);
        return rs == ZQ_RSNoError || FailRS(rs);
    }

    bool StartElement(State state, const char **atts)
    {
        switch (state) {
        case kUser: return StartUser(atts);
        case kContact: return StartContact(atts);
        case kAccount: return StartAccount(atts);
        case kRule: return StartRule(atts);
        case kProfile: return StartProfile(atts);
        case kUserItem:
        case kContactItem:
        case kAccountItem: return StartItem(atts);
        case kRuleTiming: return StartTiming(atts);
        case kRuleTime: return StartTime(atts);
        case kProfileElement: return StartProfileElement(atts);
        case kUserLanguage: {
            const char *code = Attribute(atts, "code");
            if (code != nullptr && strlen(code) >= sizeof user_info_->language)
                return Fail("content of 'language' element too long");
            if (code != nullptr)
                zqCopyText(user_info_->language, sizeof user_info_->language, code);
            return true;
        }
        default: return true;
        }
    }

    /* ---- Ends ---- */

    /* The stored password in either text form (zq_password.h). Empty
     * content leaves it as it is. */
    bool Password()
    {
        if (value_.empty())
            return true;
        if (value_.size() >= ZQ_PASSWORD_TEXT_MAX)
            return Fail("content of 'password' element too long");
        uint8_t stored[ZQ_PASSWORD_SIZE];
        static_assert(sizeof stored == sizeof user_info_->password, "the stored password's size");
        if (!ZQ_PasswordFromText(value_.data(), value_.size(), stored))
            return Fail("content of 'password' not valid");
        memcpy(user_info_->password, stored, sizeof stored);
        return true;
    }

    bool Item()
    {
        ZQ_RS rs;
        if (itemId_ & 0x2) {
            const std::u16string w = Wide(value_.data(), value_.size());
            rs = ZQ_Engine_MessageUnicodeAdd(items_, itemId_, w.c_str());
        } else {
            rs = ZQ_Engine_MessageStringAdd(items_, itemId_, value_.c_str());
        }
        return rs == ZQ_RSNoError || FailRS(rs);
    }

    bool Action()
    {
        const long action = number(value_.c_str());
        if (action < ZQ_RULE_ACTION_STOP || action > ZQ_RULE_ACTION_FORWARD_DELETE)
            return Fail("content of 'action' not valid");
        rule_info_->action = static_cast<int32_t>(action);
        return true;
    }

    bool EndElement(State state)
    {
        switch (state) {
        case kUser: return Commit(0);
        case kContact: return Commit(1);
        case kAccount: return Commit(2);
        case kRule: return Commit(3);
        case kProfile: return Commit(4);
        case kUserPassword: return Password();
        case kUserComment: return WideField(user_info_->comment, ZQ_ENGINE_COMMENT_LEN, "comment");
        case kUserAdministrator: user_info_->administrator = 1; return true;
        case kUserInactive: user_info_->inactive = 1; return true;
        case kUserItem:
        case kContactItem:
        case kAccountItem: return Item();
        case kContactTitle: return WideField(contact_info_->title, ZQ_ENGINE_USER_LEN, "title");
        case kContactFirstName: return WideField(contact_info_->firstName, ZQ_ENGINE_USER_LEN, "first_name");
        case kContactMiddleName: return WideField(contact_info_->middleName, ZQ_ENGINE_USER_LEN, "middle_name");
        case kContactLastName: return WideField(contact_info_->lastName, ZQ_ENGINE_USER_LEN, "last_name");
        case kContactComment: return WideField(contact_info_->comment, ZQ_ENGINE_COMMENT_LEN, "comment");
        case kAccountName: return WideField(account_info_->name, ZQ_ENGINE_USER_LEN, "name");
        case kAccountComment: return WideField(account_info_->comment, ZQ_ENGINE_COMMENT_LEN, "comment");
        case kAccountReceives: account_info_->flags |= ZQ_ENGINE_ACCOUNT_RECEIVES; return true;
        case kAccountNotifies: account_info_->flags |= ZQ_ENGINE_ACCOUNT_NOTIFIES; return true;
        case kAccountSends: account_info_->flags |= ZQ_ENGINE_ACCOUNT_SENDS; return true;
        case kAccountCommands: account_info_->flags |= ZQ_ENGINE_ACCOUNT_COMMANDS; return true;
        case kAccountSignals: account_info_->flags |= ZQ_ENGINE_ACCOUNT_SIGNALS; return true;
        case kAccountInactive: account_info_->inactive = 1; return true;
        case kRuleName: return WideField(rule_info_->name, ZQ_ENGINE_USER_LEN, "name");
        case kRuleAction: return Action();
        case kRuleAccountType: return TextField(rule_info_->accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, "account_type");
        case kRuleAddress: return TextField(rule_info_->address, ZQ_ENGINE_ADDRESS_LEN, "address");
        case kRuleInactive: rule_info_->inactive = 1; return true;
        case kRuleContactsOnly: rule_info_->contactsOnly = 1; return true;
        case kRuleMessageOnly: rule_info_->messageOnly = 1; return true;
        case kRuleSystemOnly: rule_info_->systemOnly = 1; return true;
        case kProfileComment: return WideField(profile_info_->comment, ZQ_ENGINE_COMMENT_LEN, "comment");
        default: return true;
        }
    }

    ZqExchangeText text_;
    ZQ_Res_Handle currentUser_;
    std::u16string user_;
    uint8_t admin_, activate_, merge_;
    ZQ_Engine_ImportErrorFunc error_;
    void *errorTag_;

    State state_ = kOutside;
    Content content_ = Content::Dropped;
    std::string element_;        /* the name of the element starting */
    size_t skipped_ = 0;         /* elements open in a refused record (0: none) */
    std::u16string knownOwner_;  /* the last owner found to be a user here */
    std::string value_;
    ZQ_RS lastError_ = ZQ_RSNoError;
    uint64_t written_ = 0;
    uint32_t counts_[5] = {0, 0, 0, 0, 0}; /* users, contacts, accounts, rules, profiles */

    Kind kind_ = Kind::None;
    ZQ_Res_Handle held_{0, 0};
    ZQ_Res_Handle items_{0, 0};
    uint32_t itemId_ = 0;
    ZQ_Engine_TableUserEntry *user_info_ = nullptr;
    ZQ_Engine_TableContactEntry *contact_info_ = nullptr;
    ZQ_Engine_TableAccountEntry *account_info_ = nullptr;
    ZQ_Rule *rule_info_ = nullptr;
    ZQ_Engine_TableProfileEntry *profile_info_ = nullptr;
};

/* The state of one import (resource type 61). */
struct ZQ_Engine_ImportXML {
    ZQ_Res_Handle handle;
    XmlImport *reader;
};

bool started = false;
ZQ_Res_Handle registration{0, 0};

XmlImport *findReader(ZQ_Res_Handle handle, ZQ_RS *rs)
{
    void *buffer = nullptr;
    *rs = ZQ_Res_Find(ZQ_RES_TYPE_IMPORT_XML, handle, &buffer);
    return buffer != nullptr ? static_cast<ZQ_Engine_ImportXML *>(buffer)->reader : nullptr;
}

ZQ_RS xmlStart(void *, ZQ_Res_Handle currentUser, const ZQ_WCHAR *userName, uint8_t admin, uint8_t activate,
               uint8_t merge, const char *, ZQ_Engine_ImportErrorFunc error, void *errorTag,
               ZQ_Res_Handle *formatHandle)
{
    std::unique_ptr<XmlImport> reader(new (std::nothrow)
                                          XmlImport(currentUser, userName, admin, activate, merge, error, errorTag));
    if (!reader)
        return failed("Start", ZQ_RSOutOfMemory);
    if (!reader->Open())
        return failed("Start", ZQ_RSInvalidCharset);
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_IMPORT_XML, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("Start", rs);
    auto *state = static_cast<ZQ_Engine_ImportXML *>(buffer);
    state->handle = h;
    state->reader = reader.release();
    *formatHandle = h;
    return ZQ_RSNoError;
}

ZQ_RS xmlWrite(ZQ_Res_Handle formatHandle, uint32_t length, const void *bytes)
{
    ZQ_RS rs;
    XmlImport *reader = findReader(formatHandle, &rs);
    if (reader != nullptr)
        rs = reader->Write(static_cast<const char *>(bytes), length);
    return rs;
}

ZQ_RS xmlFinish(ZQ_Res_Handle formatHandle, uint32_t *users, uint32_t *contacts, uint32_t *accounts, uint32_t *rules,
                uint32_t *profiles)
{
    ZQ_RS rs;
    XmlImport *reader = findReader(formatHandle, &rs);
    if (reader == nullptr)
        return failed("Finish", rs);
    uint32_t counts[5];
    rs = reader->Finish(counts);
    *users = counts[0];
    *contacts = counts[1];
    *accounts = counts[2];
    *rules = counts[3];
    *profiles = counts[4];
    delete reader;
    ZQ_Res_Destroy(ZQ_RES_TYPE_IMPORT_XML, &formatHandle);
    return rs;
}

} // namespace

ZQ_RS _ZQ_Engine_ImportXMLLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_Engine_ConfigNone("/engine/import");
    const int32_t max = ZQ_Engine_ConfigInt("/engine/import/document_max_bytes", kDocumentMaxDefault);
    documentMax = max > 0 ? static_cast<uint64_t>(max) : 0;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_IMPORT_XML, "Import XML", sizeof(ZQ_Engine_ImportXML), TRUE);
    if (rs != ZQ_RSNoError)
        return failed("ImportXMLLibStart", rs);
    rs = ZQ_Engine_ImportHandlerAdd(u"Ostrel XML", xmlStart, xmlWrite, xmlFinish, nullptr, &registration);
    if (rs != ZQ_RSNoError) {
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_IMPORT_XML);
        return failed("ImportXMLLibStart", rs);
    }
    started = true;
    return ZQ_RSNoError;
}

/* Imports still open are dropped with their state (their records
 * abandoned). */
ZQ_RS _ZQ_Engine_ImportXMLLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    ZQ_Engine_ImportHandlerRemove(registration);
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_IMPORT_XML,
        [](ZQ_Res_Handle h, void *buffer, void *) -> ZQ_RS {
            delete static_cast<ZQ_Engine_ImportXML *>(buffer)->reader;
            return ZQ_Res_Destroy(ZQ_RES_TYPE_IMPORT_XML, &h);
        },
        nullptr);
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_IMPORT_XML);
    if (rs != ZQ_RSNoError)
        return failed("ImportXMLLibStop", rs);
    started = false;
    return ZQ_RSNoError;
}
