// Tokeniser resource files written at test time into a fresh library directory.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Map.pb.h"
#include "Text.pb.h"
#include "util/load_library.hpp"

namespace ruvo::testing {

// Owns a fresh temporary directory and removes it in the destructor; copying is deleted so two
// objects never remove the same directory.
class TokenizerFiles {
 public:
  // All resource files go under pytorch_vocab_pb inside lib_dir, and lib_dir is what the
  // tokenisers are given.
  TokenizerFiles() : lib_dir(util::mk_tmp_dir()) { util::mk_dir(lib_dir + "/pytorch_vocab_pb"); }
  ~TokenizerFiles() { util::rm_dir(lib_dir); }
  TokenizerFiles(const TokenizerFiles&) = delete;
  TokenizerFiles& operator=(const TokenizerFiles&) = delete;

  std::string path(const std::string& file) const { return lib_dir + "/pytorch_vocab_pb/" + file; }

  void write(const std::string& file, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // later load; an existing file is overwritten.
    std::ofstream(path(file), std::ios::binary) << bytes;
  }

  // Ids in list order.
  void vocabulary(const std::string& file, const std::vector<std::string>& tokens) const {
    spec::Vocabulary message;
    // If a token repeats, the later index overwrites the earlier one.
    for (std::size_t i = 0; i < tokens.size(); ++i) (*message.mutable_voc())[tokens[i]] = static_cast<int>(i);
    write(file, message.SerializeAsString());
  }

  // The three merge files of `model`: (first, second, rank) per merge.
  void merges(const std::string& model, const std::vector<std::tuple<std::string, std::string, int>>& entries) const {
    spec::StrArray first;
    spec::StrArray second;
    spec::Int32Array rank;
    for (const auto& [a, b, r] : entries) {
      first.add_values(a);
      second.add_values(b);
      rank.add_values(r);
    }
    // The -1, -2 and -3 files hold first pieces, second pieces and ranks, aligned by index.
    write(model + "-merges-1.pb", first.SerializeAsString());
    write(model + "-merges-2.pb", second.SerializeAsString());
    write(model + "-merges-3.pb", rank.SerializeAsString());
  }

  const std::string lib_dir;
};

}  // namespace ruvo::testing
