// Fuzz target: scoring loaded pipelines with arbitrary cells, row counts and flags.
// An input is an archive whose entry "fuzz/rows" holds the call (see score_support.hpp).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "archive_mutator.hpp"
#include "fuzz_common.hpp"
#include "pipeline/pipeline.hpp"
#include "score_support.hpp"

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return ruvo::fuzz::mutate_archive(data, size, max_size, seed,
                                    {ruvo::fuzz::rows_entry, ruvo::fuzz::rows_entry, ruvo::fuzz::pipeline_entry});
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ruvo::ArchiveFiles files = ruvo::fuzz::read_input(data, size);
  const auto rows = files.find(ruvo::fuzz::rows_entry);
  if (rows == files.end()) return 0;
  ruvo::RuvoPipeline pipeline;
  try {
    pipeline.init(files, ruvo::fuzz::lib_dir(), ruvo::fuzz::pipeline_entry, nullptr);
  } catch (const std::exception&) {
    return 0;
  }
  // A call must leave the model as it found it: the same call again gives the same outcome.
  const std::string first = ruvo::fuzz::score(pipeline, rows->second);
  const std::string second = ruvo::fuzz::score(pipeline, rows->second);
  if (first != second) __builtin_trap();
  return 0;
}
