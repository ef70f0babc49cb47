// Writes the seeds of the ISDN fuzz targets: the indications of the
// scripted controller's calls in its fuzz framing, behind a mode byte.
// Built by hand when the scripts change:
//   c++ -std=c++17 -I.. -I../tests make_corpus.cpp ../tests/capi_fake.cpp -lcapi20 -o /tmp/make_corpus
//   /tmp/make_corpus corpus ../../../Libraries/Fax/tests/data/letter.sff
#include <fstream>
#include <iterator>
#include <string>

#include "capi_fake.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    using namespace capi_fake;
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<uint8_t> sff((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::vector<uint8_t>> blocks = {std::vector<uint8_t>(160, 0x55), std::vector<uint8_t>(40, 0xD5)};
    const struct {
        const char *name;
        uint8_t mode;
        std::vector<Step> steps;
    } seeds[] = {
        {"voice", 0x00, voiceCall(1, "0305551234", "0301234567", 0, blocks)},
        {"voice_cleared", 0x20, voiceCall(16, "5551234", "", 0, blocks)},
        {"fax", 0x01, faxCall(17, "030777", "0309999", std::vector<uint8_t>(sff.begin(), sff.begin() + 600), 300, 1,
                              "+1 555 0100")},
        {"ringing", 0x02, hangUpWhileRinging(1, "5551234", "0301234567")},
    };
    for (const auto &s : seeds) {
        std::vector<uint8_t> bytes = Fake::instance().script(0x0101, s.steps);
        bytes.insert(bytes.begin(), s.mode);
        std::ofstream(std::string(argv[1]) + "/" + s.name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
