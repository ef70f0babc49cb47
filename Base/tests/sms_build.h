/* Messages for the tests of the SMS formats, made through the public calls:
 * UCS-2 text, or data bytes of a message class, to an address. */
#ifndef SMS_BUILD_H
#define SMS_BUILD_H

#include <gtest/gtest.h>

#include <initializer_list>

#include "zq_sms.h"

inline ZQ_SMS_Message smsUcs2(const char *address, std::initializer_list<ZQ_WCHAR> text)
{
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, 0, 0, 0, ZQ_SMS_ENCODING_UCS2);
    EXPECT_EQ(ZQ_SMS_AddressSet(&sms, address), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMS_WTextAdd(&sms, static_cast<uint32_t>(text.size()), text.begin(), nullptr), ZQ_RSNoError);
    return sms;
}

inline ZQ_SMS_Message smsData(const char *address, int32_t cls, std::initializer_list<unsigned char> bytes)
{
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, 0, 0, cls, ZQ_SMS_ENCODING_DATA);
    EXPECT_EQ(ZQ_SMS_AddressSet(&sms, address), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMS_DataAdd(&sms, static_cast<uint32_t>(bytes.size()), bytes.begin(), nullptr), ZQ_RSNoError);
    return sms;
}

#endif
