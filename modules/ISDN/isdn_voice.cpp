/* Voice calls: the greeting and the beep played to the caller, then the
 * caller recorded into a WAV file that becomes a message event. */
#include <stdio.h>
#include <string.h>

#include <new>

#include "isdn_internal.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

/* WAV headers, greeting reads and converted recording (one upcall at a
 * time). */
uint8_t scratch[8192];

// The line format is one end of every conversion: greetings are converted to it and recordings
// from it. Both formats have 8-bit mono samples at the same rate, so a recorded second takes as
// many bytes as a second on the line.
const ZQ_Audio_Format kLine = {ZQ_AUDIO_LINE_RATE, 8, 1, ZQ_AUDIO_ENC_INV_ALAW, 0, ZQ_AUDIO_FMT_RAW};
const ZQ_Audio_Format kRecording = {ZQ_AUDIO_LINE_RATE, 8, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, ZQ_AUDIO_FMT_WAV};

void voiceState(void *tag, uint32_t state, const uint8_t *ncpi, uint32_t reason);
void voiceReceive(void *tag, uint32_t size, const uint8_t *data);
void playCompletion(void *connTag, void *dataTag, ZQ_RS status);

void traceFailure(const char *where, ZQ_RS rs)
{
    // The text of the CAPI error is preferred because it says more than the status; without one,
    // the failure came from elsewhere, such as a file or the audio converter.
    if (const char *text = ZQ_CAPI_Error())
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "%s: CAPI call failed (%s)", where, text);
    else
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "%s: failed (%s)", where, ZQ_ISDN_StatusText(rs));
}

/* "<type> <address> <present time>" */
std::string fileName(const char *type, const std::string &address)
{
    ZQ_Time now{0, 0};
    ZQ_Engine_ClockWall(&now);
    // At most 127 characters fit. A longer name is cut at the end, so the time is lost first.
    char name[128];
    snprintf(name, sizeof name, "%s %s %s", type, address.c_str(), ZQ_Time_ToString(&now));
    return name;
}

