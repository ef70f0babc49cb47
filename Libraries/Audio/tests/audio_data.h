/* Reads a file of the audio tests' reference data. */
#ifndef ZQ_AUDIO_TEST_DATA_H
#define ZQ_AUDIO_TEST_DATA_H

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<uint8_t> AudioTestFile(const std::string &name)
{
    std::ifstream f(std::string(ZQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

#endif
