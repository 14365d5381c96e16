// The library directory handed to pipelines loaded by the fuzz targets: an empty folder.
#pragma once

#include <stdlib.h>

#include <string>

namespace ruvo::fuzz {

// Steps that need resources from it fail to load, as they do with a wrong directory.
inline const std::string& lib_dir() {
  static const std::string folder = [] {
    char name[] = "/tmp/ruvo_fuzz_lib_XXXXXX";
    const char* made = mkdtemp(name);
    return std::string(made != nullptr ? made : "/nonexistent");
  }();
  return folder;
}

}  // namespace ruvo::fuzz
