// The linear blender step: accepted by loading, it computes nothing when run.
#include "transform/transform_kinds.hpp"

namespace ruvo {

template <>
Transform<40>::Transform(const spec::Transformation&, const ArchiveFiles&, const ColumnMap&, const std::string&,
                         const ProducerMap&, const std::set<std::string>&, const ContribNames&, const spec::Pipeline*)
    : Transformbase(40) {
  // Stored archives carry weights that no run ever used; none are kept.
  op = [](RuvoFrame&, bool, bool, bool) {};
}

}  // namespace ruvo
