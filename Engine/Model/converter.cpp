/* Content converters: the registry by input type, the chain search and the
 * running conversions. */
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine_failed.h"
#include "engine_text.h"
#include "exchange_internal.h"
#include "zq_converter.h"
#include "zq_hash.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Keeps converters in a hash table keyed by input type, each type record heading a list of the
// converters that start from it. Starting a conversion parses the content type and accept list,
// searches for the best chain of at most two converters and opens an instance that holds the
// chain's handlers and their sub-handles. Data is then pushed through the instance with the
// convert call, and the finish call closes the steps and destroys the instance. Library start must
// come before any registration, and library stop is refused while a converter is still registered.
const char kTrace[] = "Engine:Converter";

ZQ_ENGINE_FAILED_HELPER(kTrace)

constexpr uint32_t kTypeBuckets = 64;
// The longest chain the search builds. The convert call handles zero, one or two steps explicitly,
// so raising this also means extending its last case.
constexpr uint32_t kDepth = 2;

// Non-null means the library is started; start, stop, add and lookup test it. The table stores
// pointers to the type records, not copies.
ZQ_HashTableTag *types = nullptr;

// Reads just the in field. That lets findType search with a key record on the stack in which
// nothing else is filled in.
uint32_t typeCode(const void *elem)
{
    const char *in = static_cast<const ZQ_Engine_ConverterType *>(elem)->in;
    return ZQ_HashTable_StringCodeCompute(in, strlen(in));
}

ZQ_BOOL typeEqual(const void *stored, const void *key)
{
    return strcmp(static_cast<const ZQ_Engine_ConverterType *>(stored)->in,
                  static_cast<const ZQ_Engine_ConverterType *>(key)->in) == 0;
}

