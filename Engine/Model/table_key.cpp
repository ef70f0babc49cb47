/* Record layouts of the stored tables and the order-preserving key form that
 * the back-ends store and compare: an unsigned byte comparison of two
 * encoded keys of one table gives the order of the keys. */
#include <stddef.h>
#include <string.h>

#include "zq_status.h"
#include "zq_table.h"

namespace {

/* Field kinds of a key. */
enum Kind : uint8_t {
    // Value 0, so a zero-filled Field also ends a list and the unused slots of Layout::fields need
    // no filling.
    End,
    Wide,       /* UTF-16 text: each unit big-endian */
    Text,       /* 8-bit text: the bytes at full width */
    Signed,     /* s32: big-endian, sign bit flipped */
    Time,       /* ZQ_Time: secs, msecs as Signed */
    TimeDown,   /* ZQ_Time, descending: the Time form inverted */
    RuleOwner,  /* ZQ_Rule_Owner: type, then the variant's fields */
    ProfileRef, /* ZQ_Engine_TableProfileRef: type, then the variant's fields */
};

// The offset serves both the record and its encoded form: a field is converted in place and never
// moves, so an encoded key is exactly as long as its record.
struct Field {
    Kind kind;
    uint32_t offset;
    uint32_t size; /* bytes in the record */
};

// One table's sizes and key fields. A keySize of 0 marks a table number that has no layout.
struct Layout {
    uint32_t keySize;
    uint32_t entrySize;
    uint32_t varMax;
    // Room for five fields and the closing End, which codeFields needs in order to stop.
    Field fields[6];
};

// The member access stands inside sizeof and is never evaluated, so the null pointer is not
// followed.
#define F(rec, member, kind) Field{kind, offsetof(rec, member), sizeof(((rec *)nullptr)->member)}
#define END Field{End, 0, 0}

const Layout *layoutOf(uint32_t tableId)
{
    // The position is the table number, so the empty entries at 0, 2 and 7 hold their places;
    // removing one would shift every later table. Keys compare in the order of the fields in the
    // record, not in the order they are listed here.
    static const Layout layouts[ZQ_ENGINE_TABLE_LIMIT] = {
        {},
        {sizeof(ZQ_Engine_TableUserKey), sizeof(ZQ_Engine_TableUserEntry), ZQ_ENGINE_VAR_MAX_USER,
         {F(ZQ_Engine_TableUserKey, user, Wide), END}},
        {},
        {sizeof(ZQ_Field_AccountKey), sizeof(ZQ_Engine_TableAccountEntry), ZQ_ENGINE_VAR_MAX_ACCOUNT,
         {F(ZQ_Field_AccountKey, user, Wide), F(ZQ_Field_AccountKey, accountType, Text),
          F(ZQ_Field_AccountKey, address, Text), END}},
        {sizeof(ZQ_Engine_TableContactKey), sizeof(ZQ_Engine_TableContactEntry), ZQ_ENGINE_VAR_MAX_CONTACT,
         {F(ZQ_Engine_TableContactKey, user, Wide), F(ZQ_Engine_TableContactKey, contact, Wide), END}},
        {sizeof(ZQ_Engine_TableAddressKey), sizeof(ZQ_Engine_TableAddressEntry), 0,
         {F(ZQ_Engine_TableAddressKey, user, Wide), F(ZQ_Engine_TableAddressKey, addressType, Signed),
          F(ZQ_Engine_TableAddressKey, address, Text), END}},
        {sizeof(ZQ_Engine_TableJournalKey), sizeof(ZQ_Engine_TableJournalEntry), ZQ_ENGINE_VAR_MAX_JOURNAL,
         {F(ZQ_Engine_TableJournalKey, user, Wide), F(ZQ_Engine_TableJournalKey, time, TimeDown), END}},
        {},
        {sizeof(ZQ_Engine_TableQueueKey), sizeof(ZQ_Engine_TableQueueEntry), 0,
         {F(ZQ_Engine_TableQueueKey, user, Wide), F(ZQ_Engine_TableQueueKey, accountType, Text),
          F(ZQ_Engine_TableQueueKey, address, Text), F(ZQ_Engine_TableQueueKey, due, Time), END}},
        {sizeof(ZQ_Engine_TableFileKey), sizeof(ZQ_Engine_TableFileEntry), 0,
         {F(ZQ_Engine_TableFileKey, user, Wide), F(ZQ_Engine_TableFileKey, file, Text), END}},
        {sizeof(ZQ_Engine_TableFilePartKey), sizeof(ZQ_Engine_TableFilePartEntry), 0,
         {F(ZQ_Engine_TableFilePartKey, user, Wide), F(ZQ_Engine_TableFilePartKey, file, Text),
          F(ZQ_Engine_TableFilePartKey, label, Text), END}},
        {sizeof(ZQ_Engine_TableReferenceKey), sizeof(ZQ_Engine_TableReferenceEntry), 0,
         {F(ZQ_Engine_TableReferenceKey, user, Wide), F(ZQ_Engine_TableReferenceKey, accountType, Text),
          F(ZQ_Engine_TableReferenceKey, address, Text), F(ZQ_Engine_TableReferenceKey, messageId, Text), END}},
        {sizeof(ZQ_Engine_TableRuleKey), sizeof(ZQ_Rule), 0,
         {F(ZQ_Engine_TableRuleKey, user, Wide), F(ZQ_Engine_TableRuleKey, owner, RuleOwner),
          F(ZQ_Engine_TableRuleKey, time, Time), END}},
        {sizeof(ZQ_Engine_TableProfileKey), sizeof(ZQ_Engine_TableProfileEntry), 0,
         {F(ZQ_Engine_TableProfileKey, user, Wide), F(ZQ_Engine_TableProfileKey, profile, Wide), END}},
        {sizeof(ZQ_Engine_TableProfElemKey), sizeof(ZQ_Engine_TableProfElemEntry), 0,
         {F(ZQ_Engine_TableProfElemKey, user, Wide), F(ZQ_Engine_TableProfElemKey, profile, Wide),
          F(ZQ_Engine_TableProfElemKey, ref, ProfileRef), END}},
        {sizeof(ZQ_Engine_TableDeviceKey), sizeof(ZQ_Engine_TableDeviceEntry), ZQ_ENGINE_VAR_MAX_DEVICE,
         {F(ZQ_Engine_TableDeviceKey, user, Wide), F(ZQ_Engine_TableDeviceKey, device, Text), END}},
    };
    // The range test must come first, since it guards the array access after it.
    if (tableId >= ZQ_ENGINE_TABLE_LIMIT || layouts[tableId].keySize == 0)
        return nullptr;
    return &layouts[tableId];
}

/* The union variants, as fields relative to the union's start. */
const Field ownerAddress[] = {F(ZQ_Rule_Owner, key.address.addressType, Signed),
                              F(ZQ_Rule_Owner, key.address.address, Text), END};
const Field ownerContact[] = {F(ZQ_Rule_Owner, key.contact, Wide), END};
const Field ownerAccount[] = {F(ZQ_Rule_Owner, key.account.accountType, Text),
                              F(ZQ_Rule_Owner, key.account.address, Text), END};
const Field refAccount[] = {F(ZQ_Engine_TableProfileRef, elem.account.accountType, Text),
                            F(ZQ_Engine_TableProfileRef, elem.account.address, Text), END};
// This variant holds a RuleOwner itself, so coding it enters codeUnion a second time, one level
// deeper.
const Field refRule[] = {F(ZQ_Engine_TableProfileRef, elem.rule.owner, RuleOwner),
                         F(ZQ_Engine_TableProfileRef, elem.rule.time, Time), END};

#undef F
#undef END

// Reads a native s32 with memcpy, because a field of a packed key may be unaligned. The unsigned
// result lets callers flip and shift bits without signed arithmetic.
uint32_t loadSigned(const uint8_t *p)
{
    int32_t v;
    memcpy(&v, p, sizeof v);
    return static_cast<uint32_t>(v);
}

// Puts the most significant byte first, so that a byte comparison meets it first: 258 becomes 00
// 00 01 02 and sorts after 255, 00 00 00 FF.
void storeBigEndian(uint32_t v, uint8_t *out)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint32_t loadBigEndian(const uint8_t *in)
{
    // The casts come before the shifts because a byte would otherwise be promoted to int, and 0x80
    // or more shifted by 24 would not fit it.
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

void storeSigned(uint32_t v, uint8_t *p)
{
    int32_t s = static_cast<int32_t>(v);
    memcpy(p, &s, sizeof s);
}

/* The union's variant for its type; NULL for a type without one (its bytes
 * are kept as they are, so the user owner's all-zero key stays zero). */
const Field *ownerVariant(int32_t type)
{
    switch (type) {
    case ZQ_RULE_OWNER_ADDRESS:
        return ownerAddress;
    case ZQ_RULE_OWNER_CONTACT:
        return ownerContact;
    case ZQ_RULE_OWNER_ACCOUNT:
        return ownerAccount;
    default:
        return nullptr;
    }
}

const Field *refVariant(int32_t type)
{
    switch (type) {
    case ZQ_ENGINE_PROFILE_REF_ACCOUNT:
        return refAccount;
    case ZQ_ENGINE_PROFILE_REF_RULE:
        return refRule;
    default:
        return nullptr;
    }
}

// Declared ahead because codeFields and codeUnion call each other.
void codeFields(const Field *fields, const uint8_t *in, uint8_t *out, bool encode);

/* A union record (type, then the union): the type as Signed, the variant's
 * fields in place, the rest of the union zero. A type without variant keeps
 * its union bytes as they are. */
void codeUnion(const uint8_t *in, uint8_t *out, uint32_t size, bool encode, const Field *(*variant)(int32_t))
{
    int32_t type;
    // The variant is chosen by the native type, which is read straight from the input when
    // encoding but must first be decoded when decoding.
    if (encode) {
        memcpy(&type, in, sizeof type);
        // Flipping the sign bit puts negatives before positives: -1 becomes 7F FF FF FF and 0
        // becomes 80 00 00 00. The same flip undoes itself on decoding.
        storeBigEndian(static_cast<uint32_t>(type) ^ 0x80000000u, out);
    } else {
        type = static_cast<int32_t>(loadBigEndian(in) ^ 0x80000000u);
        memcpy(out, &type, sizeof type);
    }
    const Field *fields = variant(type);
    if (fields == nullptr) {
        memcpy(out + 4, in + 4, size - 4);
        return;
    }
    // Clears leftovers of the union outside the variant, so two keys with equal variant fields
    // encode alike. It must precede codeFields, which writes into this area, and it would wipe the
    // source if in and out were the same buffer.
    memset(out + 4, 0, size - 4);
    // The variants' offsets count from the start of the whole record, type included, so both
    // pointers are passed unshifted.
    codeFields(fields, in, out, encode);
}

void codeFields(const Field *fields, const uint8_t *in, uint8_t *out, bool encode)
{
    for (const Field *f = fields; f->kind != End; f++) {
        const uint8_t *src = in + f->offset;
        uint8_t *dst = out + f->offset;
        switch (f->kind) {
        case Wide:
            // Steps by whole units, so the field size must be even. Units after a terminator are
            // coded and compared too.
            for (uint32_t i = 0; i < f->size; i += 2) {
                if (encode) {
                    ZQ_WCHAR unit;
                    memcpy(&unit, src + i, 2);
                    dst[i] = static_cast<uint8_t>(unit >> 8);
                    dst[i + 1] = static_cast<uint8_t>(unit);
                } else {
                    ZQ_WCHAR unit = static_cast<ZQ_WCHAR>((src[i] << 8) | src[i + 1]);
                    memcpy(dst + i, &unit, 2);
                }
            }
            break;
        case Text:
            // Bytes already compare in order, so both directions are a plain copy. Whatever
            // follows a terminator counts as part of the key.
            memcpy(dst, src, f->size);
            break;
        case Signed:
        case Time:
        case TimeDown:
            // One pass for a Signed field, two for a time: secs, then msecs, so msecs decide only
            // between equal secs.
            for (uint32_t i = 0; i < f->size; i += 4) {
                // The descending mask is the complement of the ascending one, which reverses the
                // order: 5 becomes 7F FF FF FA and 6 becomes 7F FF FF F9, so the later time sorts
                // first.
                uint32_t flip = f->kind == TimeDown ? 0x7FFFFFFFu : 0x80000000u;
                if (encode)
                    storeBigEndian(loadSigned(src + i) ^ flip, dst + i);
                else
                    storeSigned(loadBigEndian(src + i) ^ flip, dst + i);
            }
            break;
        case RuleOwner:
            codeUnion(src, dst, f->size, encode, ownerVariant);
            break;
        case ProfileRef:
            codeUnion(src, dst, f->size, encode, refVariant);
            break;
        // Not reached, since the loop stops at End; it completes the switch over Kind.
        case End:
            break;
        }
    }
}

// Shared by both directions; in and out must each span the table's keySize bytes and must not
// overlap, as no length is passed to check. The table number is tested before the pointers, so an
// unknown table is reported even when a pointer is null.
ZQ_RS code(uint16_t tableId, const void *in, void *out, bool encode)
{
    const Layout *layout = layoutOf(tableId);
    if (layout == nullptr)
        return ZQ_RSIndexOutOfBounds;
    if (in == nullptr || out == nullptr)
        return ZQ_RSInvalidParameter;
    /* Every key record is packed: its fields cover it without gaps. */
    codeFields(layout->fields, static_cast<const uint8_t *>(in), static_cast<uint8_t *>(out), encode);
    return ZQ_RSNoError;
}

}  // namespace

// Each output may be null, and with all three null the call just tests whether the table number
// has a layout, as memOpen does. On failure the outputs are left untouched.
ZQ_RS ZQ_Engine_TableLayout(uint16_t tableId, uint32_t *keySize, uint32_t *entrySize, uint32_t *varMax)
{
    const Layout *layout = layoutOf(tableId);
    if (layout == nullptr)
        return ZQ_RSIndexOutOfBounds;
    if (keySize)
        *keySize = layout->keySize;
    if (entrySize)
        *entrySize = layout->entrySize;
    if (varMax)
        *varMax = layout->varMax;
    return ZQ_RSNoError;
}

// The caller provides keySize bytes for the result, a size that ZQ_Engine_TableLayout reports.
ZQ_RS ZQ_Engine_TableKeyEncode(uint16_t tableId, const void *key, void *encoded)
{
    return code(tableId, key, encoded, true);
}

// Restores the key that was encoded, except that union bytes outside a known variant come back as
// zero.
ZQ_RS ZQ_Engine_TableKeyDecode(uint16_t tableId, const void *encoded, void *key)
{
    return code(tableId, encoded, key, false);
}
