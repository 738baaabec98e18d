// A harness as a plain executable: replays the seed files of the folders
// (or files) named on the command line through the harness, each one whole,
// cut at every length and with each of its bytes changed in two ways, so a
// harness that stops building or a decoder that breaks on its seeds shows
// in an ordinary test run. libFuzzer is not involved; a broken round trip
// aborts as under the fuzzer. Fails when it finds no seed at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// Positions past this are replayed whole and cut, but not changed.
constexpr size_t kMutatedPrefix = 1024;

void run(const std::vector<uint8_t>& bytes) { (void)LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

size_t replay(const std::vector<uint8_t>& seed) {
  size_t runs = 0;
  run(seed);
  ++runs;
  for (size_t n = 0; n < seed.size(); ++n) {
    run(std::vector<uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
    ++runs;
  }
  std::vector<uint8_t> changed = seed;
  for (size_t i = 0; i < std::min(seed.size(), kMutatedPrefix); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xFF}}) {
      changed[i] = static_cast<uint8_t>(seed[i] ^ mask);
      run(changed);
      ++runs;
    }
    changed[i] = seed[i];
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> seeds;
  for (int i = 1; i < argc; ++i) {
    const fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p, ec)) {
        if (e.is_regular_file()) seeds.push_back(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      seeds.push_back(p);
    }
  }
  std::sort(seeds.begin(), seeds.end());
  if (seeds.empty()) {
    std::fprintf(stderr, "fuzz replay: no seed files found\n");
    return 1;
  }
  size_t runs = 0;
  for (const auto& p : seeds) {
    std::ifstream f(p, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", p.c_str());
      return 1;
    }
    runs += replay(bytes);
  }
  std::printf("fuzz replay: %zu seeds, %zu inputs\n", seeds.size(), runs);
  return 0;
}
