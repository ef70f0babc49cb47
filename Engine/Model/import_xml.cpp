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
 * there.
 *
 * An account's type and address, and the account a rule is owned by or
 * goes to and the one a profile's element names, are written as the pages
 * keep them: one byte per character of ISO 8859-1. A record whose account
 * cannot be kept so (a character beyond it, or more characters than the
 * field keeps) is refused alone with the reason (a profile's element
 * alone, the profile going on). Earlier builds' imports stored the
 * document's UTF-8 bytes there: a record that is not stored in the form
 * the pages keep, but under exactly those bytes, is that record (updated,
 * never doubled, its key left as it is), and what names such an account
 * or rule names it in the form in which it is there, the form the pages
 * keep first. Other 8-bit texts (people's addresses, items' values) stay
 * UTF-8, as the pages keep them. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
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
#include "zq_text.h"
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

/* One 8-bit field of an account's key (its type or its address) as the
 * document gives it. The pages keep such a field one byte per character
 * of ISO 8859-1 (U+0000 to U+00FF): that is the form the import writes.
 * Earlier builds' imports wrote the document's UTF-8 bytes instead, the
 * other form, which the import still finds. */
struct KeyText {
    std::string latin1;  /* the form the pages keep (when it can be kept) */
    std::string utf8;    /* the document's bytes */
    std::string problem; /* why the text cannot be kept so; empty when it can */

    /* The document's text of a field of size bytes; what the field is
     * ("address", "type"), for the reason. */
    KeyText(const std::string &text, size_t size, const char *what) : utf8(text)
    {
        const uint32_t n = static_cast<uint32_t>(text.size());
        std::u16string units(ZQ_WChar_FromUtf8(text.data(), n, nullptr, 0) + 1, u'\0');
        ZQ_WChar_FromUtf8(text.data(), n, units.data(), static_cast<uint32_t>(units.size()));
        units.pop_back();
        for (size_t i = 0; i < units.size(); i++) {
            if (units[i] > 0xFF) {
                char beyond[8];
                ZQ_WChar_ToUtf8(&units[i], static_cast<uint32_t>(ZQ_WChar_CharUnits(&units[i], units.size() - i)),
                                beyond, sizeof beyond);
                problem = std::string("the ") + what + " cannot be kept as typed: an account's " + what +
                          " takes only the characters of ISO 8859-1 (Latin-1), and \xE2\x80\x9C" + beyond +
                          "\xE2\x80\x9D is not one of them";
                latin1.clear();
                return;
            }
            latin1.push_back(static_cast<char>(units[i]));
        }
        if (latin1.size() >= size)
            problem = std::string("the ") + what + " is longer than " + std::to_string(size - 1) + " characters";
    }
    /* A field the record holds already: kept as it is. */
    explicit KeyText(const char *stored = "") : latin1(stored), utf8(stored) {}
};

/* The form of an account's key that the import writes. */
enum class Form { Latin1, Utf8, None };

/* An account's key (type and address) in both forms. */
struct AccountKey {
    KeyText type, address;

    /* The Latin-1 form can be written. */
    bool Keeps() const { return type.problem.empty() && address.problem.empty(); }
    /* The UTF-8 form is another key, one a store may hold. */
    bool Other() const
    {
        return (!Keeps() || type.utf8 != type.latin1 || address.utf8 != address.latin1) &&
               type.utf8.size() < ZQ_ENGINE_ACCOUNT_TYPE_LEN && address.utf8.size() < ZQ_ENGINE_ADDRESS_LEN;
    }
    const std::string &Problem() const { return type.problem.empty() ? address.problem : type.problem; }
    const char *Type(Form form) const { return (form == Form::Utf8 ? type.utf8 : type.latin1).c_str(); }
    const char *Address(Form form) const { return (form == Form::Utf8 ? address.utf8 : address.latin1).c_str(); }
    /* How a message names the account: `the RSS account "Café"`. */
    std::string Named() const
    {
        return "the " + shortened(type.utf8) + " account \"" + shortened(address.utf8) + "\"";
    }

private:
    /* UTF-8 text cut to whole characters within 160 bytes, "..." telling it
     * was cut. */
    static std::string shortened(const std::string &text)
    {
        if (text.size() <= 160)
            return text;
        size_t end = 160;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            end--;
        return text.substr(0, end) + "...";
    }
};

