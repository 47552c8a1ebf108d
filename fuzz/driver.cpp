// Runs a harness over files instead of under libFuzzer: every argument is a
// file or a directory whose files are fed in name order. Built into each
// harness of a normal build, so every build replays the corpora.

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
bool RunFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", p.c_str());
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so ASan sees every read past its end.
    std::vector<uint8_t> exact(data);
    static const uint8_t kNone = 0;
    LLVMFuzzerTestOneInput(exact.empty() ? &kNone : exact.data(), exact.size());
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    int run = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& e : std::filesystem::directory_iterator(arg, ec))
                if (e.is_regular_file())
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto& f : files) {
            if (!RunFile(f))
                return 1;
            ++run;
        }
    }
    if (run == 0) {
        fprintf(stderr, "no input files\n");
        return 1;
    }
    printf("%d inputs run\n", run);
    return 0;
}
