/* The device store: every user's devices in table 15, each with a type and
 * an item list of at most 4096 bytes. It follows the store module pattern
 * with its plainest values: any caller finds its own devices (an
 * administrator those of any user), mode 1 scans from the given name, and
 * commit and delete write the one row. */
#include <stddef.h>
#include <string.h>

#include "zq_store_entry.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Device:DB";

/* The held record. */
struct ZQ_Device_DBRec {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    ZQ_Engine_TableDeviceKey device;
    ZQ_Engine_TableDeviceEntry info;
    uint32_t varSize;
    uint8_t varData[ZQ_ENGINE_VAR_MAX_DEVICE];
    ZQ_Res_Handle items;
};
ZQ_STORE_HELD_CHECK(ZQ_Device_DBRec);

/* The per-caller cache entry. */
typedef ZQ_StoreTable ZQ_Device_Table;

/* The store's own key argument of a find. */
struct DeviceKeyArgs {
    const char *device;
};

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *args)
{
    ZQ_Engine_TableDeviceKey *k = static_cast<ZQ_Engine_TableDeviceKey *>(key);
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(k->device, sizeof k->device, static_cast<const DeviceKeyArgs *>(args)->device);
    return rs;
}

/* The fields behind the user, for the key of an update or a delete. */
ZQ_RS keyRest(ZQ_Engine_TableDeviceKey *d, const ZQ_Engine_TableDeviceKey *s)
{
    return ZQ_Store_CopyText(d->device, sizeof d->device, s->device);
}

constexpr auto keyClean = ZQ_Store_KeyClean<ZQ_Engine_TableDeviceKey, keyRest>;

void keyText(const void *key, char *text, size_t size)
{
    const ZQ_Engine_TableDeviceKey *k = static_cast<const ZQ_Engine_TableDeviceKey *>(key);
    size_t n = strnlen(k->device, sizeof k->device);
    if (n >= size)
        n = size - 1;
    memcpy(text, k->device, n);
    text[n] = 0;
}

void argsText(const void *args, char *text, size_t size)
{
    const char *device = static_cast<const DeviceKeyArgs *>(args)->device;
    ZQ_Store_CopyText(text, size, nullptr);
    if (device != nullptr) {
        size_t n = strnlen(device, size - 1);
        memcpy(text, device, n);
    }
}

extern ZQ_StoreModule g_store;

/* The views of a held record; each out pointer may be NULL. */
void views(ZQ_Device_DBRec *rec, const ZQ_WCHAR **user, const char **device, ZQ_Engine_TableDeviceEntry **info,
           ZQ_Res_Handle *items)
{
    ZQ_Store_Views(&g_store, rec, user, info, items);
    ZQ_Store_Out(device, rec->device.device);
}

ZQ_RS ZQ_Device_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const char *device, uint32_t flags,
                     const ZQ_WCHAR **outUser, const char **outDevice, ZQ_Engine_TableDeviceEntry **info,
                     ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    DeviceKeyArgs args{device};
    return ZQ_Store_FindOut<ZQ_Device_DBRec>(&g_store, {currentHandle, user, &args, flags}, handle,
                                             ZQ_STORE_MISSING_QUIET,
                                             [&](ZQ_Device_DBRec *r) { views(r, outUser, outDevice, info, items); });
}

ZQ_RS ZQ_Device_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, const char **device,
                      ZQ_Engine_TableDeviceEntry **info, ZQ_Res_Handle *items)
{
    return ZQ_Store_QueryOut<ZQ_Device_DBRec>(&g_store, handle,
                                              [&](ZQ_Device_DBRec *r) { views(r, user, device, info, items); });
}

ZQ_RS ZQ_Device_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Store_Release(&g_store, handle, commit);
}

using Handlers =
    ZQ_StoreHandlers<ZQ_Engine_DeviceHandlerAdd, ZQ_Engine_DeviceHandlerRemove, ZQ_Device_Find, ZQ_Device_Query,
                     ZQ_Device_Release>;

/* Any caller finds its own devices, mode 1 scans from the name given. */
ZQ_StoreModule g_store = {
    kTrace, "Device", "Device Table", nullptr, 0,
    ZQ_STORE_LAYOUT(ZQ_Device_DBRec, device, info, varSize, varData, items),
    1, {{ZQ_ENGINE_TABLE_DEVICES, ZQ_Store_Notify<&g_store, 0>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER, ZQ_STORE_MODE1_SCAN_KEEP, ZQ_STORE_CREDENTIALS_OWNER, 0,
    Handlers::hooks(nullptr, keyBuild, keyClean, nullptr, keyText, argsText, nullptr, nullptr, nullptr, nullptr),
    {}};

}  // namespace

ZQ_STORE_MODULE(Device, g_store, "device store, revision 1")
