/* The device store: every user's devices in table 15, each with a type and
 * an item list of at most 4096 bytes. It follows the store module pattern
 * with its plainest values: any caller finds its own devices (an
 * administrator those of any user), mode 1 scans from the given name, and
 * commit and delete write the one row. */
#include <stddef.h>
#include <string.h>

#include "zq_store_module.h"
#include "zq_trace.h"

namespace {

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

ZQ_RS keyClean(void *dst, const void *src)
{
    ZQ_Engine_TableDeviceKey *d = static_cast<ZQ_Engine_TableDeviceKey *>(dst);
    const ZQ_Engine_TableDeviceKey *s = static_cast<const ZQ_Engine_TableDeviceKey *>(src);
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN + 1] = {};
    char device[sizeof s->device + 1] = {};
    memcpy(user, s->user, sizeof s->user);
    memcpy(device, s->device, sizeof s->device);
    ZQ_RS rs = ZQ_Store_CopyWide(d->user, ZQ_ENGINE_USER_LEN, user);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(d->device, sizeof d->device, device);
    return rs;
}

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

ZQ_RS handlerAdd(ZQ_StoreModule *m);
ZQ_RS handlerRemove(ZQ_StoreModule *m);
void ZQ_Device_Notify(void *tag);

ZQ_StoreModule g_store = {
    "Device:DB",
    "Device",
    "Device Table",
    nullptr,
    0,
    ZQ_STORE_LAYOUT(ZQ_Device_DBRec, device, info, varSize, varData, items),
    1,
    {{ZQ_ENGINE_TABLE_DEVICES, ZQ_Device_Notify}},
    ZQ_STORE_FINDER_ANY,
    ZQ_STORE_SEARCH_USER,
    ZQ_STORE_MODE1_SCAN_KEEP,
    ZQ_STORE_CREDENTIALS_OWNER,
    0,
    {nullptr, handlerAdd, handlerRemove, keyBuild, keyClean, nullptr, keyText, argsText, nullptr, nullptr, nullptr,
     nullptr},
    {},
};

void ZQ_Device_Notify(void *tag)
{
    ZQ_Store_TableNotify(&g_store, 0, tag);
}

/* The views of a held record; each out pointer may be NULL. */
void views(ZQ_Device_DBRec *rec, const ZQ_WCHAR **user, const char **device, ZQ_Engine_TableDeviceEntry **info,
           ZQ_Res_Handle *items)
{
    if (user)
        *user = rec->device.user;
    if (device)
        *device = rec->device.device;
    if (info)
        *info = &rec->info;
    if (items)
        *items = rec->items;
}

ZQ_RS ZQ_Device_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const char *device, uint32_t flags,
                     const ZQ_WCHAR **outUser, const char **outDevice, ZQ_Engine_TableDeviceEntry **info,
                     ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    *handle = ZQ_Res_Handle{0, 0};
    DeviceKeyArgs args{device};
    ZQ_StoreFindRequest request{currentHandle, user, &args, flags};
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_Find(&g_store, &request, &rec);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Device_DBRec *r = static_cast<ZQ_Device_DBRec *>(rec);
    views(r, outUser, outDevice, info, items);
    *handle = r->handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Device_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, const char **device,
                      ZQ_Engine_TableDeviceEntry **info, ZQ_Res_Handle *items)
{
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_Query(&g_store, handle, &rec);
    if (rs == ZQ_RSNoError)
        views(static_cast<ZQ_Device_DBRec *>(rec), user, device, info, items);
    return rs;
}

ZQ_RS ZQ_Device_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Store_Release(&g_store, handle, commit);
}

ZQ_RS handlerAdd(ZQ_StoreModule *m)
{
    return ZQ_Engine_DeviceHandlerAdd(ZQ_Device_Find, ZQ_Device_Query, ZQ_Device_Release, &m->state.registration);
}

ZQ_RS handlerRemove(ZQ_StoreModule *m)
{
    return ZQ_Engine_DeviceHandlerRemove(m->state.registration);
}

const ZQ_Module_Identity kIdentity = {"Device", ZQ_MODULE_TYPE_RECORDS, 1, 0, 1, "device store, revision 1"};

}  // namespace

ZQ_STORE_MODULE_ENTRY(Device, g_store, kIdentity)
