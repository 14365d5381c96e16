// Fuzz target: reading arbitrary bytes as a zip archive.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "util/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const ruvo::ArchiveFiles files = ruvo::read_zip_bytes(bytes);
    // A deflated entry can't grow past 1032 bytes per input byte, so larger values mean
    // bytes that were not read from the archive.
    for (const auto& [name, value] : files) {
      if (value.size() > 1032 * size + 1032) __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
    // A damaged entry is refused by name: the expected outcome for most inputs.
  }
  return 0;
}
