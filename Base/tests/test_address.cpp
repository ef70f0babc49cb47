/*
 * Checks the normalising of addresses against a table of inputs, output sizes and expected
 * results. One test runs the whole table and compares status, text and resulting type. The other
 * feeds the expected text of the successful rows back in and wants the same text and type again. A
 * new rule is therefore covered by adding a row, and a success row is used by both tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "zq_address.h"
#include "zq_status.h"

namespace {

struct AddressCase {
    // The type handed to the call; the type that comes back may differ, see outType.
    int32_t type;
    const char *in;
    // The size told to the call, with the terminator counted: "Any Text" has 8 characters, so 9 is
    // enough and 8 overflows. It must not be above 64, the size of the buffer in the test.
    uint32_t outSize;
    ZQ_RS rs;
    const char *out;   /* on success, else unused */
    // The kind of address the text turned out to be. MSN input gives an e-mail address, CELL, FAX
    // and VIDEO give a telephone number, and H323 gives an IP address.
    int32_t outType;   /* on success, else unused */
};

const AddressCase kCases[] = {
    /* copy unchanged */
    {ZQ_ADDRESS_NONE, "Any Text", 9, ZQ_RSNoError, "Any Text", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_NONE, "Any Text", 8, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_IRC, "#Chan", 6, ZQ_RSNoError, "#Chan", ZQ_ADDRESS_IRC},
    /* e-mail */
    {ZQ_ADDRESS_EMAIL, "John.Doe@Example.COM", 21, ZQ_RSNoError, "john.doe@example.com", ZQ_ADDRESS_EMAIL},
    {ZQ_ADDRESS_EMAIL, "John.Doe@Example.COM", 20, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_EMAIL, "john.doe@localhost", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_EMAIL, "john.doe", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_MSN, "Jo@Hotmail.Com", 64, ZQ_RSNoError, "jo@hotmail.com", ZQ_ADDRESS_EMAIL},
    /* telephone */
    {ZQ_ADDRESS_PHONE, "+31 (30) 123-45.67", 13, ZQ_RSNoError, "+31301234567", ZQ_ADDRESS_PHONE},
    {ZQ_ADDRESS_PHONE, "+31 (30) 123-45.67", 12, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_PHONE, "+0031 30 1234567", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_PHONE, "030-1234567", 64, ZQ_RSNoError, "0301234567", ZQ_ADDRESS_PHONE},
    {ZQ_ADDRESS_PHONE, "12a", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_PHONE, "[030]/12\\34+5", 64, ZQ_RSNoError, "03012345", ZQ_ADDRESS_PHONE},
    {ZQ_ADDRESS_CELL, "06 1234", 64, ZQ_RSNoError, "061234", ZQ_ADDRESS_PHONE},
    {ZQ_ADDRESS_FAX, "06 1234", 64, ZQ_RSNoError, "061234", ZQ_ADDRESS_PHONE},
    {ZQ_ADDRESS_VIDEO, "06 1234", 64, ZQ_RSNoError, "061234", ZQ_ADDRESS_PHONE},
    /* IPv4 */
    {ZQ_ADDRESS_H323, "192.168.001.010", 16, ZQ_RSNoError, "192.168.1.10", ZQ_ADDRESS_IP},
    {ZQ_ADDRESS_H323, "192.168.001.010", 15, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_H323, "1.2.3", 15, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE}, /* room comes first */
    {ZQ_ADDRESS_H323, "1.2.3", 16, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_H323, "1.2.3.255", 16, ZQ_RSNoError, "1.2.3.255", ZQ_ADDRESS_IP},
    {ZQ_ADDRESS_H323, "10.0.255.1", 16, ZQ_RSNoError, "10.0.255.1", ZQ_ADDRESS_IP},
    {ZQ_ADDRESS_H323, "255.255.255.255", 16, ZQ_RSNoError, "255.255.255.255", ZQ_ADDRESS_IP},
    {ZQ_ADDRESS_H323, "1.2.3.256", 16, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_H323, "1.2.3.0001", 16, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_H323, "1..3.4", 16, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_H323, "1.2.3.", 16, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_H323, "1.2.3.4.5", 16, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_H323, "1.2.3.4 ", 16, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    /* Yahoo */
    {ZQ_ADDRESS_YAHOO, "Abc_1", 6, ZQ_RSNoError, "abc_1", ZQ_ADDRESS_YAHOO},
    {ZQ_ADDRESS_YAHOO, "Abc_1", 5, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_YAHOO, "abc_", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_YAHOO, "1abc", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_YAHOO, "ab.c", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_YAHOO, "", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_YAHOO, "abcdefghijabcdefghijabcdefghijab", 64, ZQ_RSNoError, "abcdefghijabcdefghijabcdefghijab", ZQ_ADDRESS_YAHOO},
    {ZQ_ADDRESS_YAHOO, "abcdefghijabcdefghijabcdefghijabc", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    /* AIM */
    {ZQ_ADDRESS_AIM, "Abc12", 6, ZQ_RSNoError, "abc12", ZQ_ADDRESS_AIM},
    {ZQ_ADDRESS_AIM, "Abc12", 5, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_AIM, "ab", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_AIM, "abc_1", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_AIM, "1abc", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_AIM, "abcdefghijabcdefg", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    /* ICQ */
    {ZQ_ADDRESS_ICQ, "1234567890", 11, ZQ_RSNoError, "1234567890", ZQ_ADDRESS_ICQ},
    {ZQ_ADDRESS_ICQ, "1234567890", 10, ZQ_RSBufferOverflow, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_ICQ, "12345678901", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_ICQ, "12a", 64, ZQ_RSInvalidAddress, "", ZQ_ADDRESS_NONE},
    {ZQ_ADDRESS_ICQ, "", 64, ZQ_RSNoError, "", ZQ_ADDRESS_ICQ},
    /* types without a normaliser */
    {ZQ_ADDRESS_IP, "1.2.3.4", 64, ZQ_RSInvalidParameter, "", ZQ_ADDRESS_NONE},
    {-1, "x", 64, ZQ_RSInvalidParameter, "", ZQ_ADDRESS_NONE},
    {13, "x", 64, ZQ_RSInvalidParameter, "", ZQ_ADDRESS_NONE},
};

// Runs the rows in order; a failed EXPECT lets the loop go on, so one run can report several bad
// rows.
TEST(Address, NormalizeTable)
{
    for (const auto &c : kCases) {
        // Names the row in a failure message, as the line number is the same for all rows.
        SCOPED_TRACE(std::to_string(c.type) + " " + c.in + " size " + std::to_string(c.outSize));
        char out[64];
        // A value that no row expects as a type, so it shows whether the call has written to
        // outType.
        int32_t outType = -77;
        // Guards the buffer below: a row with a larger size would let the call write past its end.
        ASSERT_LE(c.outSize, sizeof out);
        ZQ_RS rs = ZQ_Address_Normalize(c.type, c.in, &outType, c.outSize, out);
        // Prints the status as text on a mismatch, since the bare number says little.
        EXPECT_EQ(rs, c.rs) << ZQ_RS_ToString(rs);
        if (c.rs == 0) {
            EXPECT_STREQ(out, c.out);
            EXPECT_EQ(outType, c.outType);
        } else {
            EXPECT_EQ(outType, -77); /* left unchanged on failure */
        }
    }
}

// Guards against rules that change their own output, for example by stripping something more on a
// second pass.
TEST(Address, NormalisedTextIsStable)
{
    /* normalising a canonical text again gives the same text */
    for (const auto &c : kCases) {
        // Rows that expect a failure have no canonical text to feed back.
        if (c.rs != 0)
            continue;
        char out[64];
        int32_t outType = 0;
        ASSERT_EQ(ZQ_Address_Normalize(c.type, c.out, &outType, sizeof out, out), 0) << c.out;
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(outType, c.outType);
    }
}

} // namespace
