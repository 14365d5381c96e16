// The exp and expm1 steps: e^x and e^x - 1 of one numeric column into a float column.
#include "transform/transform_kinds.hpp"
#include "transform/transform_macro.hpp"

namespace ruvo {

// The exp step is built by build_math_step with the Exp32 and Exp64 kernels, passing the error
// text that starts with "exp is only for".
template <>
Transform<7>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                        const std::string&, const ProducerMap&, const std::set<std::string>&,
                        const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(7) {
  build_math_step<Exp32, Exp64>(*this, step, column_map, contrib_names, "exp is only for float32/float64 types. not ",
                  ContribCarry::to_output_type);
}

// The expm1 step uses the same builder and arguments as exp. Only the kernels Expm1_32 and
// Expm1_64 and the error text differ.
template <>
Transform<8>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                        const std::string&, const ProducerMap&, const std::set<std::string>&,
                        const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(8) {
  build_math_step<Expm1_32, Expm1_64>(*this, step, column_map, contrib_names,
                                      "expm1 is only for float32/float64 types. not ", ContribCarry::to_output_type);
}

}  // namespace ruvo
