// The undefined step: stands in for a step whose kind is not set and fails when run.
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

template <>
Transform<0>::Transform(const spec::Transformation&, const ArchiveFiles&, const ColumnMap&, const std::string&,
                        const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                        const spec::Pipeline*)
    : Transformbase(0) {
  const std::string name = "undefine";
  op = unsupported_op(name + " transform");
}

}  // namespace ruvo
