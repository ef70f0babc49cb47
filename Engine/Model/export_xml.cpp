/* The "Ostrel XML" export format: one document per export, written with
 * the foundation's XML writer (attributes in double quotes, CR LF line
 * ends, three spaces per level) and passed to the export's buffered writer
 * record by record.
 *
 * Values are escaped as the writer does with the quotes as character
 * references; carriage return, tab and line feed are written as character
 * references too, so that the reader gets every value back as it was. A
 * UTF-16 value is written as UTF-8 ('?' for a unit that cannot be
 * converted); an 8-bit value byte for byte, a byte that is no part of a
 * UTF-8 character as the Latin-1 character of its value. The first failing write mutes the document: every later record and
 * the finish answer that failure. */
#include <string.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>

#include "engine_failed.h"
#include "exchange_internal.h"
#include "zq_export.h"
#include "zq_message.h"
#include "zq_profile.h"
#include "zq_password.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_xml.h"

namespace {

// Writes an export as one XML document whose root element stays open from the start call to the
// finish call. A record call finds its Document by the format handle, composes one record in the
// writer and hands it on before the next is begun. The Document counts the records that went out
// and keeps the first write failure. The calls must run in the order start, records, finish, as
// finish closes the root and frees the document. The library start registers the resource type and
// these functions; the library stop withdraws them and frees unfinished documents.
const char kTrace[] = "Engine:ExportXML";

ZQ_ENGINE_FAILED_HELPER(kTrace)

zq_xml::Style documentStyle()
{
    zq_xml::Style style;
    style.quote = '"';
    style.indent = "   ";
    style.lineEnd = "\r\n";
    // An XML parser turns a literal tab or line feed in an attribute into a space and a literal
    // carriage return into a line feed. Names and addresses are written as attributes here, so
    // without these references such characters would not survive a round trip.
    style.escape = zq_xml::kEscapeQuoteRefs | zq_xml::kEscapeCr | zq_xml::kEscapeTabLf | zq_xml::kEscapeUtf8;
    return style;
}

/* An 8-bit text field, up to its terminator or the field's end, as UTF-8:
 * the stores hold such texts as UTF-8, and a byte that is no part of a
 * UTF-8 character (what earlier builds stored of a character typed in a
 * form) stands for the Latin-1 character of its value. */
std::string field(const char *text, size_t size)
{
    // A null text gives the same result as an empty one, so the callers need no check of their
    // own.
    if (text == nullptr)
        return std::string();
    // A text that fills its field has no terminator, so the search must stop at the field's size:
    // four letters in a four-byte field give 4 without reading the byte after it.
    const uint32_t n = static_cast<uint32_t>(strnlen(text, size));
    // The first call has no buffer and just measures; the second one converts. The extra unit
    // leaves room for a terminator and is dropped again: "abc" measures 3, gets a buffer of 4
    // units and ends as 3.
    std::u16string units(ZQ_WChar_FromUtf8(text, n, nullptr, 0) + 1, u'\0');
    ZQ_WChar_FromUtf8(text, n, units.data(), static_cast<uint32_t>(units.size()));
    units.pop_back();
    const uint32_t count = static_cast<uint32_t>(units.size());
    // The way back is measured anew, because the byte count can differ from the one read: a lone
    // byte E9 becomes the unit U+00E9 and leaves as the two bytes C3 A9.
    std::string out(ZQ_WChar_ToUtf8(units.data(), count, nullptr, 0) + 1, '\0');
    ZQ_WChar_ToUtf8(units.data(), count, out.data(), static_cast<uint32_t>(out.size()));
    out.pop_back();
    return out;
}

// Holds what one export needs between its calls. A record method closes the elements it begins and
// leaves the writer's output empty, so records do not mix. The one element open across calls is
// the root, begun by Head and ended by Finish.
class Document {
public:
    // The user name is copied. A null name becomes the empty string, and then a record of a user
    // with a non-empty name carries an owner attribute.
    Document(const ZQ_WCHAR *user, uint8_t admin, ZQ_Engine_ExportWriteFunc write, void *tag)
        : writer_(documentStyle()), user_(user != nullptr ? user : u""), admin_(admin), write_(write), tag_(tag)
    {
    }

    // Must succeed before Head runs, since Head already converts the user name through text_.
    bool Open() { return text_.Open(); }

