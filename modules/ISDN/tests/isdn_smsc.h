/* The scripted controller put into the ISDN module that the engine loads,
 * with a simulated SMS centre at the far end of the calls the module
 * places: what the module sends on a call reaches the centre, and each
 * piece of the centre's answers comes back as a B3 block of its own on the
 * call *plci. Returns the module's library handle (dlclose it at the end),
 * or NULL. */
#ifndef ISDN_SMSC_H
#define ISDN_SMSC_H

#include <dlfcn.h>

#include <string>
#include <vector>

#include "capi_fake.h"
#include "zq_smsc_sim.h"

inline void *isdnWithSmsc(const char *modulePath, SmscSim &smsc, const uint32_t *plci)
{
    capi_fake::Fake &fake = capi_fake::Fake::instance();
    fake.reset();
    /* The engine's later load of the module finds this one. */
    void *lib = dlopen(modulePath, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr)
        return nullptr;
    auto set = reinterpret_cast<void (*)(const ZQ_CAPI_Backend *)>(dlsym(lib, "ZQ_ISDN_CAPIBackendSet"));
    if (set == nullptr) {
        dlclose(lib);
        return nullptr;
    }
    set(fake.backend());
    fake.dataPeer = [&smsc](uint32_t, const std::vector<uint8_t> &data) {
        smsc.input(std::string(data.begin(), data.end()));
    };
    smsc.output = [plci](const std::vector<std::string> &pieces) {
        for (const std::string &p : pieces)
            capi_fake::Fake::instance().deliverData(*plci, std::vector<uint8_t>(p.begin(), p.end()));
    };
    return lib;
}

#endif