ZQ_RS bufferNew(ZQ_ISDN_Call *call, ZQ_ISDN_Buffer **out)
{
    ZQ_Res_Handle h{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_ISDN_ResTypeBuffer(), &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *b = static_cast<ZQ_ISDN_Buffer *>(payload);
    b->handle = h;
    b->buffUsed = 0;
    // The list in the call owns the buffer from here on. It shows when playing has ended, and lets
    // ZQ_ISDN_VoiceEnd free what was not completed.
    call->buffers.push_front(b);
    *out = b;
    return ZQ_RSNoError;
}

void bufferFree(ZQ_ISDN_Call *call, ZQ_ISDN_Buffer *b)
{
    call->buffers.remove(b);
    // Copied first, as the handle is stored inside the buffer that is destroyed.
    ZQ_Res_Handle h = b->handle;
    ZQ_Res_Destroy(ZQ_ISDN_ResTypeBuffer(), &h);
}

/* Fills the buffer with the next greeting block; 0 bytes at its end. */
ZQ_RS fillGreeting(ZQ_ISDN_Call *call, ZQ_ISDN_Buffer *b)
{
    // The amount read follows the sample width, so that it yields about one line block: a 16-bit
    // greeting needs 2 times ZQ_ISDN_BLOCK bytes, an 8-bit one just ZQ_ISDN_BLOCK.
    const uint32_t want = (call->playDesc.size / 8) * ZQ_ISDN_BLOCK;
    uint32_t have = 0;
    if (!call->playHeld.empty()) {
        // The bytes that playStart read beyond the header come first and the file continues after
        // them. Taking the file first would play the greeting out of order.
        have = static_cast<uint32_t>(std::min<size_t>(want, call->playHeld.size()));
        memcpy(scratch, call->playHeld.data(), have);
        call->playHeld.erase(0, have);
    }
    if (have < want) {
        uint32_t got = 0;
        ZQ_RS rs = ZQ_Engine_FileRead(call->playFileHandle, want - have, scratch + have, &got);
        if (rs != ZQ_RSNoError)
            return rs;
        have += got;
    }
    uint32_t inLeft = have, outLeft = ZQ_ISDN_BLOCK;
    const uint8_t *in = scratch;
    uint8_t *out = b->buff;
    b->buffUsed = 0;
    ZQ_RS rs = ZQ_Audio_Convert(call->playConv, &inLeft, &in, &outLeft, &out, &b->buffUsed);
    return rs;
}

ZQ_RS fillBeep(ZQ_ISDN_Call *call, ZQ_ISDN_Buffer *b)
{
    uint32_t outLeft = ZQ_ISDN_BLOCK;
    uint8_t *out = b->buff;
    b->buffUsed = 0;
    return ZQ_Audio_Beep(call->playConv, 500, ZQ_ISDN_BeepVolume(), &outLeft, &out, &b->buffUsed);
}

ZQ_RS send(ZQ_ISDN_Call *call, ZQ_ISDN_Buffer *b)
{
    // The buffer travels as the data tag and comes back in playCompletion. Until then it must stay
    // in place; if the send is refused no completion is due and the caller still has to free it.
    return ZQ_CAPI_DataSend(call->conn, b->buffUsed, b->buff, playCompletion, b);
}

/* Starts the greeting, or the beep alone when there is none. */
ZQ_RS playStart(ZQ_ISDN_Call *call)
{
    const std::string &greeting = call->owner.config.messageFile;
    ZQ_RS rs;
    if (!greeting.empty()) {
        rs = ZQ_Engine_FileFind(ZQ_ISDN_User(), call->owner.user.c_str(), greeting.c_str(), ZQ_ENGINE_FIND_EXACT,
                                nullptr, nullptr, nullptr, &call->playFileHandle);
        if (rs != ZQ_RSNoError)
            return rs;
        // Marked at once, so that ZQ_ISDN_VoiceEnd releases the file even if a later step here
        // fails.
        call->playFileOpen = true;
        uint32_t got = 0;
        rs = ZQ_Engine_FileRead(call->playFileHandle, sizeof scratch, scratch, &got);
        if (rs != ZQ_RSNoError)
            return rs;
        uint32_t left = got;
        const uint8_t *p = scratch;
        memset(&call->playDesc, 0, sizeof call->playDesc);
        rs = ZQ_Audio_FormatRead(&left, &p, &call->playDesc);
        if (rs != ZQ_RSNoError)
            return rs;
        // The first read takes the header and audio together. What follows the header is copied
        // because scratch is used again for the next block; with a 44-byte header and a full read,
        // 8192 - 44 = 8148 bytes are held.
        call->playHeld.assign(reinterpret_cast<const char *>(p), left);
    } else {
        // The beep needs a converter too, so without a greeting one is made from the line format
        // to itself.
        call->playDesc = kLine;
    }
    ZQ_Audio_Format line = kLine;
    rs = ZQ_Audio_ConverterCreate(&call->playDesc, &line, &call->playConv);
    if (rs != ZQ_RSNoError)
        return rs;
    call->play = !greeting.empty();
    // Fills all send slots ahead, so the next block is already queued when one has played. If a
    // greeting fills two blocks, the third pass gets 0 bytes, sends the beep instead and leaves
    // the loop.
    for (int i = 0; i < ZQ_CAPI_SEND_SLOTS; i++) {
        ZQ_ISDN_Buffer *b = nullptr;
        rs = bufferNew(call, &b);
        if (rs != ZQ_RSNoError)
            return rs;
        rs = call->play ? fillGreeting(call, b) : fillBeep(call, b);
        if (rs == ZQ_RSNoError && call->play && b->buffUsed == 0) {
            call->play = false; /* an empty greeting: the beep at once */
            rs = fillBeep(call, b);
        }
        if (rs == ZQ_RSNoError) {
            ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "PlayFile: writing %u bytes", b->buffUsed);
            rs = send(call, b);
        }
        if (rs != ZQ_RSNoError) {
            bufferFree(call, b);
            return rs;
        }
        if (!call->play)
            break;
    }
    return ZQ_RSNoError;
}