    // Writes the XML declaration and the start of the root element. No matching End stands here:
    // the records that follow become children of the root until Finish ends it.
    ZQ_RS Head()
    {
        ZQ_Time now;
        ZQ_Engine_ClockWall(&now);
        time_t secs = static_cast<time_t>(now.secs);
        struct tm tm;
        // The time is broken down as UTC, which is what makes the fixed "+0000" in the format
        // true. With local time the offset would have to be computed.
        gmtime_r(&secs, &tm);
        char date[64];
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
        writer_.Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
        writer_.Begin("export");
        writer_.Attribute("source", "Quelvane");
        writer_.Attribute("date", date);
        Wide("user", user_.c_str());
        writer_.Children();
        return Flush();
    }

    // Attributes come before the child elements here and in the other records, because a start tag
    // is finished once its first child or text is written.
    ZQ_RS User(const ZQ_WCHAR *name, const ZQ_Engine_TableUserEntry *e, ZQ_Res_Handle items)
    {
        writer_.Begin("user");
        Wide("name", name);
        // The conversion below gets the field without a length, so a change of the field's size
        // has to stop the build here.
        static_assert(sizeof e->password == ZQ_PASSWORD_SIZE, "the stored password's size");
        char password[ZQ_PASSWORD_TEXT_MAX];
        ZQ_PasswordToText(e->password, password);
        TextElement("password", password);
        WideElement("comment", e->comment);
        writer_.Begin("language");
        writer_.Attribute("code", field(e->language, sizeof e->language).c_str());
        writer_.End();
        // Yes/no properties are written as empty elements that are present when set and left out
        // otherwise; a reader must take a missing element as "no".
        if (e->administrator)
            Empty("administrator");
        if (e->inactive)
            Empty("inactive");
        Items(items);
        writer_.End();
        return Counted(&users_);
    }

    // The user here is the contact's owner and the name is the contact's own key. The owner is
    // written just when it differs from the user of the whole document.
    ZQ_RS Contact(const ZQ_WCHAR *user, const ZQ_WCHAR *name, const ZQ_Engine_TableContactEntry *e,
                  ZQ_Res_Handle items)
    {
        writer_.Begin("contact");
        Owner(user);
        Wide("name", name);
        WideElement("title", e->title);
        WideElement("first_name", e->firstName);
        WideElement("middle_name", e->middleName);
        WideElement("last_name", e->lastName);
        WideElement("comment", e->comment);
        Items(items);
        writer_.End();
        return Counted(&contacts_);
    }

    ZQ_RS Account(const ZQ_WCHAR *user, const char *type, const char *address, const ZQ_Engine_TableAccountEntry *e,
                  ZQ_Res_Handle items)
    {
        writer_.Begin("account");
        Owner(user);
        // Type and address arrive as plain pointers, so the lengths of their table fields serve as
        // the bounds. They must therefore point into fields of that size or to terminated texts.
        writer_.Attribute("type", field(type, ZQ_ENGINE_ACCOUNT_TYPE_LEN).c_str());
        writer_.Attribute("address", field(address, ZQ_ENGINE_ADDRESS_LEN).c_str());
        WideElement("name", e->name);
        WideElement("comment", e->comment);
        if (e->inactive)
            Empty("inactive");
        // Maps flag bits to element names. The elements appear in the order of this table, not of
        // the bits: an account that receives and sends gets "receives" and then "sends". A bit
        // without a row here leaves no trace in the export.
        static const struct {
            uint32_t flag;
            const char *name;
        } flags[] = {{ZQ_ENGINE_ACCOUNT_RECEIVES, "receives"}, {ZQ_ENGINE_ACCOUNT_NOTIFIES, "notifies"},
                     {ZQ_ENGINE_ACCOUNT_SENDS, "sends"},       {ZQ_ENGINE_ACCOUNT_SIGNALS, "signals"},
                     {ZQ_ENGINE_ACCOUNT_COMMANDS, "commands"}};
        for (const auto &f : flags)
            if (e->flags & f.flag)
                Empty(f.name);
        Items(items);
        writer_.End();
        return Counted(&accounts_);
    }

