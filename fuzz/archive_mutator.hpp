// Mutation of archive inputs: entries are changed as the schema messages they hold (or as
// bytes), renamed, copied or dropped, and the archive is written again with true checksums,
// so that the mutations reach the loader rather than stopping at the zip reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Pipeline.pb.h"
#include "Tree.pb.h"
#include "fuzz_common.hpp"
#include "proto_mutator.hpp"
#include "util/archive.hpp"
#include "zip_bytes.hpp"

namespace ruvo::fuzz {

// The schema message an entry holds: the pipeline entry is a Pipeline; another
// entry is the first message type that reads its bytes without unknown fields.
inline std::unique_ptr<Message> entry_message(const std::string& name, const std::string& bytes) {
  static const Message* const side_types[] = {
      &spec::TreeEnsembleModel::Model::default_instance(), &spec::Pipeline::default_instance(),
      &spec::Vocabulary::default_instance(), &spec::Float64Array::default_instance(),
      &spec::Float32Array::default_instance(), &spec::Int64Array::default_instance(),
      &spec::StrArray::default_instance(), &spec::BoolArray::default_instance()};
  if (name == pipeline_entry) {
    auto message = std::make_unique<spec::Pipeline>();
    if (message->ParseFromString(bytes)) return message;
    return nullptr;
  }
  for (const Message* type : side_types) {
    std::unique_ptr<Message> message(type->New());
    if (!message->ParseFromString(bytes)) continue;
    std::unique_ptr<Message> known(message->New());
    known->CopyFrom(*message);
    known->DiscardUnknownFields();
    if (known->ByteSizeLong() == bytes.size()) return message;
  }
  return nullptr;
}

// The entries of an input archive; a damaged one (refused by the reader) gives none.
inline ArchiveFiles read_input(const std::uint8_t* data, std::size_t size) {
  try {
    return read_zip_bytes(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::invalid_argument&) {
    return {};
  }
}

// One mutation of the archive in data[0, size); `preferred` entries (the pipeline,
// a target's own entry) are chosen half the time. Returns the new size.
inline std::size_t mutate_archive(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                                  const std::vector<std::string>& preferred) {
  std::mt19937 random(seed);
  const auto pick = [&random](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  const ArchiveFiles files = read_input(data, size);
  if (files.empty() || pick(16) == 0) return LLVMFuzzerMutate(data, size, max_size);

  Entries entries(files.begin(), files.end());
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.first);
  // A name listed twice in `preferred` is chosen twice as often.
  std::vector<std::size_t> favoured;
  for (const std::string& name : preferred) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == name) favoured.push_back(i);
    }
  }
  const std::size_t chosen =
      !favoured.empty() && pick(2) == 0 ? favoured[pick(favoured.size())] : pick(entries.size());
  auto& [name, bytes] = entries[chosen];
  switch (pick(16)) {
    case 0:
      if (entries.size() > 1) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(chosen));
      break;
    case 1: {
      std::pair<std::string, std::string> copy(mutate_string(name, name.size() + 8), bytes);
      entries.push_back(std::move(copy));
      break;
    }
    case 2:
      bytes = entries[pick(entries.size())].second;
      break;
    default: {
      std::unique_ptr<Message> message = entry_message(name, bytes);
      if (message != nullptr && pick(8) != 0) {
        ProtoMutator mutator(random, names);
        for (std::size_t rounds = 1 + pick(3); rounds > 0; --rounds) mutator.mutate(*message);
        bytes = message->SerializeAsString();
      } else {
        bytes = mutate_string(bytes, bytes.size() * 2 + 64);
      }
    }
  }
  const std::string archive = write_stored_zip(entries);
  if (archive.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, archive.data(), archive.size());
  return archive.size();
}

}  // namespace ruvo::fuzz
