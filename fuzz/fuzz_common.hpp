// What the fuzz targets and the leak driver share: the pipeline entry name and the library directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace ruvo::fuzz {

inline const char* const pipeline_entry = "ruvo/pipeline.pb";

// An empty folder as the library directory, removed at exit: steps that need
// resources from it fail to load, as they do with a wrong directory.
inline const std::string& lib_dir() {
  struct Folder {
    std::string path;
    Folder() {
      char name[] = "/tmp/ruvo_fuzz_lib_XXXXXX";
      const char* made = mkdtemp(name);
      path = made != nullptr ? made : "/nonexistent";
    }
    ~Folder() { rmdir(path.c_str()); }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace ruvo::fuzz
