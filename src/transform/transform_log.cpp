// The log step: the natural logarithm of one numeric column into a float column;
// contributions keep their own type.
#include "transform/transform_kinds.hpp"
#include "transform/transform_macro.hpp"

namespace ruvo {

template <>
Transform<12>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(12) {
  build_math_step<Log32, Log64>(*this, step, column_map, contrib_names, "log is only for numerical types. not ",
                  ContribCarry::in_source_type);
}

}  // namespace ruvo
