/* Shared pieces of the serial, line reader and modem manager tests:
 * recorded completions and a fixture that can configure modem lines. */
#ifndef MODEM_TEST_H
#define MODEM_TEST_H

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine_test.h"
#include "zq_com.h"
#include "zq_modem.h"
#include "zq_modem_sim.h"
#include "zq_timer.h"

/* One recorded completion of any of the engine's shapes. */
struct Done {
    int calls = 0;
    ZQ_RS rs = ZQ_RSNoError;
    uint32_t bytes = 0;
    std::vector<std::string> data; /* listener lines, or lines read */

    static void op(void *tag, ZQ_RS rs)
    {
        auto *d = static_cast<Done *>(tag);
        d->calls++;
        d->rs = rs;
    }
    static void io(void *tag, ZQ_RS rs, uint32_t bytes)
    {
        auto *d = static_cast<Done *>(tag);
        d->calls++;
        d->rs = rs;
        d->bytes = bytes;
    }
    static void listen(void *tag, ZQ_RS rs, uint32_t size, const uint8_t *bytes)
    {
        auto *d = static_cast<Done *>(tag);
        d->calls++;
        d->rs = rs;
        if (bytes != nullptr)
            d->data.emplace_back(reinterpret_cast<const char *>(bytes), size);
    }
};

/* The commands that set a modem up, in order: the first (behind an ESC that
 * ends a text input the modem may be in), a probe (its own answer brings
 * the line back in step, whether or not the ESC was answered), the
 * defaults and the identification. */
inline const std::vector<std::string> &modemSetUp()
{
    static const std::vector<std::string> commands{"ATQ0V1E1", "ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S3?", "AT&FE0V1&D2",
                                                   "AT+GMI;+GMM;+GCAP"};
    return commands;
}

/* How many serial devices, and how many modems, the engine knows now. */
inline uint32_t comCount()
{
    uint32_t count = 9;
    ZQ_Engine_ComDevices(0, &count, nullptr);
    return count;
}
inline uint32_t modemCount()
{
    uint32_t count = 9;
    ZQ_Engine_ModemDevices(0, &count, nullptr);
    return count;
}

/* The engine with the given modem lines configured ("name=path;..."). */
class ModemLinesTest : public EngineTest {
protected:
    std::string lines;
    std::string retryDelaySecs; /* "/engine/modems/retry_delay_secs" when set */
    void SetUp() override
    {
        if (!lines.empty())
            std::ofstream("qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                     << zqTestHttpXml() << "<modems><lines type='string' value='" << lines << "'/>"
                                     << (retryDelaySecs.empty()
                                             ? std::string()
                                             : "<retry_delay_secs type='int' value='" + retryDelaySecs + "'/>")
                                     << "</modems></engine></configuration>\n";
        EngineTest::SetUp();
    }
    /* Runs until the predicate holds (real descriptors: the loop is woken
     * by them; each round ends when nothing more is queued). */
    void runUntil(const std::function<bool()> &done)
    {
        for (int i = 0; i < 1000 && !done(); i++) {
            ZQ_Res_Handle end;
            ZQ_Engine_ClockVirtual(FALSE);
            ASSERT_EQ(ZQ_Engine_TimerCreate(0, 10000, finishTimer, nullptr, &end), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        }
        ASSERT_TRUE(done());
    }
    /* Runs the dispatcher for secs seconds of the virtual clock. */
    ZQ_RS runFor(int32_t secs)
    {
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle end;
        EXPECT_EQ(ZQ_Engine_TimerCreate(secs, 0, finishTimer, nullptr, &end), ZQ_RSNoError);
        return ZQ_Engine_Process();
    }
};

#endif