    // A rule has no single key text: its owner and its creation key of seconds and milliseconds
    // identify it, so these are written as attributes, while the rule's settings follow as
    // elements.
    ZQ_RS Rule(const ZQ_WCHAR *user, const ZQ_Rule_Owner *owner, const ZQ_Time *time, const ZQ_Rule *r)
    {
        writer_.Begin("rule");
        Owner(user);
        writer_.Attribute("type", owner->type);
        RuleOwner(owner);
        writer_.Attribute("secs", time->secs);
        writer_.Attribute("millisecs", time->msecs);
        WideElement("name", r->name);
        TextElement("action", std::to_string(r->action).c_str());
        TextElement("account_type", field(r->accountType, sizeof r->accountType).c_str());
        TextElement("address", field(r->address, sizeof r->address).c_str());
        if (r->inactive)
            Empty("inactive");
        if (r->contactsOnly)
            Empty("contacts_only");
        if (r->messageOnly)
            Empty("message_only");
        if (r->systemOnly)
            Empty("system_only");
        writer_.Begin("timing");
        writer_.Attribute("type", r->timing);
        writer_.Children();
        // The stored count is capped at the size of the times array, so a larger value in a record
        // cannot lead the loop past its end.
        const uint32_t count = r->timesCount < ZQ_RULE_TIMES_MAX ? r->timesCount : ZQ_RULE_TIMES_MAX;
        for (uint32_t i = 0; i < count; i++) {
            writer_.Begin("time");
            writer_.Attribute("minutes", static_cast<long long>(r->times[i]));
            writer_.End();
        }
        writer_.End();
        writer_.End();
        return Counted(&rules_);
    }

    // Unlike the other records, a profile is completed by lookups in the store while it is being
    // written, so it can fail halfway, before anything of it was passed on.
    ZQ_RS Profile(ZQ_Res_Handle profile, const ZQ_WCHAR *user, const ZQ_WCHAR *name,
                  const ZQ_Engine_TableProfileEntry *e)
    {
        writer_.Begin("profile");
        writer_.Raw(" ");
        Owner(user);
        Wide("name", name);
        WideElement("comment", e->comment);
        writer_.Begin("elements");
        writer_.Children();
        ZQ_RS rs = Elements(profile);
        writer_.End();
        writer_.End();
        // Both elements are ended before this test, which brings the writer back to the level of
        // the root. The half-filled record is then thrown away and not counted. failure_ stays as
        // it was, so a profile that could not be read does not mute the records after it.
        if (rs != ZQ_RSNoError) {
            writer_.Clear();
            return rs;
        }
        return Counted(&profiles_);
    }

    // Ends the root element and sends the last bytes. The counts are handed out even when that
    // write fails or an earlier one did; they then tell how many records got through. The five
    // pointers must not be null.
    ZQ_RS Finish(uint32_t *users, uint32_t *contacts, uint32_t *accounts, uint32_t *rules, uint32_t *profiles)
    {
        writer_.End();
        ZQ_RS rs = Flush();
        *users = users_;
        *contacts = contacts_;
        *accounts = accounts_;
        *rules = rules_;
        *profiles = profiles_;
        return rs;
    }

private:
    /* Passes what the writer holds to the export; the first failure mutes
     * the document. */
    ZQ_RS Flush()
    {
        // After a failure the write function is not called again, so the output has no gap
        // followed by later records. The bytes belong to the writer and are gone after the Clear
        // below, so the callee must use them during the call.
        if (failure_ == ZQ_RSNoError && !writer_.Out().empty())
            failure_ = write_(tag_, static_cast<uint32_t>(writer_.Out().size()), writer_.Out().data());
        // Cleared on failure too; otherwise a muted document would keep growing in memory with
        // each further record.
        writer_.Clear();
        return failure_;
    }

    // Counts a record once its write has succeeded. A muted document returns the old failure from
    // Flush, so its counters stand still.
    ZQ_RS Counted(uint32_t *count)
    {
        ZQ_RS rs = Flush();
        if (rs == ZQ_RSNoError)
            (*count)++;
        return rs;
    }

    // A text that cannot be converted as a whole is written as empty instead of failing the
    // record, and a partly filled result is not used.
    std::string Utf8(const ZQ_WCHAR *text)
    {
        std::string out;
        if (!text_.ToUtf8(text, &out))
            out.clear();
        return out;
    }

    void Wide(const char *attribute, const ZQ_WCHAR *value) { writer_.Attribute(attribute, Utf8(value).c_str()); }

    // Keeps the owner implicit for the document's own user. In a document for user "a", a record
    // of "a" gets no owner attribute and one of "b" gets owner="b". A null user gets none either.
    void Owner(const ZQ_WCHAR *user)
    {
        if (user != nullptr && user_ != user)
            Wide("owner", user);
    }

