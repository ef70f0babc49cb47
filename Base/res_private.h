/* Inner records of the resource tables (not part of the interface). */
#ifndef ZQ_RES_PRIVATE_H
#define ZQ_RES_PRIVATE_H

#include "zq_list.h"
#include "zq_res.h"

/* One slot. The payload follows the header, 16-byte aligned. */
struct ZQ_Res_Int {
    ZQ_ListTag list; /* in resUsedList or resFreeList */
    uint16_t resType;
    uint32_t resIndex;
    uint32_t resNonce;
    uint8_t resFree;
    alignas(16) unsigned char data[];
};

/* One registered type. */
struct ZQ_Res_Table {
    char *resName;
    uint32_t resSize;
    uint8_t resZero;
    ZQ_ListTag resFreeList; /* most recently freed first */
    uint32_t resUsed;
    ZQ_ListTag resUsedList; /* in hand-out order */
    uint32_t nextNonce;
    uint32_t finderSize;
    uint32_t finderUsed;
    ZQ_Res_Int **finder;
};

#endif
