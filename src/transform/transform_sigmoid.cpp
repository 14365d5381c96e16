// The sigmoid step: 1 / (1 + e^-x) of one numeric column into a float column;
// contributions pass on unchanged.
#include "transform/transform_kinds.hpp"
#include "transform/transform_macro.hpp"

namespace ruvo {

// An input that is not numeric is reported when the step runs, not at load.
template <>
Transform<10>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(10) {
  build_math_step<Sigmoid32, Sigmoid64>(*this, step, column_map, contrib_names,
                                        "sigmoid is only for float32/float64 types. not ", ContribCarry::shared,
                                        InputReport::when_run);
}

}  // namespace ruvo
