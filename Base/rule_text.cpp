/* Trace texts of rules and rule owners (see zq_rule.h). */
#include "zq_rule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char kInvalidOwner[] = "<invalid rule-owner>";

/* Appends to a fixed buffer; the text is cut when the buffer is full. */
struct Appender {
    char *buffer;
    size_t size;
    // Characters written so far without the terminator; it never goes above size - 1.
    size_t used = 0;

    // Needs a size of at least 1, as the terminator is written at once.
    Appender(char *b, size_t s) : buffer(b), size(s) { buffer[0] = '\0'; }

    __attribute__((format(printf, 2, 3))) void Add(const char *format, ...)
    {
        if (used + 1 >= size)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(buffer + used, size - used, format, args);
        va_end(args);
        // vsnprintf returns the length the whole text would have had. With size 256, used 250 and
        // n 10 the text was cut, so used becomes 255 and later calls return at the top; a negative
        // n leaves used as it was.
        if (n > 0)
            used = used + (size_t)n < size ? used + (size_t)n : size - 1;
    }
};

/* Length of a text in a fixed array that may lack its terminator. */
int Bounded(const char *text, size_t size)
{
    // Gives the precision for %.*s, which keeps printf from reading past the end of the array.
    return (int)strnlen(text, size);
}

} // namespace

extern "C" const char *ZQ_Rule_OwnerToString(const ZQ_Rule_Owner *owner)
{
    // One buffer for all calls: a returned text holds until the next call, so two owners cannot be
    // shown in one print statement.
    static char buffer[256];
    if (!owner)
        return kInvalidOwner;
    Appender out(buffer, sizeof buffer);
    switch (owner->type) {
    case ZQ_RULE_OWNER_ADDRESS: {
        const char *address = owner->key.address.address;
        out.Add("[address %.*s]", Bounded(address, sizeof owner->key.address.address), address);
        break;
    }
    case ZQ_RULE_OWNER_CONTACT: {
        char name[sizeof owner->key.contact / sizeof owner->key.contact[0] + 1];
        size_t i = 0;
        // Keeps the low byte of each unit, so 0x0141 shows as 0x41, an 'A'. The loop ends at a
        // zero unit or at the end of the array, and name has one place more for the terminator.
        for (; i < sizeof name - 1 && owner->key.contact[i]; ++i)
            name[i] = (char)(owner->key.contact[i] & 0xFF);
        name[i] = '\0';
        out.Add("[contact %s]", name);
        break;
    }
    case ZQ_RULE_OWNER_ACCOUNT: {
        const char *type = owner->key.account.accountType;
        const char *address = owner->key.account.address;
        out.Add("[account %.*s/%.*s]", Bounded(type, sizeof owner->key.account.accountType), type,
                Bounded(address, sizeof owner->key.account.address), address);
        break;
    }
    case ZQ_RULE_OWNER_USER:
        out.Add("[user]");
        break;
    default:
        return kInvalidOwner;
    }
    return buffer;
}

extern "C" const char *ZQ_Rule_ToString(const ZQ_Rule *rule)
{
    static char buffer[512];
    if (!rule)
        return "<invalid action>";
    const char *action;
    switch (rule->action) {
    case ZQ_RULE_ACTION_NOTIFY:
        action = "Notify ";
        break;
    case ZQ_RULE_ACTION_FORWARD:
        action = "Forward to ";
        break;
    case ZQ_RULE_ACTION_FORWARD_DELETE:
        action = "Forward (and delete) to ";
        break;
    default:
        return "<invalid action>";
    }
    if (rule->timing < ZQ_RULE_TIMING_IMMEDIATE || rule->timing > ZQ_RULE_TIMING_AT)
        return "<invalid rule-timing>";

    Appender out(buffer, sizeof buffer);
    out.Add("%s[%.*s/%.*s] ", action, Bounded(rule->accountType, sizeof rule->accountType),
            rule->accountType, Bounded(rule->address, sizeof rule->address), rule->address);
    /* The time values are minutes: a delay, or minutes after midnight. */
    switch (rule->timing) {
    case ZQ_RULE_TIMING_IMMEDIATE:
        out.Add("immediately");
        break;
    case ZQ_RULE_TIMING_DELAY:
        // Widened before the multiplication, so a large delay cannot wrap at 32 bits; 5 minutes
        // show as 300.
        out.Add("with at most %llu secs delay", (unsigned long long)rule->times[0] * 60);
        break;
    default: {
        out.Add("at ");
        // The count comes with the rule and may exceed the array, so it is cut to
        // ZQ_RULE_TIMES_MAX.
        uint32_t count = rule->timesCount < ZQ_RULE_TIMES_MAX ? rule->timesCount : ZQ_RULE_TIMES_MAX;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t minutes = rule->times[i];
            // Minutes 510 and 1025 give "08:30:00 ,17:05:00"; the seconds are always zero.
            out.Add("%s%.2u:%.2u:%.2u", i ? " ," : "", minutes / 60, minutes % 60, 0u);
        }
        break;
    }
    }
    return buffer;
}