    void Empty(const char *name)
    {
        writer_.Begin(name);
        writer_.End();
    }

    void TextElement(const char *name, const char *text)
    {
        writer_.Begin(name);
        writer_.Text(text);
        writer_.End();
    }

    void WideElement(const char *name, const ZQ_WCHAR *text) { TextElement(name, Utf8(text).c_str()); }

    /* The key attributes of a rule owner (types 1 to 3). */
    void RuleOwner(const ZQ_Rule_Owner *owner)
    {
        // Serves both rule records and the rule elements of a profile. The callers write the owner
        // type themselves, because its attribute has a different name in each place. The type also
        // decides which member of the key is read.
        switch (owner->type) {
        case ZQ_RULE_OWNER_ADDRESS:
            writer_.Attribute("address_type", owner->key.address.addressType);
            writer_.Attribute("address", field(owner->key.address.address, ZQ_ENGINE_ADDRESS_LEN).c_str());
            break;
        case ZQ_RULE_OWNER_CONTACT: {
            ZQ_WCHAR contact[ZQ_ENGINE_USER_LEN];
            // The name may fill its key field without a terminator, so it is copied and the last
            // unit is set to zero before it is used as a text.
            memcpy(contact, owner->key.contact, sizeof contact);
            contact[ZQ_ENGINE_USER_LEN - 1] = 0;
            Wide("contact", contact);
            break;
        }
        case ZQ_RULE_OWNER_ACCOUNT:
            writer_.Attribute("account_type", field(owner->key.account.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN).c_str());
            writer_.Attribute("address", field(owner->key.account.address, ZQ_ENGINE_ADDRESS_LEN).c_str());
            break;
        // An owner of another type gets no key attributes; the type written by the caller is then
        // the one thing recorded about it.
        default:
            break;
        }
    }

    /* The profile's active elements, each found and abandoned in turn. */
    ZQ_RS Elements(ZQ_Res_Handle profile)
    {
        // The first lookup asks for the first element, so the key has no content yet; zeroing it
        // still gives the call defined bytes.
        ZQ_Engine_TableProfileRef key;
        memset(&key, 0, sizeof key);
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            ZQ_Engine_TableProfileRef ref;
            ZQ_Engine_TableProfElemEntry *info = nullptr;
            ZQ_Res_Handle elem{0, 0};
            // Every lookup starts from the key of the element before it. Not found is the regular
            // end of the walk and also the answer for a profile without elements, so it counts as
            // success; another failure goes back to Profile, which drops the record.
            ZQ_RS rs = ZQ_Engine_ProfileElemFind(profile, &key, mode, &ref, &info, &elem);
            if (rs == ZQ_RSNotFound)
                return ZQ_RSNoError;
            if (rs != ZQ_RSNoError)
                return rs;
            // Inactive elements are left out without a mark, but the walk still has to step over
            // them.
            if (info != nullptr && info->active)
                Element(ref);
            // The reference is a copy made for this loop, so it remains usable as the next key
            // after the element is released. The release is an abandon, as the export changes
            // nothing.
            key = ref;
            ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_ABANDON);
        }
    }

    // The type selects which member of the reference is read, so just one of the two branches
    // writes an address. A reference of another type is recorded by its type alone.
    void Element(const ZQ_Engine_TableProfileRef &ref)
    {
        writer_.Begin("element");
        writer_.Attribute("type", ref.type);
        if (ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT) {
            writer_.Attribute("account_type", field(ref.elem.account.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN).c_str());
            writer_.Attribute("address", field(ref.elem.account.address, ZQ_ENGINE_ADDRESS_LEN).c_str());
        } else if (ref.type == ZQ_ENGINE_PROFILE_REF_RULE) {
            writer_.Attribute("owner_type", ref.elem.rule.owner.type);
            RuleOwner(&ref.elem.rule.owner);
            writer_.Attribute("secs", ref.elem.rule.time.secs);
            writer_.Attribute("millisecs", ref.elem.rule.time.msecs);
        }
        writer_.End();
    }

    /* The items block of a record with an item message. */
    void Items(ZQ_Res_Handle items)
    {
        uint32_t count = 0;
        ZQ_Message_Item *list = nullptr;
        // A record without an item message, a failing lookup and an empty list look the same in
        // the export: no items element is written, and the record itself still succeeds.
        if (ZQ_Engine_MessageItemsGet(items, 0, &count, &list) != ZQ_RSNoError || count == 0)
            return;
        writer_.Begin("items");
        writer_.Children();
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t id = list[i].id;
            writer_.Begin("item");
            // The id is split into its parts, so a reader can rebuild it without knowing how they
            // are packed.
            writer_.Attribute("class", ZQ_MESSAGE_ID_CLASS(id));
            writer_.Attribute("category", ZQ_MESSAGE_ID_CATEGORY(id));
            writer_.Attribute("item", ZQ_MESSAGE_ID_ITEM(id));
            writer_.Attribute("instance", ZQ_MESSAGE_ID_INSTANCE(id));
            writer_.Attribute("flags", ZQ_MESSAGE_ID_FLAGS(id));
            std::string value;
            // Bit 0x2 of the id tells how the value's bytes are read: set, as UTF-16 units,
            // otherwise as 8-bit text. A null value takes neither branch and leaves an item with
            // empty text.
            if (list[i].value != nullptr && (id & 0x2)) {
                // The length is in bytes, so 10 bytes are 5 units and an odd last byte is dropped.
                // The copy also supplies the terminator that Utf8 needs, as the value may lack
                // one.
                std::u16string wide(static_cast<const ZQ_WCHAR *>(list[i].value), list[i].len / 2);
                value = Utf8(wide.c_str());
            } else if (list[i].value != nullptr) {
                value = field(static_cast<const char *>(list[i].value), list[i].len);
            }
            writer_.Text(value.c_str());
            writer_.End();
        }
        writer_.End();
    }

    zq_xml::Writer writer_;
    ZqExchangeText text_;
    std::u16string user_;
    uint8_t admin_;
    ZQ_Engine_ExportWriteFunc write_;
    void *tag_;
    // Set by the first failing write and not reset; Flush tests it before it writes.
    ZQ_RS failure_ = ZQ_RSNoError;
    uint32_t users_ = 0, contacts_ = 0, accounts_ = 0, rules_ = 0, profiles_ = 0;
};

