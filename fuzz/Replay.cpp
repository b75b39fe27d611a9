// The fuzzer without libFuzzer: runs every input file named on the command
// line, or found in a folder named there, through LLVMFuzzerTestOneInput
// once. A failed check aborts, as it does under libFuzzer; an input that
// cannot be read fails the run, so that a lost corpus is not a pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "fuzz replay: cannot read '%s'\n", file.c_str());
        return false;
    }
    std::printf("%s (%zu bytes)\n", file.c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE|FOLDER...\n", argv[0]);
        return 2;
    }
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code error;
        if (!std::filesystem::is_directory(arg, error)) {
            if (!std::filesystem::is_regular_file(arg, error)) {
                std::fprintf(stderr, "fuzz replay: no file or folder '%s'\n", argv[i]);
                return 1;
            }
            if (!replay(arg)) {
                return 1;
            }
            ++inputs;
            continue;
        }
        // In name order, so that a run is the same on every machine. Hidden
        // files (the placeholder that keeps an empty folder in git) are no input.
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(arg, error)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                files.push_back(entry.path());
            }
        }
        if (error) {
            std::fprintf(stderr, "fuzz replay: cannot list '%s': %s\n", argv[i],
                         error.message().c_str());
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            if (!replay(file)) {
                return 1;
            }
            ++inputs;
        }
    }
    std::printf("%zu inputs replayed\n", inputs);
    return 0;
}
