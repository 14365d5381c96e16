// The transformation factory: one pipeline step to the object that runs it.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "transform/transform_base.hpp"

namespace ruvo {

// Builds the Transform<N> of the step's oneof case N. A step without a case (or
// with one outside 4..43) logs "unknown Transform type" and becomes the
// undefined step. Only kinds 30 and 33 receive `pipeline`; the others get null.
// Constructor exceptions pass through; never returns an empty pointer.
std::unique_ptr<Transformbase> trans_gene(const spec::Transformation& step, const ArchiveFiles& files,
                                          const ColumnMap& column_map, const std::string& lib_dir,
                                          const ProducerMap& producers, const std::set<std::string>& transformed,
                                          const ContribNames& contrib_names, const spec::Pipeline* pipeline);

}  // namespace ruvo
