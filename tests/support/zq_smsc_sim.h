/* An SMS centre simulator for the dial-up SMS tests: bytes in, bytes out.
 * It gathers the operation 51 frames a provider sends (STX ... ETX),
 * decodes them field by field as the EMI/UCP layout defines them, and
 * answers each from a table, in order (the last entry repeats; an empty
 * table acknowledges everything):
 *
 *   SmscSim smsc;
 *   smsc.answers = {SmscAnswer::ack(), SmscAnswer::nack("04", "Invalid")};
 *   smsc.output = [&](const std::vector<std::string> &pieces) { ... };
 *
 * An answer is handed to output as pieces that the front delivers in
 * separate reads (a frame split across reads) or as one piece. The result
 * frames are put together here from the layout, independently of the
 * system's own writer. */
#ifndef ZQ_SMSC_SIM_H
#define ZQ_SMSC_SIM_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct SmscAnswer {
    enum Kind { Ack, Nack, Garbage, NoiseThenAck, Split, BadChecksum, Silence, HangUp, OtherTransaction, OtherThenAck };
    Kind kind = Ack;
    std::string code, text; /* NACK */

    static SmscAnswer ack() { return {Ack, "", ""}; }
    static SmscAnswer nack(const std::string &c, const std::string &t) { return {Nack, c, t}; }
    static SmscAnswer of(Kind k) { return {k, "", ""}; }
};

/* One submitted short message as the frame carries it. */
struct SmscFrame {
    std::string raw;        /* from TRN through the checksum */
    bool checksumOk = false, lengthOk = false;
    std::vector<std::string> fields;
    std::string trn, adc, oadc, mt, text; /* text: the message decoded from its hexadecimal form */
};

class SmscSim {
public:
    std::vector<SmscAnswer> answers;
    std::vector<SmscFrame> frames;
    std::function<void(const std::vector<std::string> &)> output;
    std::function<void()> hangUp; /* the centre drops the call */
    std::string noise;            /* bytes seen outside frames */

    void input(const std::string &bytes)
    {
        for (char c : bytes) {
            if (!inFrame) {
                if (c == 0x02) {
                    inFrame = true;
                    frame.clear();
                } else {
                    noise += c;
                }
                continue;
            }
            if (c != 0x03) {
                frame += c;
                continue;
            }
            inFrame = false;
            frames.push_back(decode(frame));
            respond(frames.back());
        }
    }

    static SmscFrame decode(const std::string &raw)
    {
        SmscFrame f;
        f.raw = raw;
        size_t at = 0;
        for (size_t slash; (slash = raw.find('/', at)) != std::string::npos; at = slash + 1)
            f.fields.push_back(raw.substr(at, slash - at));
        f.fields.push_back(raw.substr(at));
        if (raw.size() >= 2) {
            unsigned sum = 0;
            for (size_t i = 0; i + 2 < raw.size(); i++)
                sum += static_cast<unsigned char>(raw[i]);
            char ck[3];
            snprintf(ck, sizeof ck, "%02X", sum & 0xFF);
            f.checksumOk = raw.compare(raw.size() - 2, 2, ck) == 0;
        }
        if (f.fields.size() > 1)
            f.lengthOk = f.fields[1] == pad(raw.size(), 5);
        /* 0 TRN, 1 LEN, 2 O, 3 51, 4 AdC, 5 OAdC, 6-15, 16 VP, 17-21, 22 MT,
         * 23 NB, 24 Msg. */
        if (f.fields.size() > 24) {
            f.trn = f.fields[0];
            f.adc = f.fields[4];
            f.oadc = f.fields[5];
            f.mt = f.fields[22];
            const std::string &hex = f.fields[24];
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                f.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return f;
    }

    /* A result frame of operation 51 (without STX and ETX). */
    static std::string result(const std::string &trn, const std::string &body, bool breakChecksum = false)
    {
        std::string head = trn + "/";
        /* LEN counts TRN through the checksum: head, LEN, "/R/51/", body,
         * "/" and two checksum characters. */
        size_t len = head.size() + 5 + 6 + body.size() + 1 + 2;
        std::string text = head + pad(len, 5) + "/R/51/" + body + "/";
        unsigned sum = 0;
        for (char c : text)
            sum += static_cast<unsigned char>(c);
        char ck[3];
        snprintf(ck, sizeof ck, "%02X", (sum + (breakChecksum ? 1 : 0)) & 0xFF);
        return text + ck;
    }

private:
    bool inFrame = false;
    std::string frame;
    size_t answered = 0;

    static std::string pad(size_t v, int digits)
    {
        char b[16];
        snprintf(b, sizeof b, "%0*zu", digits, v);
        return b;
    }

    void respond(const SmscFrame &f)
    {
        SmscAnswer a = answers.empty() ? SmscAnswer::ack()
                                       : answers[answered < answers.size() ? answered : answers.size() - 1];
        answered++;
        const std::string trn = f.trn.empty() ? "00" : f.trn;
        const std::string ack = "\x02" + result(trn, "A//" + f.adc + ":010101120000") + "\x03";
        std::vector<std::string> out;
        switch (a.kind) {
        case SmscAnswer::Ack:
            out = {ack};
            break;
        case SmscAnswer::Nack:
            out = {"\x02" + result(trn, "N/" + a.code + "/" + a.text) + "\x03"};
            break;
        case SmscAnswer::Garbage:
            out = {std::string("\x02") + "#!garbage?" + "\x03"};
            break;
        case SmscAnswer::NoiseThenAck:
            out = {"\r\nnoise\xff" + ack};
            break;
        case SmscAnswer::Split:
            out = {ack.substr(0, 7), ack.substr(7, 11), ack.substr(18)};
            break;
        case SmscAnswer::BadChecksum:
            out = {"\x02" + result(trn, "A//" + f.adc + ":010101120000", true) + "\x03"};
            break;
        case SmscAnswer::OtherTransaction:
        case SmscAnswer::OtherThenAck: {
            /* An acknowledgement of some other frame (a late one). */
            std::string other = pad((static_cast<size_t>(std::stoi("0" + trn)) + 50) % 100, 2);
            out = {"\x02" + result(other, "A//" + f.adc + ":010101120000") + "\x03"};
            if (a.kind == SmscAnswer::OtherThenAck)
                out.push_back(ack);
            break;
        }
        case SmscAnswer::Silence:
            return;
        case SmscAnswer::HangUp:
            if (hangUp)
                hangUp();
            return;
        }
        if (output)
            output(out);
    }
};

#endif
