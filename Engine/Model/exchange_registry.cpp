/* The resource types of the export and import registries. */
#include "exchange_internal.h"
#include "zq_user.h"

// Sets up and tears down the two resource types behind a format registry, and tells whether a
// handle stands for a signed-on user. When the second type cannot be created the first is removed
// again.
ZQ_RS zqExchangeTypesCreate(uint16_t handlerType, const char *handlerName, uint32_t handlerSize, uint16_t runType,
                            const char *runName, uint32_t runSize)
{
    ZQ_RS rs = ZQ_Res_TypeCreate(handlerType, handlerName, handlerSize, TRUE);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = ZQ_Res_TypeCreate(runType, runName, runSize, TRUE);
    if (rs != ZQ_RSNoError)
        ZQ_Res_TypeDestroy(handlerType);
    return rs;
}

ZQ_RS zqExchangeTypesDestroy(uint16_t handlerType, uint16_t runType)
{
    // The callback captures nothing, so the type number reaches it through the pointer to runType.
    ZQ_Res_Iterate(
        runType,
        [](ZQ_Res_Handle h, void *, void *type) { return ZQ_Res_Destroy(*static_cast<uint16_t *>(type), &h); },
        &runType);
    ZQ_RS rs = ZQ_Res_TypeDestroy(runType);
    return rs == ZQ_RSNoError ? ZQ_Res_TypeDestroy(handlerType) : rs;
}

bool zqExchangeSignedOn(ZQ_Res_Handle currentUser, const ZQ_WCHAR **name, ZQ_Engine_TableUserEntry **info)
{
    uint8_t signedOn = 0;
    // A stored record that is not signed on gives false, as does a user without an entry.
    return ZQ_Engine_UserQuery(currentUser, name, &signedOn, info, nullptr) == ZQ_RSNoError && signedOn &&
           *info != nullptr;
}
