/* The unpacker over any stored form (a damaged database holds anything):
 * it must refuse or fill exactly the entry's size, and what it accepts
 * packs and unpacks again to the same entry. The input is also taken as an
 * entry and must come back whole through the packer. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "record_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The entry sizes of the stores are a few kilobytes at most. */
    const size_t entrySize = size > 0 ? data[0] * 16u + 1 : 1;
    std::vector<uint8_t> entry(entrySize);
    if (zqRecordUnpack(data, size, entry.data(), entrySize)) {
        std::vector<uint8_t> packed(entrySize), back(entrySize);
        const size_t n = zqRecordPack(entry.data(), entrySize, packed.data());
        if (n != 0 && (n >= entrySize || !zqRecordUnpack(packed.data(), n, back.data(), entrySize) || back != entry))
            __builtin_trap();
    }
    std::vector<uint8_t> packed(size), back(size);
    const size_t n = zqRecordPack(data, size, packed.data());
    if (n != 0 && (n >= size || !zqRecordUnpack(packed.data(), n, back.data(), size) ||
                   memcmp(back.data(), data, size) != 0))
        __builtin_trap();
    return 0;
}
