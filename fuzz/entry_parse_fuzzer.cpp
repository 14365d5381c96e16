// Fuzz target: parsing arbitrary bytes as each kind of archive entry.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Pipeline.pb.h"
#include "Tree.pb.h"
#include "util/archive.hpp"

namespace {

template <class Message>
void parse(const std::string& bytes) {
  try {
    const Message message = ruvo::util::parse_entry_bytes<Message>(bytes, "fuzz.pb");
    // What parsed must serialise again.
    (void)message.SerializeAsString();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

// The first byte chooses the entry kind, the rest are the entry's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: parse<ruvo::spec::Pipeline>(bytes); break;
    case 1: parse<ruvo::spec::TreeEnsembleModel::Model>(bytes); break;
    case 2: parse<ruvo::spec::Vocabulary>(bytes); break;
    case 3: parse<ruvo::spec::BoolArray>(bytes); break;
    case 4: parse<ruvo::spec::Int32Array>(bytes); break;
    case 5: parse<ruvo::spec::Int64Array>(bytes); break;
    case 6: parse<ruvo::spec::Float32Array>(bytes); break;
    case 7: parse<ruvo::spec::Float64Array>(bytes); break;
    case 8: parse<ruvo::spec::StrArray>(bytes); break;
    default: parse<ruvo::spec::Transformation>(bytes); break;
  }
  return 0;
}
