// Temporary directories and runtime library loading for the steps that hand
// model files to libraries loaded while the pipeline loads.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <string>

namespace ruvo {
namespace util {

// A fresh owner-only directory "/tmp/tmpdirXXXXXX"; std::logic_error when it cannot be made.
std::string mk_tmp_dir();

// mkdir with mode 0775: 0, or -1 on failure (nothing logged).
int mk_dir(const std::string& path);

// Removes the tree depth-first without following links: 0, or the first failing result.
int rm_dir(const std::string& path);

// The tree walk's callback: removes one entry, perror on failure.
int unlink_cb(const char* path, const struct stat* status, int kind, struct FTW* position);

// Creates `path` as a new file (never through a link, never over an existing entry)
// holding `bytes`; false when it cannot be created or written whole.
bool write_new_file(const std::string& path, const std::string& bytes);

// base + ".so"; the second ending is not used.
std::string get_library_filename(const std::string& base, const std::string& other_ending);

// dlopen with immediate and deep binding; null in *handle on failure, with two ERROR lines.
void load_library(const std::string& path, void** handle);

// dlsym of `name`, or null with an ERROR line.
void* get_symbol_from_library(void* handle, const std::string& name);

}  // namespace util
}  // namespace ruvo