/* The account of a rule owner or a profile element, in the form chosen. */
void copyAccount(const AccountKey &key, Form form, char *type, char *address)
{
    zqCopyText(type, ZQ_ENGINE_ACCOUNT_TYPE_LEN, key.Type(form));
    zqCopyText(address, ZQ_ENGINE_ADDRESS_LEN, key.Address(form));
}

/* A lookup of one form: ZQ_RSNoError when the record is there,
 * ZQ_RSNotFound when not, or the store's failure. */
using Lookup = std::function<ZQ_RS(const char *type, const char *address)>;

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

    /* A record refused alone, reported at its place; the import goes on. */
    void Refusal(const char *text)
    {
        ZQ_TRACE_WARN(kTrace, "Import: line %d, column %d: %s", Line(), Column(), text);
        if (error_ != nullptr)
            error_(errorTag_, Line(), Column(), text);
    }

    /* A record refused at its start: reported, then passed over with its
     * children. Always false. */
    bool Refused(const char *text)
    {
        Refusal(text);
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
        of_ = *owner == user_ ? "" : std::string(" of \"") + o + "\"";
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

    /* ---- Accounts named by a key ---- */

    /* The form of an account's key to write: each lookup in its order, of
     * the Latin-1 form and then of the UTF-8 form (what an earlier build's
     * import stored for the same text); the first form found decides.
     * None found: the Latin-1 form, or Form::None when the text cannot be
     * kept so. False after reporting a store's failure. */
    bool Choose(const AccountKey &key, std::initializer_list<Lookup> lookups, Form *form)
    {
        *form = Form::Latin1;
        if (key.Keeps() && !key.Other())
            return true; /* one form only */
        for (const Lookup &lookup : lookups)
            for (const Form f : {Form::Latin1, Form::Utf8}) {
                if (f == Form::Latin1 ? !key.Keeps() : !key.Other())
                    continue;
                const ZQ_RS rs = lookup(key.Type(f), key.Address(f));
                if (rs == ZQ_RSNoError) {
                    *form = f;
                    return true;
                }
                if (rs != ZQ_RSNotFound)
                    return FailRS(rs);
            }
        *form = key.Keeps() ? Form::Latin1 : Form::None;
        return true;
    }

    /* Whether the user has the account. */
    Lookup AccountThere(const std::u16string &user)
    {
        return [this, user](const char *type, const char *address) {
            ZQ_Res_Handle h{0, 0};
            ZQ_RS rs = ZQ_Engine_AccountFind(currentUser_, user.c_str(), type, address, ZQ_ENGINE_FIND_EXACT, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, &h);
            if (rs == ZQ_RSNoError)
                ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            return rs;
        };
    }

    /* Whether the user has the rule of the time owned by the account. */
    Lookup RuleThere(const std::u16string &user, const ZQ_Rule_Owner &owner, const ZQ_Time &time)
    {
        return [this, user, owner, time](const char *type, const char *address) {
            ZQ_Rule_Owner o = owner;
            zqCopyText(o.key.account.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, type);
            zqCopyText(o.key.account.address, ZQ_ENGINE_ADDRESS_LEN, address);
            ZQ_Res_Handle h{0, 0};
            ZQ_RS rs = ZQ_Engine_RuleFind(currentUser_, user.c_str(), &o, &time, ZQ_ENGINE_FIND_EXACT, nullptr,
                                          nullptr, nullptr, nullptr, &h);
            if (rs == ZQ_RSNoError)
                ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
            return rs;
        };
    }

    /* Whether the profile held has the element; account names the
     * element's account: of the element itself (true) or of its rule's
     * owner. */
    Lookup ElementThere(const ZQ_Engine_TableProfileRef &ref, bool account)
    {
        return [this, ref, account](const char *type, const char *address) {
            ZQ_Engine_TableProfileRef r = ref, found;
            zqCopyText(account ? r.elem.account.accountType : r.elem.rule.owner.key.account.accountType,
                       ZQ_ENGINE_ACCOUNT_TYPE_LEN, type);
            zqCopyText(account ? r.elem.account.address : r.elem.rule.owner.key.account.address,
                       ZQ_ENGINE_ADDRESS_LEN, address);
            ZQ_Res_Handle h{0, 0};
            ZQ_RS rs = ZQ_Engine_ProfileElemFind(held_, &r, ZQ_ENGINE_FIND_EXACT, &found, nullptr, &h);
            if (rs == ZQ_RSNoError)
                ZQ_Engine_ProfileElemRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            return rs;
        };
    }

    /* A rule owner from the attributes (the type under typeName). An
     * account owner's key is left to the caller, in *account. */
    bool RuleOwner(const char **atts, const char *typeName, ZQ_Rule_Owner *owner, AccountKey *account)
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
            if (t == nullptr)
                return Fail("expected a valid 'account_type' attribute");
            if (address == nullptr)
                return Fail("expected a valid 'address' attribute");
            *account = AccountKey{KeyText(t, ZQ_ENGINE_ACCOUNT_TYPE_LEN, "type"),
                                  KeyText(address, ZQ_ENGINE_ADDRESS_LEN, "address")};
            return true;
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
        const AccountKey key{KeyText(type, ZQ_ENGINE_ACCOUNT_TYPE_LEN, "type"),
                             KeyText(address, ZQ_ENGINE_ADDRESS_LEN, "address")};
        Form form;
        if (!Choose(key, {AccountThere(owner)}, &form))
            return false;
        if (form == Form::None)
            return Refused((key.Named() + of_ + " was not imported: " + key.Problem()).c_str());
        bool isNew;
        if (!Open(
                Kind::Account,
                [&](uint32_t mode, ZQ_Res_Handle *h) {
                    return ZQ_Engine_AccountFind(currentUser_, owner.c_str(), key.Type(form), key.Address(form),
                                                 mode, nullptr, nullptr, nullptr, &account_info_, &items_, h);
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
        AccountKey account;
        if (!RuleOwner(atts, "type", &ruleOwner, &account))
            return false;
        ZQ_Time time = {static_cast<int32_t>(number(Attribute(atts, "secs"))),
                        static_cast<int32_t>(number(Attribute(atts, "millisecs")))};
        if (time.secs == 0)
            ZQ_Engine_ClockWall(&time);
        if (ruleOwner.type == ZQ_RULE_OWNER_ACCOUNT) {
            Form form;
            if (!Choose(account, {RuleThere(owner, ruleOwner, time), AccountThere(owner)}, &form))
                return false;
            if (form == Form::None)
                return Refused(
                    ("the rule of " + account.Named() + of_ + " was not imported: " + account.Problem()).c_str());
            copyAccount(account, form, ruleOwner.key.account.accountType, ruleOwner.key.account.address);
        }
        ruleUser_ = owner;
        target_ = {};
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
        if (!NamedRecord(atts, &owner, &name))
            return false;
        profileUser_ = owner;
        profileName_ = Attribute(atts, "name");
        return Open(Kind::Profile, [&](uint32_t mode, ZQ_Res_Handle *h) {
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
        /* The account the element names (its own, or its rule's owner), in
         * the form in which the user has it (or the rule), else the
         * element (Latin-1 first); else as the pages keep it. */
        AccountKey account;
        Form form = Form::Latin1;
        std::string named;
        if (ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT) {
            const char *t = Attribute(atts, "account_type");
            const char *a = Attribute(atts, "address");
            if (t == nullptr)
                return Fail("no valid 'account_type' attribute found");
            if (a == nullptr)
                return Fail("no valid 'address' attribute found");
            account = AccountKey{KeyText(t, ZQ_ENGINE_ACCOUNT_TYPE_LEN, "type"),
                                 KeyText(a, ZQ_ENGINE_ADDRESS_LEN, "address")};
            if (!Choose(account, {AccountThere(profileUser_), ElementThere(ref, true)}, &form))
                return false;
            named = account.Named();
            copyAccount(account, form, ref.elem.account.accountType, ref.elem.account.address);
        } else if (ref.type == ZQ_ENGINE_PROFILE_REF_RULE) {
            if (!RuleOwner(atts, "owner_type", &ref.elem.rule.owner, &account))
                return false;
            ref.elem.rule.time.secs = static_cast<int32_t>(number(Attribute(atts, "secs")));
            ref.elem.rule.time.msecs = static_cast<int32_t>(number(Attribute(atts, "millisecs")));
            if (ref.elem.rule.time.secs == 0)
                return Fail("expected a valid 'secs' attribute");
            if (ref.elem.rule.owner.type == ZQ_RULE_OWNER_ACCOUNT) {
                if (!Choose(account,
                            {RuleThere(profileUser_, ref.elem.rule.owner, ref.elem.rule.time),
                             ElementThere(ref, false)},
                            &form))
                    return false;
                named = "a rule of " + account.Named();
                copyAccount(account, form, ref.elem.rule.owner.key.account.accountType,
                            ref.elem.rule.owner.key.account.address);
            }
        } else {
            return Fail("no valid 'element_type' attribute found");
        }
        if (form == Form::None)
            return Refused(("the element of the profile \"" + profileName_ + "\"" + of_ + " naming " + named +
                            " was not imported: " + account.Problem())
                               .c_str());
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

    /* The account a rule goes to, as the document names it (what it does
     * not name stays): in the form in which the rule's user has it, else
     * as the pages keep it. One that cannot be kept so refuses the rule:
     * *refusal says why. False after reporting a store's failure. */
    bool RuleTarget(std::string *refusal)
    {
        if (!target_.type && !target_.address)
            return true;
        const AccountKey key{
            target_.type ? KeyText(target_.typeText, ZQ_ENGINE_ACCOUNT_TYPE_LEN, "type")
                         : KeyText(rule_info_->accountType),
            target_.address ? KeyText(target_.addressText, ZQ_ENGINE_ADDRESS_LEN, "address")
                            : KeyText(rule_info_->address)};
        Form form;
        if (!Choose(key, {AccountThere(ruleUser_)}, &form))
            return false;
        if (form == Form::None) {
            std::string name;
            text_.ToUtf8(rule_info_->name, &name);
            *refusal = "the rule" + (name.empty() ? "" : " \"" + name + "\"") + of_ + " (to " + key.Named() +
                       ") was not imported: " + key.Problem();
            return true;
        }
        copyAccount(key, form, rule_info_->accountType, rule_info_->address);
        return true;
    }

    /* The end of a rule: committed, or refused for its account. */
    bool EndRule()
    {
        std::string refusal;
        if (!RuleTarget(&refusal))
            return false;
        if (refusal.empty())
            return Commit(3);
        Abandon();
        Refusal(refusal.c_str());
        return true;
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
        case kRule: return EndRule();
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
        case kRuleAccountType: target_.type = true; target_.typeText = value_; return true;
        case kRuleAddress: target_.address = true; target_.addressText = value_; return true;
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

    /* The rule held: its user and the account it goes to, as the
     * document names it (written at its end). */
    std::u16string ruleUser_;
    struct {
        bool type = false, address = false;
        std::string typeText, addressText;
    } target_;
    std::string of_; /* ` of "<user>"` for a record of another user, else "" */
    std::u16string profileUser_; /* the profile held: its user and name */
    std::string profileName_;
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
