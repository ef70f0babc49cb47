/* A request source of the command layer that keeps what a handler
 * writes: its error answers, its body and the sizes of its writes. Writes
 * complete from the dispatcher loop, as a transport's would. */
#ifndef COMMAND_SOURCE_H
#define COMMAND_SOURCE_H

#include <string>
#include <vector>

#include "zq_command.h"
#include "zq_file.h"
#include "zq_narrow.h"
#include "zq_process.h"
#include "zq_status.h"

namespace {

struct Source {
    std::vector<std::string> errors;
    std::string body;
    std::vector<uint32_t> writes;
    int starts = 0;
    int finishes = 0;
    ZQ_RS failWrite = ZQ_RSNoError; /* completion status of the second write */
};

Source *sourceOf(void *reqTag)
{
    return static_cast<Source *>(reqTag);
}

ZQ_RS srcRead(void *, uint32_t, void *, ZQ_Engine_CommandReadCompletion, void *)
{
    return ZQ_RSNotImplemented;
}

ZQ_RS srcReplace(void *, ZQ_Res_Handle)
{
    return ZQ_RSNoError;
}

ZQ_RS srcStart(void *reqTag)
{
    sourceOf(reqTag)->starts++;
    return ZQ_RSNoError;
}

ZQ_RS srcError(void *reqTag, const ZQ_Engine_CommandError *error)
{
    sourceOf(reqTag)->errors.push_back(std::to_string(error->code) + ":" + narrow(error->message));
    return ZQ_RSNoError;
}

ZQ_RS srcText(void *, uint32_t, const ZQ_WCHAR *, ZQ_Engine_CommandWriteCompletion, void *)
{
    return ZQ_RSNotImplemented;
}

/* Writes complete from the dispatcher loop, as a transport's would. */
ZQ_RS srcData(void *reqTag, uint32_t size, const void *data, ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    Source *src = sourceOf(reqTag);
    src->body.append(static_cast<const char *>(data), size);
    src->writes.push_back(size);
    ZQ_RS rs = src->writes.size() == 2 ? src->failWrite : ZQ_RSNoError;
    return ZQ_Engine_ProcessQueueOpCompletion(completion, tag, rs);
}

ZQ_RS srcFile(void *reqTag, ZQ_Res_Handle file, ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    char buf[1000];
    uint32_t got = 0;
    do {
        ZQ_RS rs = ZQ_Engine_FileRead(file, sizeof buf, buf, &got);
        if (rs != ZQ_RSNoError)
            return rs;
        sourceOf(reqTag)->body.append(buf, got);
    } while (got != 0);
    return ZQ_Engine_ProcessQueueOpCompletion(completion, tag, ZQ_RSNoError);
}

ZQ_RS srcFinish(void *reqTag)
{
    sourceOf(reqTag)->finishes++;
    return ZQ_RSNoError;
}

const ZQ_Engine_CommandProcs procs = {srcRead, srcReplace, srcStart, srcError, srcText,
                                      srcData, srcFile,    srcFinish, nullptr,  nullptr};

}  // namespace

#endif
