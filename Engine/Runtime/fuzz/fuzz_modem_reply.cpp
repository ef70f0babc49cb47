// Fuzz target: the modem manager's reading of what a modem says, fed as the
// manager is fed: reads of any size into its 1024-byte buffer, split into
// unsolicited lines, or read as a command's or a hang-up's reply against
// terminators (what follows it read for an indication not ended, a prompt
// looked for), or as the identification lines, or searched for the answers
// of the probes that bring a modem back in step.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modem_internal.h"
#include "zq_status.h"

namespace {

const char *const kTerms[] = {"CONNECT", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: the mode and the caller's reply size; second: read sizes.
    // From 0xF0 on: the probe's answer (3).
    const int mode = data[0] >= 0xF0 ? 3 : data[0] % 3;
    const uint32_t limit = 1 + (data[0] * 7u) % ZQ_ENGINE_MODEM_BUFFER;
    const uint32_t step = 1 + data[1] % 97;
    data += 2;
    size -= 2;

    uint8_t buff[ZQ_ENGINE_MODEM_BUFFER + 1];
    uint32_t held = 0;
    size_t at = 0;
    while (at < size) {
        uint32_t room = ZQ_ENGINE_MODEM_BUFFER - held;
        uint32_t n = static_cast<uint32_t>(size - at < step ? size - at : step);
        if (n > room)
            n = room;
        memcpy(buff + held, data + at, n);
        at += n;
        held += n;
        buff[held] = 0;
        if (mode == 3) {
            // Earlier answers are dropped up to the probes', indications kept:
            // probes of both families, as a modem out of step is sent them.
            static const char *const identity[3] = {"ACME", "G100", "+GCAP: +CGSM"};
            static char codes[3][ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX];
            static const char *answers[3];
            if (answers[0] == nullptr) {
                char command[ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX];
                const struct {
                    int family;
                    uint32_t number;
                } made[3] = {{ModemProbeParameters, 0}, {ModemProbeIdentity, 5}, {ModemProbeParameters, 242}};
                for (int i = 0; i < 3; i++) {
                    check(_ZQ_Engine_ModemProbeCode(made[i].family, identity, made[i].number, command, codes[i]) == 1);
                    answers[i] = codes[i];
                }
            }
            uint8_t kept[3 * (ZQ_ENGINE_MODEM_BUFFER + 1)];
            uint32_t keptLen = 0, used = 0, finals = 0;
            const int answered = _ZQ_Engine_ModemProbeEnd(buff, held, answers, 3, kept, &keptLen, &used, &finals);
            check(answered >= 0 && answered <= 3);
            const int done = answered == 3;
            check(used <= held && keptLen <= 3 * held && (done == 0 || used > 0) && finals <= used / 2);
            memmove(buff, buff + used, held - used);
            held -= used;
            buff[held] = 0;
            if (done)
                held = 0;
        } else if (mode == 0) {
            uint32_t line = _ZQ_Engine_ModemFirstLine(buff, held);
            check(line <= held);
            if (line > 0) {
                check(line >= 2 && buff[line - 2] == '\r' && buff[line - 1] == '\n');
                // The lines behind go out one by one, as the manager hands them.
                for (uint32_t from = line; from < held;) {
                    uint32_t next = _ZQ_Engine_ModemNextLine(buff + from, held - from);
                    check(next >= 1 && next <= held - from);
                    from += next;
                }
                held = 0;
            }
        } else {
            // An echo is looked for at a line's start, within what is held.
            const char *echo = mode == 1 ? "AT+GMI;+GMM;+GCAP\r" : "AT&FE0V1&D2\r";
            const int32_t echoAt = _ZQ_Engine_ModemEchoAt(buff, held, echo);
            check(echoAt < 0 || (static_cast<uint32_t>(echoAt) + strlen(echo) <= held &&
                                 (echoAt == 0 || buff[echoAt - 1] == '\n')));
            ZQ_RS rs = ZQ_RSNoError;
            uint32_t len = 0, used = 0;
            if (_ZQ_Engine_ModemReplyEnd(buff, held, mode == 1 ? limit : ZQ_ENGINE_MODEM_BUFFER, kTerms, 5,
                                         mode == 2 ? TRUE : FALSE, &rs, &len, &used)) {
                check(len <= used && used <= held);
                check(rs == ZQ_RSNoError || rs == ZQ_RSDeviceError || rs == ZQ_RSBufferOverflow);
                if (mode == 1 && rs != ZQ_RSBufferOverflow) {
                    char reply[ZQ_ENGINE_MODEM_BUFFER + 1];
                    memcpy(reply, buff, len);
                    reply[len] = 0;
                    char fields[3][64];
                    memset(fields, 0x7F, sizeof fields);
                    if (_ZQ_Engine_ModemIdentity(reply, fields[0], fields[1], fields[2]) == ZQ_RSNoError)
                        for (auto &f : fields)
                            check(memchr(f, 0, sizeof f) != nullptr);
                }
                // What follows the final result stays, as the manager keeps
                // it; it may end inside an indication, or hold a prompt.
                check(_ZQ_Engine_ModemUnitOpen(buff + used, held - used) <= 1);
                const int32_t prompt = _ZQ_Engine_ModemPromptAt(buff, held);
                check(prompt < 0 || (static_cast<uint32_t>(prompt) + 2 <= held && buff[prompt] == '>'));
                memmove(buff, buff + used, held - used);
                held -= used;
                buff[held] = 0;
            }
        }
        // The manager discards a full buffer that nothing can complete.
        if (held == ZQ_ENGINE_MODEM_BUFFER)
            held = 0;
    }
    return 0;
}
