// Temporary directories and runtime library loading over the C library and the dynamic loader.
#include "util/load_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "util/logging.hpp"

namespace ruvo {
namespace util {

// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
// the template. It creates the directory with mode 0700.
std::string mk_tmp_dir() {
  std::string path = "/tmp/tmpdirXXXXXX";
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::logic_error("cannot create a temporary directory under /tmp");
  return std::string(buffer.data());
}

int mk_dir(const std::string& path) { return mkdir(path.c_str(), 0775); }

int unlink_cb(const char* path, const struct stat*, int, struct FTW*) {
  const int result = remove(path);
  if (result != 0) perror(path);
  return result;
}

// FTW_DEPTH visits a directory's contents before the directory itself, so each remove finds it
// empty. FTW_PHYS removes symbolic links instead of following them. A nonzero result from
// unlink_cb stops the walk and is returned.
int rm_dir(const std::string& path) { return nftw(path.c_str(), unlink_cb, 64, FTW_DEPTH | FTW_PHYS); }

bool write_new_file(const std::string& path, const std::string& bytes) {
  // O_EXCL and O_NOFOLLOW make the open fail when the path already exists or is a symbolic link,
  // so only a file this call creates gets written.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  // Short writes resume where they stopped and interrupted ones retry. When a write fails, the
  // partly written file stays and the result is false.
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return close(fd) == 0 && written == bytes.size();
}

std::string get_library_filename(const std::string& base, const std::string&) { return base + ".so"; }

void load_library(const std::string& path, void** handle) {
#ifdef RUVO_NO_DEEPBIND
  // Sanitizer runtimes refuse deep binding.
  const int flags = RTLD_NOW;
#else
  // RTLD_NOW resolves every symbol at load time, so unresolved ones fail here. On failure the
  // handle stays null and the error is only logged.
  const int flags = RTLD_NOW | RTLD_DEEPBIND;
#endif
  *handle = dlopen(path.c_str(), flags);
  if (*handle == nullptr) {
    const char* reason = dlerror();
    RUVO_LOG_ERROR << (reason != nullptr ? reason : "");
    RUVO_LOG_ERROR << "Failed to load " << path << "!";
  }
}

void* get_symbol_from_library(void* handle, const std::string& name) {
  if (handle == nullptr) {
    RUVO_LOG_ERROR << "NULL library handle!";
    return nullptr;
  }
  void* symbol = dlsym(handle, name.c_str());
  if (symbol == nullptr) RUVO_LOG_ERROR << "Failed to load " << name << "!";
  return symbol;
}

}  // namespace util
}  // namespace ruvo
