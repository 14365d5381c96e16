// Column type tag of a declared pipeline column.
#pragma once

#include "Column.pb.h"
#include "flexible_type/flex_type_enum.hpp"

namespace ruvo::util {

// The tag of a column declared with the given type member; undefined for no
// member, for array columns and for any case the schema does not know.
flex_type_enum flex_type_enum_from_pb_typecase(spec::Column::TypeCase type_case);

}  // namespace ruvo::util
