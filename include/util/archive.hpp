// Reading a pipeline archive (zip) into memory, and parsing its entries as schema messages.
#pragma once

#include <map>
#include <string>

namespace ruvo {

// Entry name, exactly as the archive stores it, to the entry's bytes. Keys
// compare byte-wise, so a walk sees entries in name order, not archive order.
using ArchiveFiles = std::map<std::string, std::string>;

// Every entry of the zip archive at `archive_path`. A path that can't be opened
// or isn't a zip archive gives an empty map; of two entries of one name the
// later one wins. An entry whose data can't be read whole or fails its checksum
// throws std::invalid_argument naming the entry: steps must never see damaged bytes.
ArchiveFiles read_zip(const std::string& archive_path);

// As read_zip, over the bytes of a whole zip archive held in memory.
ArchiveFiles read_zip_bytes(const std::string& archive_bytes);

namespace util {

[[noreturn]] void throw_unparsable_entry(const std::string& entry_name, const std::string& type_name);

// The bytes of the side entry `entry_name`. An absent entry writes an ERROR line
// naming it, then throws std::out_of_range ("map::at") as a plain lookup would.
const std::string& side_entry(const ArchiveFiles& files, const std::string& entry_name);

// The bytes of archive entry `entry_name` parsed as `Message`; bytes that don't
// parse throw std::invalid_argument naming the entry, rather than going on
// with a partly filled message.
template <class Message>
Message parse_entry_bytes(const std::string& bytes, const std::string& entry_name) {
  Message message;
  if (!message.ParseFromString(bytes)) throw_unparsable_entry(entry_name, message.GetTypeName());
  return message;
}

// The entry `entry_name` parsed as `Message`. An absent entry throws
// std::out_of_range ("map::at"); a damaged one as parse_entry_bytes.
template <class Message>
Message parse_entry(const ArchiveFiles& files, const std::string& entry_name) {
  return parse_entry_bytes<Message>(files.at(entry_name), entry_name);
}

}  // namespace util
}  // namespace ruvo