void playCompletion(void *connTag, void *dataTag, ZQ_RS status)
{
    auto *call = static_cast<ZQ_ISDN_Call *>(connTag);
    auto *b = static_cast<ZQ_ISDN_Buffer *>(dataTag);
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "PlayCompletion: wrote %u bytes", b->buffUsed);
    ZQ_RS rs = status;
    // While the greeting lasts, the completed buffer is filled and sent again, so the number of
    // buffers in circulation stays the same.
    if (rs == ZQ_RSNoError && call->play && call->conn) {
        rs = fillGreeting(call, b);
        if (rs == ZQ_RSNoError && b->buffUsed > 0) {
            ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "PlayCompletion: writing %u bytes", b->buffUsed);
            rs = send(call, b);
            if (rs == ZQ_RSNoError)
                return;
        } else if (rs == ZQ_RSNoError) {
            // The greeting has ended. This buffer carries the beep, and with play off the buffers
            // still queued are freed as they complete instead of being filled again.
            call->play = false;
            rs = fillBeep(call, b);
            if (rs == ZQ_RSNoError) {
                ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "PlayCompletion: beep %u bytes", b->buffUsed);
                rs = send(call, b);
                if (rs == ZQ_RSNoError)
                    return;
            }
        }
        call->play = false;
    }
    if (rs != ZQ_RSNoError)
        traceFailure("PlayCompletion", rs);
    bufferFree(call, b);
    // Recording may begin only when the last queued buffer has completed, so that neither the
    // greeting nor the beep is recorded.
    if (call->buffers.empty() && !call->play) {
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "PlayCompletion: message played");
        if (call->record)
            call->recStart = true;
    }
}

ZQ_RS recordStart(ZQ_ISDN_Call *call)
{
    call->recFileName = fileName(ZQ_ISDN_VOICE, call->owner.address);
    call->recDesc = kRecording;
    ZQ_Audio_Format line = kLine;
    ZQ_RS rs = ZQ_Audio_ConverterCreate(&line, &call->recDesc, &call->recConv);
    if (rs != ZQ_RSNoError)
        return rs;
    uint32_t left = sizeof scratch;
    uint8_t *p = scratch;
    // Writes a header for 0 bytes of audio to keep its place in the file; recordEnd writes it
    // again when the length is known.
    rs = ZQ_Audio_FormatWrite(&call->recDesc, &left, &p, 0);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_TableFileEntry *entry = nullptr;
    rs = ZQ_Engine_FileFind(ZQ_ISDN_User(), call->owner.user.c_str(), call->recFileName.c_str(), ZQ_ENGINE_FIND_NEW,
                            nullptr, nullptr, &entry, &call->recFileHandle);
    if (rs != ZQ_RSNoError)
        return rs;
    snprintf(entry->mimeType, sizeof entry->mimeType, "audio/wav");
    // Set before the write, so that recordEnd releases the file even if the write fails.
    call->record = true;
    return ZQ_Engine_FileWrite(call->recFileHandle, static_cast<uint32_t>(p - scratch), scratch);
}

void voiceState(void *tag, uint32_t state, const uint8_t *, uint32_t)
{
    auto *call = static_cast<ZQ_ISDN_Call *>(tag);
    if (state == ZQ_CAPI_DISCONNECTED) {
        ZQ_ISDN_CallEnd(call);
        return;
    }
    if (state != ZQ_CAPI_B3_CONNECTED || call->b3Started)
        return;
    // The greeting and the recording start once per call, even if the B3 connection is reported up
    // again.
    call->b3Started = true;
    ZQ_RS rs = ZQ_RSNoError;
    // The file is prepared before anything is played: if it cannot be created, the call is cleared
    // before the caller is invited to speak. The audio itself is ignored until recStart is set.
    if (call->owner.config.takeMessage)
        rs = recordStart(call);
    if (rs == ZQ_RSNoError)
        rs = playStart(call);
    if (rs != ZQ_RSNoError) {
        traceFailure("VoiceState", rs);
        ZQ_CAPI_Disconnect(call->conn);
    }
}

void voiceReceive(void *tag, uint32_t size, const uint8_t *data)
{
    auto *call = static_cast<ZQ_ISDN_Call *>(tag);
    // What arrives before the beep has finished is dropped. Without takeMessage recStart is never
    // set, and everything is dropped.
    if (call->play || !call->recStart)
        return;
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "VoiceReceive: got %u bytes", size);
    uint32_t inLeft = size;
    const uint8_t *in = data;
    ZQ_RS rs = ZQ_RSNoError;
    // Runs until the input is used up and the converter holds nothing back, since one pass yields
    // at most what scratch can take.
    while (rs == ZQ_RSNoError && (inLeft > 0 || ZQ_Audio_ConverterPending(call->recConv) > 0)) {
        uint32_t outLeft = sizeof scratch, written = 0;
        uint8_t *out = scratch;
        rs = ZQ_Audio_Convert(call->recConv, &inLeft, &in, &outLeft, &out, &written);
        if (rs == ZQ_RSNoError && written > 0)
            rs = ZQ_Engine_FileWrite(call->recFileHandle, written, scratch);
        // No output and no error means that more input is needed; going on would loop without end.
        if (rs == ZQ_RSNoError && written == 0)
            break;
        // Counts only what was written, as this total becomes the length in the final header.
        if (rs == ZQ_RSNoError)
            call->recBytes += written;
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "VoiceReceive: failed (%s)", ZQ_ISDN_StatusText(rs));
        ZQ_CAPI_Disconnect(call->conn);
    }
}

