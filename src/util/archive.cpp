// Reading a pipeline archive (zip) into memory through minizip's 64-bit calls, from a file or from bytes.
#include "util/archive.hpp"

#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/logging.hpp"

namespace ruvo {
namespace {

struct ArchiveCloser {
  void operator()(void* archive) const { unzClose(archive); }
};
using ArchiveHandle = std::unique_ptr<void, ArchiveCloser>;

// Names up to 4095 bytes fit the first read; longer ones (zip allows 65535)
// are read again into a buffer of their size, so no name is ever cut.
constexpr uLong name_buffer_size = 4096;

// Bytes asked of one read call; the entry grows by what each call returns.
constexpr unsigned read_chunk_size = 1u << 20;

// The recorded size is only a hint for reserving room, and a bounded one: a
// forged size in a tiny archive must not claim gigabytes of address space (a
// process under an address-space limit would fail there), while past the bound
// a true size costs only the copies of a doubling buffer.
constexpr ZPOS64_T largest_reserve = ZPOS64_T{1} << 26;

[[noreturn]] void throw_damaged_entry(const std::string& name, const std::string& what) {
  throw std::invalid_argument("Damaged archive entry \"" + name + "\": " + what);
}

// The current entry's information and its name (up to its first NUL byte);
// false when the directory record can't be read.
bool read_entry_info(unzFile archive, unz_file_info64& info, std::string& name) {
  std::vector<char> buffer(name_buffer_size);
  if (unzGetCurrentFileInfo64(archive, &info, buffer.data(), name_buffer_size, nullptr, 0, nullptr,
                              0) != UNZ_OK) {
    return false;
  }
  if (info.size_filename >= name_buffer_size) {
    buffer.resize(info.size_filename + 1);
    if (unzGetCurrentFileInfo64(archive, &info, buffer.data(), buffer.size(), nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      return false;
    }
  }
  const std::size_t stored = std::min<std::size_t>(info.size_filename, buffer.size());
  name.assign(buffer.data(), strnlen(buffer.data(), stored));
  return true;
}

// The current entry's uncompressed bytes, checked against its recorded size
// and CRC. minizip never yields more than the recorded size, so reading stops
// there; fewer bytes mean the data ended early.
std::string read_entry_data(unzFile archive, const unz_file_info64& info, const std::string& name) {
  if (unzOpenCurrentFile(archive) != UNZ_OK) throw_damaged_entry(name, "its data can't be opened");
  std::string data;
  data.reserve(std::min(info.uncompressed_size, largest_reserve));
  while (data.size() < info.uncompressed_size) {
    const std::size_t filled = data.size();
    const auto wanted =
        static_cast<unsigned>(std::min<ZPOS64_T>(info.uncompressed_size - filled, read_chunk_size));
    data.resize(filled + wanted);
    const int read = unzReadCurrentFile(archive, data.data() + filled, wanted);
    if (read < 0) {
      unzCloseCurrentFile(archive);
      throw_damaged_entry(name, "its data can't be read (minizip error " + std::to_string(read) + ")");
    }
    data.resize(filled + static_cast<std::size_t>(read));
    if (read == 0) break;
  }
  const int closed = unzCloseCurrentFile(archive);
  if (data.size() != info.uncompressed_size) {
    throw_damaged_entry(name, std::to_string(data.size()) + " of its " +
                                  std::to_string(info.uncompressed_size) + " bytes could be read");
  }
  if (closed == UNZ_CRCERROR) throw_damaged_entry(name, "CRC mismatch");
  if (closed != UNZ_OK) throw_damaged_entry(name, "its data can't be read to the end");
  return data;
}

// Every entry of an opened archive (none when it couldn't be opened).
ArchiveFiles read_entries(const ArchiveHandle& archive) {
  ArchiveFiles files;
  if (!archive) return files;
  unz_global_info64 global_info;
  if (unzGetGlobalInfo64(archive.get(), &global_info) != UNZ_OK) return files;

  unz_file_info64 info;
  std::string name;
  for (ZPOS64_T entry = 0; entry < global_info.number_entry; ++entry) {
    if (!read_entry_info(archive.get(), info, name)) break;
    // Empty entries (directories among them) are never opened.
    files[name] = info.uncompressed_size == 0 ? std::string()
                                              : read_entry_data(archive.get(), info, name);
    if (unzGoToNextFile(archive.get()) != UNZ_OK) break;
  }
  return files;
}

// minizip's file functions over bytes held in memory: reads stop at the end,
// seeks outside the bytes fail, nothing is ever written.
struct MemoryStream {
  const std::string* bytes;
  ZPOS64_T position;
};

voidpf memory_open(voidpf, const void* stream, int mode) {
  return (mode & ZLIB_FILEFUNC_MODE_WRITE) != 0 ? nullptr : const_cast<void*>(stream);
}

uLong memory_read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& memory = *static_cast<MemoryStream*>(stream);
  const ZPOS64_T left = memory.bytes->size() - memory.position;
  const auto length = static_cast<uLong>(std::min<ZPOS64_T>(size, left));
  if (length > 0) std::memcpy(buffer, memory.bytes->data() + memory.position, length);
  memory.position += length;
  return length;
}

uLong memory_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T memory_tell(voidpf, voidpf stream) { return static_cast<MemoryStream*>(stream)->position; }

long memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& memory = *static_cast<MemoryStream*>(stream);
  const ZPOS64_T size = memory.bytes->size();
  ZPOS64_T base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = memory.position;
  else if (origin == ZLIB_FILEFUNC_SEEK_END) base = size;
  else if (origin != ZLIB_FILEFUNC_SEEK_SET) return -1;
  if (offset > size - base) return -1;
  memory.position = base + offset;
  return 0;
}

int memory_close(voidpf, voidpf) { return 0; }

int memory_error(voidpf, voidpf) { return 0; }

}  // namespace

ArchiveFiles read_zip(const std::string& archive_path) {
  return read_entries(ArchiveHandle(unzOpen64(archive_path.c_str())));
}

ArchiveFiles read_zip_bytes(const std::string& archive_bytes) {
  MemoryStream stream{&archive_bytes, 0};
  zlib_filefunc64_def functions{memory_open, memory_read, memory_write, memory_tell,
                                memory_seek, memory_close, memory_error, nullptr};
  return read_entries(ArchiveHandle(unzOpen2_64(&stream, &functions)));
}

namespace util {

void throw_unparsable_entry(const std::string& entry_name, const std::string& type_name) {
  throw std::invalid_argument("Archive entry \"" + entry_name + "\" does not parse as " + type_name);
}

const std::string& side_entry(const ArchiveFiles& files, const std::string& entry_name) {
  const auto found = files.find(entry_name);
  if (found == files.end()) {
    RUVO_LOG_ERROR << "the archive has no side entry \"" << entry_name << "\"";
    throw std::out_of_range("map::at");
  }
  return found->second;
}

}  // namespace util
}  // namespace ruvo
