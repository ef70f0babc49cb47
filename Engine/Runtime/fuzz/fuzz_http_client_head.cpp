// Fuzz target: the HTTP client's reading of what a server answers. The
// first byte picks the size of the parts in which the rest arrives and the
// size of the body reads; the rest goes, part by part, into a receive
// buffer of the client's size, read as the client reads it after each
// part and once more at the end of the connection. A head that is read
// must describe a body inside the received bytes, never more than
// announced; the body is then taken out in reads as the client hands it
// out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "http_client_head.h"
#include "zq_http_server.h"
#include "zq_status.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t part = 1u + (data[0] & 0x3f) * 37u;
    const uint32_t readSize = 1u + (data[0] >> 6) * 700u;
    data++;
    size--;
    constexpr uint32_t kBuff = ZQ_ENGINE_HTTP_BUFF_SIZE;
    /* Guard bytes behind both buffers must stay untouched. */
    std::vector<char> buff(kBuff + 16, '\x5a');
    std::vector<char> vals(kBuff + 16, '\x5a');
    uint32_t used = 0;
    size_t at = 0;
    ZqHttpClientHead head;
    ZQ_RS rs = ZQ_RSIncomplete;
    while (rs == ZQ_RSIncomplete) {
        bool ended = at >= size;
        if (!ended) {
            uint32_t n = static_cast<uint32_t>(size - at < part ? size - at : part);
            if (n > kBuff - used)
                n = kBuff - used;
            memcpy(buff.data() + used, data + at, n);
            used += n;
            at += n;
        }
        rs = zqHttpClientHeadParse(buff.data(), used, kBuff, ended, &head, vals.data(), kBuff);
        if (ended)
            break;
        /* An overflow before the buffer is full is the values' store
         * running out (repeated list headers are joined into new copies):
         * a refusal, as a head that does not fit is. */
        if (rs == ZQ_RSIncomplete && used == kBuff)
            check(false); /* a full buffer is an overflow, never more to wait for */
    }
    for (int i = 0; i < 16; i++)
        check(buff[kBuff + i] == '\x5a' && vals[kBuff + i] == '\x5a');
    if (rs != ZQ_RSNoError)
        return 0;
    check(head.body >= buff.data() && head.body <= buff.data() + used);
    check(head.bodyLeft >= 0);
    check(head.bodyAvail <= static_cast<uint32_t>(buff.data() + used - head.body));
    check(head.bodyAvail <= static_cast<uint32_t>(head.bodyLeft));
    check(head.resp.resCode <= 999 && head.resp.resText != nullptr);
    /* The body bytes in the buffer, read out as the client hands them. */
    std::vector<char> out(readSize);
    const char *p = head.body;
    uint32_t avail = head.bodyAvail;
    int32_t left = head.bodyLeft;
    while (left > 0 && avail > 0) {
        uint32_t n = readSize < avail ? readSize : avail;
        memcpy(out.data(), p, n);
        p += n;
        avail -= n;
        left -= static_cast<int32_t>(n);
    }
    check(left >= 0);
    return 0;
}
