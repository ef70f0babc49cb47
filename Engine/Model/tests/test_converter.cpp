/* Content converters: the chain search with its qualities, the start of a
 * chain and the blocks piped through one and two converters, content that
 * passes as it is, and the registry's life with the engine. */
#include <string.h>

#include <string>
#include <vector>

#include "engine_test.h"
#include "exchange_internal.h"
#include "zq_converter.h"
#include "zq_res.h"

namespace {

/* Test converters: each appends its output type's last letter to every
 * byte block it gets ("ab" through a->b gives "abb"). */
std::vector<std::string> calls;

// The result must outlive the call, so it sits in a ring of eight strings and holds until the
// eighth start after it. The handle carries the last letter of the output type, 'b' for "b/b",
// which convert appends and finish logs. The output type must not be empty.
ZQ_RS start(const char *in, const char *out, const char **result, ZQ_Res_Handle *h)
{
    calls.push_back(std::string("start ") + in + " " + out);
    static std::string results[8];
    static int next = 0;
    std::string &r = results[next++ % 8];
    r = out;
    *result = r.c_str();
    *h = ZQ_Res_Handle{static_cast<uint32_t>(out[strlen(out) - 1]), 1};
    return ZQ_RSNoError;
}

ZQ_RS convert(ZQ_Res_Handle h, uint32_t inSize, const void *in, uint32_t outSize, void *out, uint32_t *produced)
{
    // The output is one byte longer than the input: two bytes need room for three. On overflow
    // neither the buffer nor the count is touched.
    if (inSize + 1 > outSize)
        return ZQ_RSBufferOverflow;
    memcpy(out, in, inSize);
    static_cast<char *>(out)[inSize] = static_cast<char>(h.l1);
    *produced = inSize + 1;
    return ZQ_RSNoError;
}

ZQ_RS finish(ZQ_Res_Handle h)
{
    calls.push_back(std::string("finish ") + static_cast<char>(h.l1));
    return ZQ_RSNoError;
}

class Converters : public EngineTest {
protected:
    void TearDown() override
    {
        // Registrations go before the engine is torn down, since the converter library refuses to
        // stop while one is left.
        for (ZQ_Res_Handle h : added)
            EXPECT_EQ(ZQ_Engine_ConverterRemove(h), ZQ_RSNoError);
        EngineTest::TearDown();
    }
    void add(const char *in, const char *out, float quality)
    {
        ZQ_Res_Handle h;
        ASSERT_EQ(ZQ_Engine_ConverterAdd(in, out, quality, start, convert, finish, &h), ZQ_RSNoError);
        // Reached only after a successful add, so TearDown removes just what was registered.
        added.push_back(h);
    }
    /* The chain for an accept list of the given entries as "in>out" steps. */
    std::string path(const char *from, std::vector<const char *> accept, float *quality, ZQ_RS *rs)
    {
        std::vector<ZQ_Engine_ConverterAcceptEntry> entries;
        for (const char *a : accept)
            entries.push_back({a, 0, strchr(a, '/')});
        // Room for two steps, the same limit as passed to the search.
        ZQ_Engine_ConverterPath steps[2];
        uint32_t n = 0;
        *rs = ZQ_Engine_ConverterFindPath(from, static_cast<uint32_t>(entries.size()), entries.data(), 2, steps, &n,
                                          quality);
        std::string out;
        // No steps give an empty string, both for content taken as it is and for no chain found.
        // The result code tells them apart.
        for (uint32_t i = 0; i < n; i++)
            out += std::string(i ? " " : "") + steps[i].in + ">" + steps[i].out;
        return out;
    }
    std::vector<ZQ_Res_Handle> added;
};

TEST_F(Converters, BestChainOfAtMostTwo)
{
    // Qualities multiply along a chain: a/a to c/c by way of b/b gives 0.8 * 0.9 = 0.72 and beats
    // the direct 0.5. For d/d that way would take three steps, so the direct one is used: 0.5 *
    // 1.0 = 0.5.
    add("a/a", "b/b", 0.8f);
    add("b/b", "c/c", 0.9f);
    add("c/c", "d/d", 1.0f);
    add("d/d", "e/e", 1.0f);
    add("A/A", "c/c", 0.5f); /* lower-cased: a second way from a/a to c/c */
    struct Case {
        const char *from;
        std::vector<const char *> accept;
        const char *path;
        float quality;
        ZQ_RS rs;
    };
    const Case cases[] = {
        {"a/a", {"c/c"}, "a/a>b/b b/b>c/c", 0.72f, ZQ_RSNoError},
        {"a/a", {"b/b"}, "a/a>b/b", 0.8f, ZQ_RSNoError},
        {"a/a", {"a/a"}, "", 1.0f, ZQ_RSNoError},         /* taken as it is */
        {"a/a", {"a/*"}, "", 0.75f, ZQ_RSNoError},        /* the same major type */
        {"a/a", {"x/y", "*/*"}, "", 0.5f, ZQ_RSNoError},  /* anything */
        {"a/a", {"d/d"}, "a/a>c/c c/c>d/d", 0.5f, ZQ_RSNoError},
        {"b/b", {"e/e"}, "", 0.0f, ZQ_RSNotFound},        /* three steps are never searched */
        {"z/z", {"c/c"}, "", 0.0f, ZQ_RSNotFound},
        {"b/b", {"d/d"}, "b/b>c/c c/c>d/d", 0.9f, ZQ_RSNoError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.accept[0]);
        // Not a possible quality, so the 0 expected when nothing is found must come from the
        // search.
        float q = -1;
        ZQ_RS rs;
        EXPECT_EQ(path(c.from, c.accept, &q, &rs), c.path);
        EXPECT_EQ(rs, c.rs);
        EXPECT_FLOAT_EQ(q, c.quality);
    }
}

TEST_F(Converters, ChainsPipeBlocks)
{
    add("a/a", "b/b", 0.8f);
    add("b/b", "c/c", 0.9f);
    // The log is shared by all tests and the fixture does not clear it.
    calls.clear();
    const char *type = nullptr;
    ZQ_Res_Handle inst;
    // Letter case, parameters and blanks do not hinder the match. No chain leads to x/x, so c/c is
    // taken in spite of its low q.
    ASSERT_EQ(ZQ_Engine_ConverterStart("A/a; charset=x", " x/x ,c/c;q=0.1", &type, &inst), ZQ_RSNoError);
    EXPECT_STREQ(type, "c/c");
    // The first converter gets the type just as the caller wrote it, the second gets the type the
    // first one reported.
    EXPECT_EQ(calls, (std::vector<std::string>{"start A/a; charset=x b/b", "start b/b c/c"}));
    char out[16];
    uint32_t n = 99;
    // "xy" becomes "xyb" in the first converter and "xybc" in the second.
    ASSERT_EQ(ZQ_Engine_Converter(inst, 2, "xy", sizeof out, out, &n), ZQ_RSNoError);
    EXPECT_EQ(std::string(out, n), "xybc");
    // Three bytes hold the first converter's output but not the final four. The count must come
    // back as 0, which convert itself does not set on overflow.
    EXPECT_EQ(ZQ_Engine_Converter(inst, 2, "xy", 3, out, &n), ZQ_RSBufferOverflow);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(ZQ_Engine_ConverterFinish(inst), ZQ_RSNoError);
    EXPECT_EQ(calls.back(), "finish c");

    /* Content accepted as it is passes through unchanged. */
    ASSERT_EQ(ZQ_Engine_ConverterStart("b/b", "B/*", &type, &inst), ZQ_RSNoError);
    EXPECT_STREQ(type, "b/b");
    ASSERT_EQ(ZQ_Engine_Converter(inst, 3, "abc", sizeof out, out, &n), ZQ_RSNoError);
    EXPECT_EQ(std::string(out, n), "abc");
    // Unconverted content is checked against the buffer size too.
    EXPECT_EQ(ZQ_Engine_Converter(inst, 3, "abc", 2, out, &n), ZQ_RSBufferOverflow);
    ASSERT_EQ(ZQ_Engine_ConverterFinish(inst), ZQ_RSNoError);

    EXPECT_EQ(ZQ_Engine_ConverterStart("a/a", "z/z", &type, &inst), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_ConverterStart("", "a/a", &type, &inst), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_ConverterStart(std::string(64, 'a').c_str(), "*/*", &type, &inst), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_ConverterStart("a/a", std::string(4096, 'a').c_str(), &type, &inst), ZQ_RSInvalidParameter);
    ZQ_Res_Handle h;
    EXPECT_EQ(ZQ_Engine_ConverterAdd(std::string(64, 'a').c_str(), "b/b", 1, start, convert, finish, &h),
              ZQ_RSInvalidParameter);
    // Starts at 1 so that the query has to write the 0. None of the refused starts may leave an
    // instance behind.
    uint32_t used = 1;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_CONVERTER_INSTANCE, nullptr, nullptr, &used);
    EXPECT_EQ(used, 0u);
}

TEST_F(Converters, StopWithAConverterRegisteredIsRefused)
{
    add("a/a", "b/b", 1);
    // The refusal must leave the registry as it was, because TearDown still removes the converter.
    EXPECT_EQ(_ZQ_Engine_ConverterLibStop(), ZQ_RSInUse);
}

} // namespace