/* The state of one document (resource type 64). */
struct ZQ_Engine_ExportXML {
    ZQ_Res_Handle handle;
    // Owned by this state through a plain pointer. Destroying the resource does not run a
    // destructor for it, so the document is deleted separately beforehand.
    Document *document;
};

bool started = false;
ZQ_Res_Handle registration{0, 0};

// Returns null when the handle is not an open document, with the reason in rs. The buffer starts
// as null, so a failed lookup is recognised by it.
Document *findDocument(ZQ_Res_Handle handle, ZQ_RS *rs)
{
    void *buffer = nullptr;
    *rs = ZQ_Res_Find(ZQ_RES_TYPE_EXPORT_XML, handle, &buffer);
    return buffer != nullptr ? static_cast<ZQ_Engine_ExportXML *>(buffer)->document : nullptr;
}

// Builds the document first and publishes its handle last, so a caller that gets an error has
// nothing to finish or free.
ZQ_RS xmlStart(void *, ZQ_Res_Handle, const ZQ_WCHAR *userName, uint8_t admin, ZQ_Res_Handle *formatHandle,
               const char *, ZQ_Engine_ExportWriteFunc write, void *writeTag)
{
    std::unique_ptr<Document> doc(new (std::nothrow) Document(userName, admin, write, writeTag));
    if (!doc)
        return failed("Start", ZQ_RSOutOfMemory);
    if (!doc->Open())
        return failed("Start", ZQ_RSInvalidCharset);
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_EXPORT_XML, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("Start", rs);
    // The head is written before the state takes over the document. When it fails, destroying the
    // resource is enough here and the unique pointer frees the document.
    rs = doc->Head();
    if (rs != ZQ_RSNoError) {
        ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT_XML, &h);
        return failed("Start", rs);
    }
    auto *state = static_cast<ZQ_Engine_ExportXML *>(buffer);
    state->handle = h;
    // From here on the resource state owns the document, and xmlFinish or the library stop has to
    // delete it.
    state->document = doc.release();
    *formatHandle = h;
    return ZQ_RSNoError;
}

// Body of a record function: it expects a parameter named formatHandle, declares rs and doc itself
// and ends in a return, so it can stand just once in a function and nothing may follow it. The
// call text is pasted behind "doc->". With an unknown handle the lookup's status is returned.
#define ZQ_EXPORT_XML_RECORD(op, call)                                                                           \
    ZQ_RS rs;                                                                                                    \
    Document *doc = findDocument(formatHandle, &rs);                                                             \
    if (doc != nullptr)                                                                                          \
        rs = doc->call;                                                                                          \
    return rs == ZQ_RSNoError ? rs : failed(op, rs)

