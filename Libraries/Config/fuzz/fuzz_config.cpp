/* libFuzzer target: the configuration file reader over arbitrary input.
 *
 * The input is written to a file and opened as a store. Every status is
 * acceptable; a crash, an overrun or a leak is not. A file that opened is
 * written back (with one key more, so that it has changed) and must open
 * again: the store never writes what its reader refuses, and the text of a
 * value it could not read is written back readable. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zq_config.h"
#include "zq_status.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

std::string Temp(const char *name)
{
    return std::string("/tmp/zq_fuzz_config_") + std::to_string(getpid()) + "_" + name;
}

void Touch(ZQ_Config *cfg)
{
    /* Readers and the mismatch report on keys the input may hold. */
    char text[64];
    for (const char *key : {"/a", "/a/b", "/engine/http/listen_port", "/k"}) {
        ZQ_Config_Mismatch(cfg, key, ZQ_CONFIG_TYPE_INT, text, sizeof text);
        ZQ_Config_Mismatch(cfg, key, ZQ_CONFIG_TYPE_BOOL, nullptr, 0);
        ZQ_Config_GetInt(cfg, key, nullptr);
        ZQ_Config_GetString(cfg, key, nullptr);
        ZQ_Config_GetWString(cfg, key, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = Temp("in.cfg"), out = Temp("out.cfg");
    FILE *f = fopen(in.c_str(), "wb");
    Check(f != nullptr);
    Check(fwrite(data, 1, size, f) == size);
    fclose(f);
    ZQ_Config *cfg = nullptr;
    if (ZQ_Config_Open(&cfg, in.c_str(), nullptr) == ZQ_RSNoError) {
        Touch(cfg);
        ZQ_Config_AddInt(cfg, "/zq_fuzz_added", 1);
        ZQ_RS saved = ZQ_Config_Safe(cfg, out.c_str());
        ZQ_Config_Close(cfg, FALSE);
        if (saved == ZQ_RSNoError) {
            ZQ_Config *again = nullptr;
            Check(ZQ_Config_Open(&again, out.c_str(), nullptr) == ZQ_RSNoError);
            Touch(again);
            ZQ_Config_Close(again, FALSE);
        }
    }
    unlink(in.c_str());
    unlink(out.c_str());
    return 0;
}
