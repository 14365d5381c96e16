// Side-entry arrays to list values.
#include "pipeline/side_array.hpp"

#include <map>

#include "util/archive.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

template <typename Array, typename Element>
flexible_type numbers_to_list(const std::string& bytes, const std::string& entry_name, flex_type_enum type) {
  const auto array = util::parse_entry_bytes<Array>(bytes, entry_name);
  // The list is created with values_size elements of the given type, then each element is
  // overwritten in order.
  flexible_type list(static_cast<std::size_t>(array.values_size()), type);
  flex_list& elements = list.get_list();
  // Each value is cast to Element before it is wrapped, e.g. int64 array values to std::int64_t.
  for (int i = 0; i < array.values_size(); ++i) elements[i] = flexible_type(static_cast<Element>(array.values(i)));
  return list;
}

flexible_type bools_to_list(const std::string& bytes, const std::string& entry_name) {
  const auto array = util::parse_entry_bytes<spec::BoolArray>(bytes, entry_name);
  flexible_type list(static_cast<std::size_t>(array.values_size()), flex_type_enum::BOOL);
  flex_list& elements = list.get_list();
  // Each bool is stored through from_bool_byte as the byte 1 or 0.
  for (int i = 0; i < array.values_size(); ++i) elements[i] = flexible_type::from_bool_byte(array.values(i) ? 1 : 0);
  return list;
}

flexible_type strings_to_list(const std::string& bytes, const std::string& entry_name) {
  const auto array = util::parse_entry_bytes<spec::StrArray>(bytes, entry_name);
  // One shared value per distinct text.
  std::map<std::string, flexible_type> distinct;
  // emplace keeps the first value made for each text; later repeats of the same text are skipped.
  for (const std::string& text : array.values()) distinct.emplace(text, flexible_type(text));
  flexible_type list(static_cast<std::size_t>(array.values_size()), flex_type_enum::STRING);
  flex_list& elements = list.get_list();
  // at() cannot miss here, because every text of the array was inserted above.
  for (int i = 0; i < array.values_size(); ++i) elements[i] = distinct.at(array.values(i));
  return list;
}

flexible_type load_named(const std::string& bytes, spec::DataType data_type, const std::string& entry_name) {
  switch (data_type) {
    case spec::BOOL: return bools_to_list(bytes, entry_name);
    case spec::INT32: return numbers_to_list<spec::Int32Array, std::int32_t>(bytes, entry_name, flex_type_enum::INT32);
    case spec::INT64: return numbers_to_list<spec::Int64Array, std::int64_t>(bytes, entry_name, flex_type_enum::INT64);
    case spec::FLOAT32: return numbers_to_list<spec::Float32Array, float>(bytes, entry_name, flex_type_enum::FLOAT32);
    case spec::FLOAT64: return numbers_to_list<spec::Float64Array, double>(bytes, entry_name, flex_type_enum::FLOAT64);
    case spec::STR: return strings_to_list(bytes, entry_name);
    // An unknown data type is logged and yields a default flexible_type instead of throwing, so
    // the caller receives a value either way.
    default:
      RUVO_LOG_ERROR << "unknown data type";
      return flexible_type();
  }
}

}  // namespace

flexible_type load(const std::string& bytes, spec::DataType data_type) {
  // Bytes given without an entry name are reported as "side array" in parse errors.
  return load_named(bytes, data_type, "side array");
}

flexible_type load(const ArchiveFiles& files, const spec::ExternalData& data) {
  // The entry's file name selects the bytes and also names the entry in parse errors.
  return load_named(util::side_entry(files, data.file_name()), data.data_type(), data.file_name());
}

}  // namespace ruvo
