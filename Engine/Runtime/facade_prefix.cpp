/* The engine's telephone-prefix table. */
#include <string>

#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_prefix.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "facade_internal.h"

namespace {

// Keeps one table of telephone prefixes for the process, used to take phone numbers apart. The
// start reads the telephony settings, creates the table, loads the country code file and sets the
// defaults; the analysis then only forwards to the table, and the stop frees it. The loader
// reports trouble through the error callback here, which raises alerts but does not itself stop
// the start.
ZQ_Prefix_Table *prefixes = nullptr;
bool moduleInitialized = false;

}  // namespace

void ZQ_Engine_PrefixError(const char *file, int line, int col, const char *msg)
{
    /* Line 0: the file as a whole could not be read (missing, empty), which
     * is no syntax error. */
    if (line == 0) {
        // This alert carries only file and message, as there is no position to give; the one below
        // takes line and column as well, so the two numbers are not interchangeable.
        ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc("Areacodes", 107, ZQ_Engine_AlertParamString(file),
                                                  ZQ_Engine_AlertParamString(msg)));
        return;
    }
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("Areacodes", 106, ZQ_Engine_AlertParamString(file),
                                              ZQ_Engine_AlertParamSLong(line), ZQ_Engine_AlertParamSLong(col),
                                              ZQ_Engine_AlertParamString(msg)));
}

ZQ_RS _ZQ_Engine_PrefixLibStart(void)
{
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Prefix", "PrefixLibStart");
    ZQ_Engine_ConfigNone("/engine/telephony");
    // The settings are copied into strings of their own, so they stay unchanged until they are
    // used further down.
    std::string file = ZQ_Engine_ConfigString("/engine/telephony/country_code_file", "qvl.tel");
    std::string country = ZQ_Engine_ConfigString("/engine/telephony/country_code", "31");
    std::string area = ZQ_Engine_ConfigString("/engine/telephony/area_code", "30");
    std::string intl = ZQ_Engine_ConfigString("/engine/telephony/international_prefix", "00");
    std::string national = ZQ_Engine_ConfigString("/engine/telephony/national_prefix", "0");
    ZQ_Engine_ConfigString("/engine/telephony/local_prefix", "");
    ZQ_RS rs = ZQ_Prefix_Create(&prefixes);
    if (rs == ZQ_RSNoError) {
        /* A missing or faulty file is reported through the alerts and the
         * numbers are analysed with what was loaded. */
        ZQ_RS lrs = ZQ_Prefix_Load(prefixes, file.c_str(), ZQ_Engine_PrefixError);
        if (lrs != ZQ_RSNoError)
            ZQ_TRACE_WARN("Engine:Prefix", "PrefixLibStart: '%s' not loaded (%s)", file.c_str(), ZQ_RS_ToString(lrs));
        // Runs even when the load failed. With nothing configured it passes country "31", area
        // "30" and the prefixes "00" and "0". Only this call or the create can make the start
        // fail.
        rs = ZQ_Prefix_SetDefaults(prefixes, 0, country.c_str(), area.c_str(), intl.c_str(), national.c_str());
    }
    if (rs != ZQ_RSNoError) {
        // The pointer is cleared along with the table, since the analysis checks the pointer and
        // not the flag.
        ZQ_Prefix_Destroy(prefixes);
        prefixes = nullptr;
        ZQ_TRACE_FAIL("Engine:Prefix", "PrefixLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    moduleInitialized = true;
    ZQ_TRACE_INFO("Engine:Prefix", "PrefixLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_PrefixLibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    // Nothing is written back, so a stop of a running table has no way to fail.
    ZQ_Prefix_Destroy(prefixes);
    prefixes = nullptr;
    moduleInitialized = false;
    ZQ_TRACE_INFO("Engine:Prefix", "PrefixLibStop: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_PrefixAnalyze(uint32_t flags, const char *phoneNr, const char **dial, const char **countryCode,
                              const ZQ_WCHAR **countryName, const char **areaCode, const ZQ_WCHAR **areaName,
                              const char **local)
{
    if (!prefixes)
        return ZQ_RSNotInitialized;
    return ZQ_Prefix_Analyze(prefixes, flags, phoneNr, dial, countryCode, countryName, areaCode, areaName, local);
}
