// Fuzz target: the HTTP head codec on what a peer sends. The input is
// parsed as a request head and as a response head, with a values buffer
// whose size the first byte picks; what parses is written back out and must
// parse again to the same request line and headers. The Accept and cookie
// readers run over the parsed values.
#include "zq_http.h"
#include "http_tables.h"
#include "zq_status.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool same(const char *a, const char *b)
{
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

/* A values buffer of the given size, with a byte of slack behind it that
 * must stay untouched. */
struct Values {
    std::vector<char> store;
    uint32_t bytes;
    char *buff;
    explicit Values(uint32_t size) : store(size + 1, '\x5A'), bytes(size), buff(store.data()) {}
    void checkBounds() const
    {
        check(buff >= store.data() && buff <= store.data() + store.size() - 1 && store.back() == '\x5A');
    }
};

/* A head parsed by parse (of requests or of responses) into records of its
 * own, with a values buffer of valuesSize bytes whose bounds are checked. */
template <typename Record>
struct Parsed {
    using Parse = ZQ_RS (*)(uint32_t, const char *, Record *, ZQ_HTTP_Headers *, const char **, uint32_t *, char **);
    Values values;
    Record record{};
    ZQ_HTTP_Headers hdrs{};
    const char *body = nullptr;
    ZQ_RS rs;

    Parsed(Parse parse, const char *text, uint32_t size, uint32_t valuesSize) : values(valuesSize)
    {
        rs = parse(size, text, &record, &hdrs, &body, &values.bytes, &values.buff);
        values.checkBounds();
    }
};

void request(const char *text, uint32_t size, uint32_t valuesSize)
{
    Parsed<ZQ_HTTP_Request> head(ZQ_HTTP_RequestParse, text, size, valuesSize);
    ZQ_HTTP_Request &req = head.record;
    /* An overflow taken for an over-long path (url stored, path not) comes
     * from a target longer than a path may be. */
    if (head.rs == ZQ_RSBufferOverflow && req.url != nullptr && req.path == nullptr &&
        req.method != ZQ_HTTP_METHOD_CONNECT)
        check(strlen(req.url) > ZQ_HTTP_PATH_MAX);
    if (head.rs != ZQ_RSNoError)
        return;
    check(head.body != nullptr && head.body > text && head.body <= text + size);
    check(req.url != nullptr && req.versionMajor == 1 && req.versionMinor <= 1);

    float q = 0;
    ZQ_HTTP_MimeTypesMatch(ZQ_HTTP_AcceptList(&head.hdrs), "text/html, image/*;q=0.5", &q);
    check(q >= 0);
    uint32_t len = 0;
    const char *value = nullptr;
    if (ZQ_HTTP_CookieGet(&head.hdrs, "VKSE", &len, &value) == ZQ_RSNoError)
        check(value >= head.hdrs.hdr[ZQ_HTTP_HDR_COOKIE] &&
              value + len <= head.hdrs.hdr[ZQ_HTTP_HDR_COOKIE] + strlen(head.hdrs.hdr[ZQ_HTTP_HDR_COOKIE]));
    if (ZQ_HTTP_ParamGet(&req, "session", &len, &value) == ZQ_RSNoError)
        check(value >= req.search && value + len <= req.search + strlen(req.search));

    /* Written back and parsed again: the same line and the same headers. */
    char out[8192];
    uint32_t freeBytes = sizeof out;
    char *at = out;
    if (ZQ_HTTP_RequestSerialize(&req, &head.hdrs, &freeBytes, &at) != ZQ_RSNoError)
        return;
    Values again(8192);
    ZQ_HTTP_Request req2{};
    ZQ_HTTP_Headers hdrs2{};
    const char *body2 = nullptr;
    check(ZQ_HTTP_RequestParse((uint32_t)(at - out), out, &req2, &hdrs2, &body2, &again.bytes, &again.buff) ==
          ZQ_RSNoError);
    check(req2.method == req.method && same(req2.url, req.url) && same(req2.path, req.path) &&
          req2.versionMinor == req.versionMinor);
    for (int id = 0; id < ZQ_HTTP_HEADER_COUNT; ++id)
        if (httpHeaderInfo[id].request && id != ZQ_HTTP_HDR_CONTENT_TYPE && id != ZQ_HTTP_HDR_CONTENT_LENGTH &&
            id != ZQ_HTTP_HDR_CONTENT_ENCODING)
            check(same(hdrs2.hdr[id], head.hdrs.hdr[id]));
}

void response(const char *text, uint32_t size, uint32_t valuesSize)
{
    Parsed<ZQ_HTTP_Response> head(ZQ_HTTP_ResponseParse, text, size, valuesSize);
    const ZQ_HTTP_Response &res = head.record;
    if (head.rs != ZQ_RSNoError)
        return;
    check(head.body != nullptr && head.body > text && head.body <= text + size);
    check(res.resCode <= 999 && res.resText != nullptr);
    char out[8192];
    uint32_t freeBytes = sizeof out;
    char *at = out;
    ZQ_HTTP_ResponseSerialize(&res, &head.hdrs, &freeBytes, &at);
    check(at >= out && at <= out + sizeof out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 8192)
        return 0;
    // The first byte picks the values buffer: small sizes find the
    // overflow paths, 0xFF gives the server's 4096 bytes.
    uint32_t valuesSize = data[0] == 0xFF ? 4096 : data[0] * 8u;
    // A copy of exactly the input's size, so that any read past it shows.
    std::vector<char> text(data + 1, data + size);
    uint32_t n = (uint32_t)text.size();
    request(text.data(), n, valuesSize);
    response(text.data(), n, valuesSize);
    return 0;
}