/* The recording at the end of the call: kept with its final header and
 * submitted, or dropped when nothing was recorded. */
void recordEnd(ZQ_ISDN_Call *call)
{
    // Destroyed even without a recording, because recordStart can fail after it has made the
    // converter.
    if (call->recConv)
        ZQ_Audio_ConverterDestroy(call->recConv);
    call->recConv = nullptr;
    if (!call->record)
        return;
    // Cleared first, so that a second call cannot release the file or report the message again.
    call->record = false;
    // The caller left nothing: the file is dropped, and a missed call is reported only if
    // callLogRinging is set.
    if (call->recBytes == 0) {
        ZQ_Engine_FileRelease(call->recFileHandle, ZQ_ENGINE_RELEASE_ABANDON);
        if (call->callLogRinging)
            ZQ_ISDN_Received(call->owner, ZQ_ISDN_EVENT_MISSED, call->calling.c_str(), nullptr, &call->logTime);
        return;
    }
    // Built from the same format as the first header, now with the real length, and written over
    // it from the start of the file.
    uint32_t left = sizeof scratch;
    uint8_t *p = scratch;
    ZQ_RS rs = ZQ_Audio_FormatWrite(&call->recDesc, &left, &p, call->recBytes);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_FileSeek(call->recFileHandle, 0, 0);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_FileWrite(call->recFileHandle, static_cast<uint32_t>(p - scratch), scratch);
    if (rs != ZQ_RSNoError) {
        /* The file cannot be made whole: it is released without keeping. */
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "VoiceState: failed (%s)", ZQ_ISDN_StatusText(rs));
        ZQ_Engine_FileRelease(call->recFileHandle, ZQ_ENGINE_RELEASE_ABANDON);
        return;
    }
    rs = ZQ_Engine_FileRelease(call->recFileHandle, ZQ_ENGINE_RELEASE_COMMIT);
    // The message is reported only after the file is committed, so the event does not name a
    // recording that was not kept.
    if (rs == ZQ_RSNoError)
        ZQ_ISDN_Received(call->owner, ZQ_ISDN_EVENT_MESSAGE, call->calling.c_str(), call->recFileName.c_str(),
                         &call->logTime);
    else
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "VoiceState: failed (%s)", ZQ_ISDN_StatusText(rs));
}

}  // namespace

ZQ_RS ZQ_ISDN_CAPIAnswerVoice(ZQ_ISDN_Call *call)
{
    // Raised before the call is answered, so it appears even if answering fails.
    ZQ_Engine_Alert(1, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(ZQ_ISDN_MODULE, 904, ZQ_Engine_AlertParamString(call->called.c_str()),
                                              ZQ_Engine_AlertParamString(call->calling.c_str())));
    const ZQ_CAPI_ConnectionUpcalls upcalls = {voiceReceive, voiceState};
    // The call itself is the tag here, not a handle as for SMS, so it has to exist until its last
    // upcall.
    ZQ_RS rs = ZQ_CAPI_Answer(call->conn, 0, 1, 1, 0, nullptr, call, &upcalls);
    if (rs != ZQ_RSNoError)
        traceFailure("AnswerVoice", rs);
    return rs;
}

void ZQ_ISDN_VoiceEnd(ZQ_ISDN_Call *call)
{
    // The recording is finished first, while the call still has its names and file. The greeting
    // was only read, so its file is released without a commit.
    recordEnd(call);
    if (call->playConv)
        ZQ_Audio_ConverterDestroy(call->playConv);
    call->playConv = nullptr;
    if (call->playFileOpen)
        ZQ_Engine_FileRelease(call->playFileHandle, ZQ_ENGINE_RELEASE_ABANDON);
    call->playFileOpen = false;
    call->play = false;
    // bufferFree takes the buffer off the list, which is what ends this loop. No playCompletion
    // may follow for these buffers, as it would use one that is gone.
    while (!call->buffers.empty())
        bufferFree(call, call->buffers.front());
}
