// Turns the linker's Intel HEX output into the flat firmware image: every
// byte at its absolute address from 0x0000, every byte the code does not
// define set to the fill value. Unlike objcopy (which starts at the lowest
// used address) and makebin (which fills with 0xFF), nothing moves.
//
// Usage: pack-image <in.ihx> <out.bix> <image size> <fill byte>
// Fails, writing nothing, on a malformed record, a byte outside the image or
// two records that define the same byte.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool parseBytes(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool parseNumber(const char* text, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    long size = 0;
    long fill = 0;
    if (argc != 5 || !parseNumber(argv[3], size) || !parseNumber(argv[4], fill) || size <= 0 ||
        size > 0x10000 || fill < 0 || fill > 0xFF) {
        std::cerr << "usage: pack-image <in.ihx> <out.bix> <image size> <fill byte>\n";
        return 2;
    }

    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "pack-image: cannot read " << argv[1] << "\n";
        return 1;
    }

    std::vector<uint8_t> image(static_cast<size_t>(size), static_cast<uint8_t>(fill));
    std::vector<bool> defined(image.size(), false);
    std::string line;
    int lineNo = 0;
    bool ended = false;
    std::vector<uint8_t> rec;
    while (std::getline(in, line)) {
        ++lineNo;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        if (ended || line[0] != ':' || !parseBytes(line.substr(1), rec) || rec.size() < 5 ||
            rec.size() != 5u + rec[0]) {
            std::cerr << argv[1] << ":" << lineNo << ": malformed record\n";
            return 1;
        }
        uint8_t sum = 0;
        for (uint8_t b : rec)
            sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) {
            std::cerr << argv[1] << ":" << lineNo << ": checksum mismatch\n";
            return 1;
        }
        const unsigned address = rec[1] * 256u + rec[2];
        switch (rec[3]) {
        case 0x00:
            for (unsigned i = 0; i < rec[0]; ++i) {
                const unsigned at = address + i;
                if (at >= image.size()) {
                    std::cerr << argv[1] << ":" << lineNo << ": byte at 0x" << std::hex << at
                              << " lies outside the image\n";
                    return 1;
                }
                if (defined[at]) {
                    std::cerr << argv[1] << ":" << lineNo << ": byte at 0x" << std::hex << at
                              << " is defined twice\n";
                    return 1;
                }
                defined[at] = true;
                image[at] = rec[4 + i];
            }
            break;
        case 0x01:
            ended = true;
            break;
        default:
            // Segment and linear-address records would place code above 64 KB.
            std::cerr << argv[1] << ":" << lineNo << ": unsupported record type\n";
            return 1;
        }
    }
    if (!ended) {
        std::cerr << argv[1] << ": no end record\n";
        return 1;
    }

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        std::cerr << "pack-image: cannot write " << argv[2] << "\n";
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
