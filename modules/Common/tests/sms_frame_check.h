/* The check of one UCP frame the simulated SMS centre received from a
 * dial-up SMS provider (zq_smsc_sim.h). */
#ifndef SMS_FRAME_CHECK_H
#define SMS_FRAME_CHECK_H

#include <gtest/gtest.h>

#include <string>

#include "zq_smsc_sim.h"

/* f is a whole operation 51 frame (TRN, LEN, O, 51, 33 fields, the
 * checksum) of a text message (type 3) to adc from oadc with the text. */
inline void expectSubmitFrame(const SmscFrame &f, const std::string &adc, const std::string &oadc,
                              const std::string &text)
{
    EXPECT_TRUE(f.checksumOk) << f.raw;
    EXPECT_TRUE(f.lengthOk) << f.raw;
    ASSERT_EQ(f.fields.size(), 38u) << f.raw;
    EXPECT_EQ(f.fields[2], "O");
    EXPECT_EQ(f.fields[3], "51");
    EXPECT_EQ(f.adc, adc);
    EXPECT_EQ(f.oadc, oadc);
    EXPECT_EQ(f.mt, "3");
    EXPECT_EQ(f.text, text);
}

#endif
