// Column type tag of a declared pipeline column.
#include "util/column_type.hpp"

#include <utility>

namespace ruvo::util {

// A linear scan of the eight-entry table maps each listed spec column type case to its
// flex_type_enum tag. Any case the table does not list, including an unset type, falls through to
// UNDEFINED.
flex_type_enum flex_type_enum_from_pb_typecase(spec::Column::TypeCase type_case) {
  static constexpr std::pair<spec::Column::TypeCase, flex_type_enum> table[] = {
      {spec::Column::kBoolType, flex_type_enum::BOOL},
      {spec::Column::kInt32Type, flex_type_enum::INT32},
      {spec::Column::kInt64Type, flex_type_enum::INT64},
      {spec::Column::kFloat32Type, flex_type_enum::FLOAT32},
      {spec::Column::kFloat64Type, flex_type_enum::FLOAT64},
      {spec::Column::kStrType, flex_type_enum::STRING},
      {spec::Column::kDatetimeType, flex_type_enum::DATETIME},
      {spec::Column::kImageType, flex_type_enum::IMAGE},
  };
  for (const auto& [known_case, tag] : table) {
    if (known_case == type_case) return tag;
  }
  // An unknown case throws nothing, so UNDEFINED is the only signal of it.
  return flex_type_enum::UNDEFINED;
}

}  // namespace ruvo::util
