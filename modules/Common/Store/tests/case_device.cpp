/* The device store in the pattern suite. */
#include "store_pattern.h"
#include "zq_table.h"

namespace store_pattern {

namespace {

// The device name is already narrow, so it is copied byte for byte; null is checked first because
// a std::string must not be assigned from a null pointer.
void fill(Held *held, const ZQ_WCHAR *user, const char *device, ZQ_Res_Handle items)
{
    held->user = user ? user : u"";
    held->name = device ? device : "";
    held->items = items;
}

ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held)
{
    const ZQ_WCHAR *outUser = nullptr;
    const char *outDevice = nullptr;
    ZQ_Engine_TableDeviceEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    // The name goes through as given, null included. On failure fill is skipped, so user, name and
    // items keep what held had before.
    ZQ_RS rs = ZQ_Engine_DeviceFind(caller, user, name, flags, &outUser, &outDevice, &info, &items, &held->handle);
    if (rs == ZQ_RSNoError)
        fill(held, outUser, outDevice, items);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *user = nullptr;
    const char *device = nullptr;
    ZQ_Engine_TableDeviceEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_DeviceQuery(handle, &user, &device, &info, &items);
    if (rs == ZQ_RSNoError) {
        held->handle = handle;
        fill(held, user, device, items);
    }
    return rs;
}

}  // namespace

const StoreCase &deviceCase()
{
    // Values follow StoreCase's member order. The fourth flag, true, has mode 1 scan from the
    // given name; 128 is the name limit, so the longest name has 127 characters.
    static const StoreCase c = {
        "Device",
        ZQ_DEVICE_MODULE,
        "Device",
        "Device Table",
        true,
        false,
        false,
        true,
        128,
        ZQ_ENGINE_VAR_MAX_DEVICE,
        find,
        query,
        ZQ_Engine_DeviceRelease,
        "",
    };
    return c;
}

}  // namespace store_pattern
