/* The received message that the main road's tests submit: a mail from
 * carol@example.org with the subject "Lunch" and its text in the message's
 * text item, handled by rules that notify through the test account type
 * (the loader's test module). */
#ifndef ZQ_ROAD_MESSAGE_H
#define ZQ_ROAD_MESSAGE_H

#include <stdint.h>

#include <string>

#include "zq_message.h"

namespace road_message {

constexpr char kType[] = "TESTNOTE"; /* the test account type */
constexpr char kSender[] = "carol@example.org";
/* The item that carries the message's text (UTF-16). */
const uint32_t kTextItem = ZQ_MESSAGE_ID(1, 1, 1, 0, 2);
const std::u16string kSubject = u"Lunch";
const std::u16string kText = u"Noon at the corner?";

/* ASCII of UTF-16 text, '?' for any other unit; "" for NULL. */
inline std::string narrow(const ZQ_WCHAR *text)
{
    std::string out;
    for (; text != nullptr && *text != 0; text++)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

/* The text item of a journal entry's items ("" without one). */
inline std::u16string textOf(ZQ_Res_Handle items)
{
    uint32_t count = 0;
    ZQ_Message_Item *list = nullptr;
    if (ZQ_Engine_MessageItemsGet(items, 0, &count, &list) != ZQ_RSNoError)
        return u"";
    for (uint32_t i = 0; i < count; i++)
        if (list[i].id == kTextItem && list[i].value != nullptr)
            return static_cast<const ZQ_WCHAR *>(list[i].value);
    return u"";
}

}  // namespace road_message

#endif