std::string lowered(const char *text, size_t len)
{
    std::string out(text, len);
    for (char &c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

/* The text without blanks (space and tab) at either end. */
std::string trimmed(const std::string &text)
{
    // For " text/plain " the first non-blank is at 1 and the last at 10, so ten characters are
    // kept. A text of blanks alone has neither and gives an empty string.
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

/* The type's record; NULL when none is registered. */
ZQ_Engine_ConverterType *findType(const char *in)
{
    ZQ_Engine_ConverterType key;
    // A name that does not fit the key field cannot be registered, so it counts as not found.
    if (types == nullptr || !zqCopyText(key.in, sizeof key.in, in))
        return nullptr;
    void *found = nullptr;
    return ZQ_HashTable_Find(types, &key, &found) == ZQ_RSNoError ? static_cast<ZQ_Engine_ConverterType *>(found)
                                                                    : nullptr;
}

/* How well the entries take the type as it is; 0 when not at all. */
float acceptance(const char *type, uint32_t count, const ZQ_Engine_ConverterAcceptEntry *accept)
{
    for (uint32_t i = 0; i < count; i++) {
        const ZQ_Engine_ConverterAcceptEntry &e = accept[i];
        if (e.str == nullptr)
            continue;
        if (strcmp(e.str, type) == 0)
            return e.qual != 0 ? e.qual : 1.0f;
        if (strcmp(e.str, "*/*") == 0)
            return e.qual != 0 ? e.qual : 0.5f;
        if (e.sep != nullptr && strncmp(e.str, type, static_cast<size_t>(e.sep - e.str) + 1) == 0)
            return e.qual != 0 ? e.qual : 0.75f;
    }
    return 0;
}

// Recursive search for the chain with the highest product of qualities. With a to b at 0.9 and b
// to c at 0.5, and c accepted exactly, the inner call gives 0.5 and the outer one 0.45; a direct a
// to c at 0.4 would lose to it.
ZQ_RS findPath(const char *from, uint32_t count, const ZQ_Engine_ConverterAcceptEntry *accept, uint32_t depth,
               std::vector<ZQ_Engine_ConverterPath> *path, float *quality)
{
    path->clear();
    *quality = acceptance(from, count, accept);
    // The type is acceptable as it stands, so the path stays empty. This comes before the depth
    // test because the last type of a full-length chain is judged with depth 0.
    if (*quality > 0)
        return ZQ_RSNoError;
    if (depth == 0)
        return ZQ_RSNotFound;
    ZQ_Engine_ConverterType *type = findType(from);
    if (type == nullptr)
        return ZQ_RSNotFound;
    // The list is in registration order. Together with the strict comparison below, this makes the
    // earlier converter win when two chains score the same.
    for (ZQ_ListTag *l = type->list.fwd; l != &type->list; l = l->fwd) {
        auto *h = ZQ_LIST_RECORD(l, ZQ_Engine_ConverterHandler, list);
        std::vector<ZQ_Engine_ConverterPath> sub;
        float subQuality = 0;
        ZQ_RS rs = findPath(h->out, count, accept, depth - 1, &sub, &subQuality);
        // A dead end behind one converter does not end the search; the others of this type are
        // still tried.
        if (rs == ZQ_RSNotFound)
            continue;
        if (rs != ZQ_RSNoError)
            return rs;
        if (subQuality * h->quality > *quality) {
            *quality = subQuality * h->quality;
            ZQ_Engine_ConverterPath step;
            memcpy(step.in, h->in, sizeof step.in);
            memcpy(step.out, h->out, sizeof step.out);
            step.handler = h;
            // Puts this step in front of the chain found behind it, replacing any weaker chain
            // kept so far.
            path->assign(1, step);
            path->insert(path->end(), sub.begin(), sub.end());
        }
    }
    return *quality > 0 ? ZQ_RSNoError : ZQ_RSNotFound;
}

ZQ_Engine_ConverterInstance *findInstance(ZQ_Res_Handle handle, ZQ_RS *rs)
{
    void *buffer = nullptr;
    *rs = ZQ_Res_Find(ZQ_RES_TYPE_CONVERTER_INSTANCE, handle, &buffer);
    return static_cast<ZQ_Engine_ConverterInstance *>(buffer);
}

/* Finishes the converters of the instance not finished yet, in order. */
ZQ_RS finishSteps(ZQ_Engine_ConverterInstance *inst)
{
    // Stops at the first failure. Steps already finished have been cleared, so a repeated call
    // goes on with the failed one and does not finish an earlier converter twice.
    for (uint32_t i = 0; i < inst->handlerCount; i++) {
        if (inst->handlers[i] == nullptr)
            continue;
        ZQ_RS rs = inst->handlers[i]->finish(inst->subHandle[i]);
        if (rs != ZQ_RSNoError)
            return rs;
        inst->handlers[i] = nullptr;
    }
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS _ZQ_Engine_ConverterLibStart(void)
{
    if (types != nullptr)
        return ZQ_RSNoError;
    struct {
        uint16_t type;
        const char *name;
        uint32_t size;
    } const kinds[] = {
        {ZQ_RES_TYPE_CONVERTER_INSTANCE, "Converter Instance", sizeof(ZQ_Engine_ConverterInstance)},
        {ZQ_RES_TYPE_CONVERTER_TYPE, "Converter Type", sizeof(ZQ_Engine_ConverterType)},
        {ZQ_RES_TYPE_CONVERTER_HANDLER, "Converter Handler", sizeof(ZQ_Engine_ConverterHandler)},
    };
    size_t made = 0;
    ZQ_RS rs = ZQ_RSNoError;
    // The counter also advances past a failed creation, which the else branch below takes back. If
    // the second creation fails, made goes 1, 2 and back to 1, and just the first type is
    // destroyed again.
    for (; made < 3 && rs == ZQ_RSNoError; made++)
        rs = ZQ_Res_TypeCreate(kinds[made].type, kinds[made].name, kinds[made].size, TRUE);
    // If the table itself cannot be made, made is still 3 and all three resource types are undone.
    if (rs == ZQ_RSNoError)
        rs = ZQ_HashTable_Create(typeCode, typeEqual, kTypeBuckets, &types);
    else
        made--;
    if (rs != ZQ_RSNoError) {
        while (made > 0)
            ZQ_Res_TypeDestroy(kinds[--made].type);
        return failed("ConverterLibStart", rs);
    }
    return ZQ_RSNoError;
}

/* Fails with "In use" while a converter is registered. */
ZQ_RS _ZQ_Engine_ConverterLibStop(void)
{
    if (types == nullptr)
        return ZQ_RSNoError;
    uint32_t used = 0;
    // Asks for nothing but the number of live converter records.
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_CONVERTER_HANDLER, nullptr, nullptr, &used);
    if (used != 0)
        return failed("ConverterLibStop", ZQ_RSInUse);
    // Removing a converter leaves its type record behind, so these are cleared here. Open
    // instances are dropped as well, without calling their finish functions.
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_CONVERTER_TYPE,
        [](ZQ_Res_Handle h, void *, void *) { return ZQ_Res_Destroy(ZQ_RES_TYPE_CONVERTER_TYPE, &h); }, nullptr);
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_CONVERTER_INSTANCE,
        [](ZQ_Res_Handle h, void *, void *) { return ZQ_Res_Destroy(ZQ_RES_TYPE_CONVERTER_INSTANCE, &h); }, nullptr);
    ZQ_HashTable_Destroy(&types);
    // The resource types go last, after their records have been destroyed.
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_CONVERTER_HANDLER);
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_CONVERTER_TYPE);
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_CONVERTER_INSTANCE);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ConverterAdd(const char *in, const char *out, float quality, ZQ_Engine_ConverterStartFunc start,
                             ZQ_Engine_ConverterConvertFunc convert, ZQ_Engine_ConverterFinishFunc finish,
                             ZQ_Res_Handle *handle)
{
    // Both names have to be shorter than the record fields, which leaves room for the terminator
    // when they are copied below.
    if (in == nullptr || out == nullptr || start == nullptr || convert == nullptr || finish == nullptr ||
        handle == nullptr || zqTextLength(in) >= ZQ_ENGINE_CONVERTER_TYPE_LEN ||
        zqTextLength(out) >= ZQ_ENGINE_CONVERTER_TYPE_LEN)
        return failed("Add", ZQ_RSInvalidParameter);
    if (types == nullptr)
        return failed("Add", ZQ_RSNotInitialized);
    // Types are stored in lower case because the table and the path search compare them exactly.
    const std::string from = lowered(in, strlen(in)), to = lowered(out, strlen(out));
    ZQ_TRACE_INFO(kTrace, "Add: %s -> %s", from.c_str(), to.c_str());
    ZQ_Engine_ConverterType *type = findType(from.c_str());
    ZQ_RS rs = ZQ_RSNoError;
    // First converter for this input type: its list head is made now. The record stays until the
    // library stops, even when its list is empty, and an empty list just yields no path.
    if (type == nullptr) {
        void *buffer = nullptr;
        ZQ_Res_Handle th;
        rs = ZQ_Res_Create(ZQ_RES_TYPE_CONVERTER_TYPE, &th, &buffer);
        if (rs != ZQ_RSNoError)
            return failed("Add", rs);
        type = static_cast<ZQ_Engine_ConverterType *>(buffer);
        type->handle = th;
        // The name has to be in place before the insertion, since the table computes its hash from
        // this field.
        zqCopyText(type->in, sizeof type->in, from.c_str());
        ZQ_List_Init(&type->list);
        rs = ZQ_HashTable_Insert(types, type);
        if (rs != ZQ_RSNoError) {
            // The table did not take the record, so it is destroyed here; nothing else refers to
            // it.
            ZQ_Res_Destroy(ZQ_RES_TYPE_CONVERTER_TYPE, &th);
            return failed("Add", rs);
        }
    }
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_CONVERTER_HANDLER, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("Add", rs);
    auto *c = static_cast<ZQ_Engine_ConverterHandler *>(buffer);
    c->handle = h;
    zqCopyText(c->in, sizeof c->in, from.c_str());
    zqCopyText(c->out, sizeof c->out, to.c_str());
    c->quality = quality;
    c->start = start;
    c->convert = convert;
    c->finish = finish;
    // Appended at the end, which keeps the list in registration order for the path search.
    ZQ_List_EnQueue(&type->list, &c->list);
    *handle = h;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ConverterRemove(ZQ_Res_Handle handle)
{
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_CONVERTER_HANDLER, handle, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("Remove", rs);
    // Unlinked from the type's list before the record is destroyed, so the search cannot walk into
    // a dead record.
    ZQ_List_Delete(&static_cast<ZQ_Engine_ConverterHandler *>(buffer)->list);
    return ZQ_Res_Destroy(ZQ_RES_TYPE_CONVERTER_HANDLER, &handle);
}

ZQ_RS ZQ_Engine_ConverterFindPath(const char *from, uint32_t acceptCount, const ZQ_Engine_ConverterAcceptEntry *accept,
                                  uint32_t pathSize, ZQ_Engine_ConverterPath *path, uint32_t *pathLength,
                                  float *quality)
{
    // An accept pointer of null is allowed when the count is 0. Nothing is then acceptable and the
    // result is "Not found".
    if (from == nullptr || (acceptCount > 0 && accept == nullptr) || pathLength == nullptr || quality == nullptr)
        return failed("FindPath", ZQ_RSInvalidParameter);
    *pathLength = 0;
    *quality = 0;
    std::vector<ZQ_Engine_ConverterPath> steps;
    float q = 0;
    // The depth is also held to the caller's array size, so the copy below cannot write more than
    // pathSize steps. The input type is looked up as given and must be in lower case to match a
    // registration.
    ZQ_RS rs = findPath(from, acceptCount, accept, pathSize < kDepth ? pathSize : kDepth, &steps, &q);
    if (rs != ZQ_RSNoError)
        return rs;
    // The caller may pass no array and still learn the length and quality of the chain.
    for (size_t i = 0; i < steps.size() && path != nullptr; i++)
        path[i] = steps[i];
    *pathLength = static_cast<uint32_t>(steps.size());
    *quality = q;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ConverterStart(const char *contentType, const char *acceptList, const char **outputType,
                               ZQ_Res_Handle *instance)
{
    if (contentType == nullptr || acceptList == nullptr || outputType == nullptr || instance == nullptr ||
        zqTextLength(acceptList, ZQ_ENGINE_CONVERTER_ACCEPT_MAX) >= ZQ_ENGINE_CONVERTER_ACCEPT_MAX)
        return failed("Start", ZQ_RSInvalidParameter);
    // Drops the parameters for the search: "Text/HTML; charset=utf-8" becomes "text/html".
    const std::string type =
        trimmed(lowered(contentType, strcspn(contentType, ";")));
    if (type.empty() || type.size() >= ZQ_ENGINE_CONVERTER_TYPE_LEN)
        return failed("Start", ZQ_RSInvalidParameter);
    /* The entries: split at ",", each without its parameters. */
    std::vector<std::string> ranges;
    // Walks the list from comma to comma. An empty list still gives one empty entry, which cannot
    // match because an empty content type was refused above.
    for (const char *p = acceptList;;) {
        const size_t n = strcspn(p, ",");
        std::string entry(p, n);
        ranges.push_back(trimmed(lowered(entry.c_str(), strcspn(entry.c_str(), ";"))));
        if (p[n] == 0)
            break;
        p += n + 1;
    }
    // The entries point into the strings of ranges, so they are built once that vector is
    // complete; adding to it afterwards could move the texts.
    std::vector<ZQ_Engine_ConverterAcceptEntry> entries;
    for (const std::string &r : ranges)
        entries.push_back({r.c_str(), 0, strchr(r.c_str(), '/')});
    ZQ_Engine_ConverterPath path[kDepth];
    uint32_t length = 0;
    float quality = 0;
    ZQ_RS rs = ZQ_Engine_ConverterFindPath(type.c_str(), static_cast<uint32_t>(entries.size()), entries.data(),
                                           kDepth, path, &length, &quality);
    if (rs != ZQ_RSNoError)
        return failed("Start", rs);
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_CONVERTER_INSTANCE, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return failed("Start", rs);
    auto *inst = static_cast<ZQ_Engine_ConverterInstance *>(buffer);
    inst->handle = h;
    zqCopyText(inst->in, sizeof inst->in, type.c_str());
    // The first converter gets the content type as the caller wrote it, parameters included,
    // although the search used the reduced form.
    const char *in = contentType;
    for (uint32_t i = 0; i < length; i++) {
        rs = path[i].handler->start(in, path[i].out, &inst->outType[i], &inst->subHandle[i]);
        if (rs != ZQ_RSNoError) {
            // Closes the converters that had started before this one failed. The caller gets the
            // start failure, not the outcome of this cleanup.
            finishSteps(inst);
            ZQ_Res_Destroy(ZQ_RES_TYPE_CONVERTER_INSTANCE, &h);
            return failed("Start", rs);
        }
        // Recorded after the start succeeded, so cleanup does not touch a converter that never
        // began. If the second start fails, the count is 1 and just the first is finished.
        inst->handlers[i] = path[i].handler;
        inst->handlerCount = i + 1;
        in = inst->outType[i] != nullptr ? inst->outType[i] : path[i].out;
    }
    /* An empty chain produces the content type itself. */
    *outputType = length == 0 ? inst->in : in;
    *instance = h;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_Converter(ZQ_Res_Handle instance, uint32_t inputSize, const void *input, uint32_t outputSize,
                          void *output, uint32_t *produced)
{
    ZQ_RS rs;
    ZQ_Engine_ConverterInstance *inst = findInstance(instance, &rs);
    if (inst == nullptr || produced == nullptr)
        return failed("Convert", inst == nullptr ? rs : ZQ_RSInvalidParameter);
    *produced = 0;
    switch (inst->handlerCount) {
    // An empty chain passes the data through unchanged. Input larger than the output buffer is
    // refused as a whole, not cut.
    case 0:
        if (inputSize > outputSize)
            return failed("Convert", ZQ_RSBufferOverflow);
        if (inputSize > 0)
            memcpy(output, input, inputSize);
        *produced = inputSize;
        return ZQ_RSNoError;
    case 1:
        rs = inst->handlers[0]->convert(inst->subHandle[0], inputSize, input, outputSize, output, produced);
        break;
    default: {
        // Holds the first converter's output until the second has taken it. Being static, it is
        // one buffer for all instances, and its content has no meaning after the call.
        static uint8_t between[ZQ_ENGINE_CONVERTER_BUFFER];
        uint32_t middle = 0;
        rs = inst->handlers[0]->convert(inst->subHandle[0], inputSize, input, sizeof between, between, &middle);
        // When the first converter has produced nothing yet, the second is not called and the call
        // succeeds with 0 bytes produced.
        if (rs == ZQ_RSNoError && middle > 0)
            rs = inst->handlers[1]->convert(inst->subHandle[1], middle, between, outputSize, output, produced);
        break;
    }
    }
    return rs == ZQ_RSNoError ? rs : failed("Convert", rs);
}

ZQ_RS ZQ_Engine_ConverterFinish(ZQ_Res_Handle instance)
{
    ZQ_RS rs;
    ZQ_Engine_ConverterInstance *inst = findInstance(instance, &rs);
    if (inst == nullptr)
        return failed("Finish", rs);
    rs = finishSteps(inst);
    // The instance stays alive when a step cannot be finished, so the caller can call again; steps
    // already finished are skipped then.
    if (rs != ZQ_RSNoError)
        return failed("Finish", rs);
    return ZQ_Res_Destroy(ZQ_RES_TYPE_CONVERTER_INSTANCE, &instance);
}