ZQ_RS xmlUser(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *name, const ZQ_Engine_TableUserEntry *entry,
              ZQ_Res_Handle items)
{
    ZQ_EXPORT_XML_RECORD("User", User(name, entry, items));
}

ZQ_RS xmlContact(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *user, const ZQ_WCHAR *name,
                 const ZQ_Engine_TableContactEntry *entry, ZQ_Res_Handle items)
{
    ZQ_EXPORT_XML_RECORD("Contact", Contact(user, name, entry, items));
}

ZQ_RS xmlAccount(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *user, const char *type, const char *address,
                 const ZQ_Engine_TableAccountEntry *entry, ZQ_Res_Handle items)
{
    ZQ_EXPORT_XML_RECORD("Account", Account(user, type, address, entry, items));
}

ZQ_RS xmlRule(ZQ_Res_Handle formatHandle, const ZQ_WCHAR *user, const ZQ_Rule_Owner *owner, const ZQ_Time *time,
              const ZQ_Rule *rule)
{
    ZQ_EXPORT_XML_RECORD("Rule", Rule(user, owner, time, rule));
}

// The profile handle is passed on besides the entry, because the document reads the profile's
// elements through it.
ZQ_RS xmlProfile(ZQ_Res_Handle formatHandle, ZQ_Res_Handle profile, const ZQ_WCHAR *user, const ZQ_WCHAR *name,
                 const ZQ_Engine_TableProfileEntry *entry)
{
    ZQ_EXPORT_XML_RECORD("Profile", Profile(profile, user, name, entry));
}

// The handle is spent after this call whatever the status: the document is freed even when its
// last bytes could not be written, so a failed finish cannot be repeated.
ZQ_RS xmlFinish(ZQ_Res_Handle formatHandle, uint32_t *users, uint32_t *contacts, uint32_t *accounts, uint32_t *rules,
                uint32_t *profiles)
{
    ZQ_RS rs;
    Document *doc = findDocument(formatHandle, &rs);
    if (doc == nullptr)
        return failed("Finish", rs);
    rs = doc->Finish(users, contacts, accounts, rules, profiles);
    delete doc;
    ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT_XML, &formatHandle);
    return rs == ZQ_RSNoError ? rs : failed("Finish", rs);
}

} // namespace

// Repeated starts do nothing. The resource type comes before the handler, because an export may
// start as soon as the handler is known, and xmlStart needs the type.
ZQ_RS _ZQ_Engine_ExportXMLLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_EXPORT_XML, "Export XML", sizeof(ZQ_Engine_ExportXML), TRUE);
    if (rs != ZQ_RSNoError)
        return failed("ExportXMLLibStart", rs);
    rs = ZQ_Engine_ExportHandlerAdd(ZQ_ENGINE_EXPORT_XML_FORMAT, "text/xml", xmlStart, xmlUser, xmlContact,
                                    xmlAccount, xmlRule, xmlProfile, xmlFinish, nullptr, &registration);
    // The type is taken back, so a later start attempt begins from the same state as this one.
    if (rs != ZQ_RSNoError) {
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_EXPORT_XML);
        return failed("ExportXMLLibStart", rs);
    }
    started = true;
    return ZQ_RSNoError;
}

/* Documents still open are dropped with their state. */
ZQ_RS _ZQ_Engine_ExportXMLLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    // Removed first, so that no new document is started while the open ones are being dropped.
    ZQ_Engine_ExportHandlerRemove(registration);
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_EXPORT_XML,
        [](ZQ_Res_Handle h, void *buffer, void *) -> ZQ_RS {
            // The document goes before its resource, since the pointer to it lies in the
            // resource's buffer.
            delete static_cast<ZQ_Engine_ExportXML *>(buffer)->document;
            return ZQ_Res_Destroy(ZQ_RES_TYPE_EXPORT_XML, &h);
        },
        nullptr);
    // The flag below is cleared just when the type is really gone; after a failure the library
    // still counts as started.
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_EXPORT_XML);
    if (rs != ZQ_RSNoError)
        return failed("ExportXMLLibStop", rs);
    started = false;
    return ZQ_RSNoError;
}
