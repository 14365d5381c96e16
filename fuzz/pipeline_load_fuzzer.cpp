// Fuzz target: loading a pipeline from archive bytes, through the in-memory path into the loader.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>

#include "archive_mutator.hpp"
#include "fuzz_common.hpp"
#include "pipeline/pipeline.hpp"

namespace {

// What the model and the run rely on in every loaded pipeline.
void check_loaded(const ruvo::RuvoPipeline& pipeline) {
  std::set<std::uint64_t> indices;
  for (const auto& [name, entry] : pipeline.column_map) {
    if (entry.second >= pipeline.column_map.size() || !indices.insert(entry.second).second) __builtin_trap();
  }
  if (pipeline.contrib_display_names.size() != pipeline.contrib_columns.size()) __builtin_trap();
  for (const auto& names : {pipeline.feature_names, pipeline.output_names}) {
    for (const std::string& name : names) {
      if (pipeline.column_map.count(name) == 0) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return ruvo::fuzz::mutate_archive(data, size, max_size, seed, {ruvo::fuzz::pipeline_entry});
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ruvo::ArchiveFiles files = ruvo::fuzz::read_input(data, size);
  try {
    ruvo::RuvoPipeline pipeline;
    pipeline.init(files, ruvo::fuzz::lib_dir(), ruvo::fuzz::pipeline_entry, nullptr);
    check_loaded(pipeline);
  } catch (const std::exception&) {
    // A clear error for the caller: what a broken archive must give.
  }
  return 0;
}
