// Leak driver: many loads and scoring calls under LeakSanitizer, with the heap required to stay flat.
// Usage: leak_check <folder of archives holding a "fuzz/rows" call> [loads] [calls]
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "pipeline/pipeline.hpp"
#include "score_support.hpp"
#include "util/archive.hpp"

namespace {

struct Sample {
  std::string name;
  ruvo::ArchiveFiles files;
  std::string rows;
};

std::vector<Sample> read_samples(const std::filesystem::path& folder) {
  std::vector<Sample> samples;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    try {
      Sample sample{entry.path().filename().string(), ruvo::read_zip_bytes(bytes), ""};
      const auto rows = sample.files.find(ruvo::fuzz::rows_entry);
      if (rows != sample.files.end()) sample.rows = rows->second;
      samples.push_back(std::move(sample));
    } catch (const std::exception&) {
    }
  }
  return samples;
}

std::unique_ptr<ruvo::RuvoPipeline> load(const Sample& sample) {
  auto pipeline = std::make_unique<ruvo::RuvoPipeline>();
  try {
    pipeline->init(sample.files, ruvo::fuzz::lib_dir(), ruvo::fuzz::pipeline_entry, nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
  return pipeline;
}

// The same call with each flag set in turn: plain, contributions, on original features, verbose.
std::string with_flags(std::string rows, std::size_t call) {
  static const unsigned char flags[] = {0, 1, 3, 2, 8};
  if (rows.size() < 2) rows.resize(2, '\2');
  rows[0] = static_cast<char>(flags[call % 5]);
  return rows;
}

// Heap bytes in use once the work has run `warm_up` times, and again after `rounds` more.
template <typename Work>
bool stays_flat(const char* what, std::size_t rounds, Work work) {
  const std::size_t warm_up = rounds / 10;
  for (std::size_t i = 0; i < warm_up; ++i) work(i);
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  for (std::size_t i = warm_up; i < rounds; ++i) work(i);
  const std::size_t after = __sanitizer_get_current_allocated_bytes();
  const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
  std::printf("%-8s %7zu times: heap %zu -> %zu bytes (%+lld)\n", what, rounds, before, after, growth);
  // Allocator caches may hold a few pages; a leak per round would be far larger.
  return growth < 64 * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <archive folder> [loads] [calls]\n", argv[0]);
    return 2;
  }
  const std::vector<Sample> samples = read_samples(argv[1]);
  const std::size_t loads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const std::size_t calls = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000;
  std::vector<std::unique_ptr<ruvo::RuvoPipeline>> pipelines;
  std::vector<const Sample*> loaded;
  for (const Sample& sample : samples) {
    if (auto pipeline = load(sample)) {
      pipelines.push_back(std::move(pipeline));
      loaded.push_back(&sample);
    }
  }
  if (pipelines.empty()) {
    std::fprintf(stderr, "no loadable archive in %s\n", argv[1]);
    return 2;
  }
  std::printf("%zu archives, %zu of them load\n", samples.size(), pipelines.size());
  std::size_t scored = 0;
  const bool loads_flat = stays_flat("loads", loads, [&](std::size_t i) { load(samples[i % samples.size()]); });
  const bool calls_flat = stays_flat("predicts", calls, [&](std::size_t i) {
    const std::size_t k = i % pipelines.size();
    scored += ruvo::fuzz::score(*pipelines[k], with_flags(loaded[k]->rows, i / pipelines.size())).size();
  });
  std::printf("%zu bytes of results\n", scored);
  // LeakSanitizer reports at exit whatever nothing points to any more.
  return loads_flat && calls_flat ? 0 : 1;
}
