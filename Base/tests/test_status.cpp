/*
 * Checks the text that ZQ_RS_ToString returns for a status code: a fixed string for a listed code,
 * otherwise a line giving the value in decimal and hexadecimal.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include "zq_status.h"

TEST(Status, FixedTexts)
{
    EXPECT_STREQ(ZQ_RS_ToString(ZQ_RSNoError), "No error");
    EXPECT_STREQ(ZQ_RS_ToString(ZQ_RSOutOfMemory), "Out of memory");
    EXPECT_STREQ(ZQ_RS_ToString(ZQ_RSDeviceNotAvailable), "Device not avialable");
    EXPECT_STREQ(ZQ_RS_ToString(ZQ_RSNoLineFree), "No line free");
}

TEST(Status, UnlistedCodesAreFormatted)
{
    EXPECT_STREQ(ZQ_RS_ToString(420010), "<Invalid return-status 420010 (0x000668aa)>");
    EXPECT_STREQ(ZQ_RS_ToString(420084), "<Invalid return-status 420084 (0x000668f4)>");
    // The hexadecimal part shows the 32-bit pattern of the value, so -1 appears as eight f digits.
    EXPECT_STREQ(ZQ_RS_ToString(-1), "<Invalid return-status -1 (0xffffffff)>");
}

TEST(Status, GapsInTheTableHaveNoText)
{
    const ZQ_RS gaps[] = {420071, 420073, 420074, 420075, 420000, 1};
    for (ZQ_RS rs : gaps) {
        char expected[64];
        // The cast gives %x its unsigned argument; the precision pads to eight digits, so 1
        // becomes 0x00000001.
        snprintf(expected, sizeof expected, "<Invalid return-status %d (0x%.8x)>", rs, static_cast<unsigned>(rs));
        EXPECT_STREQ(ZQ_RS_ToString(rs), expected);
    }
    EXPECT_STREQ(ZQ_RS_ToString(ZQ_RSWrongHandle), "Wrong handle");
    EXPECT_STREQ(ZQ_RS_ToString(ZQ_RSTooMany), "Too many");
    EXPECT_STREQ(ZQ_RS_ToString(ZQ_RSNoSuchType), "No such type exists");
}
