// The square-root step: the square root of one numeric column into a float column.
#include "transform/transform_kinds.hpp"
#include "transform/transform_macro.hpp"

namespace ruvo {

template <>
Transform<13>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(13) {
  build_math_step<Sqrt32, Sqrt64>(*this, step, column_map, contrib_names,
                                  "sqrt is only for float32/float64 types. not ", ContribCarry::to_output_type);
}

}  // namespace ruvo
