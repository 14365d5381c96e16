// The transformation factory: a table of one builder per oneof case.
#include "pipeline/trans_gene.hpp"

#include <array>
#include <utility>

#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

using Builder = std::unique_ptr<Transformbase> (*)(const spec::Transformation&, const ArchiveFiles&,
                                                   const ColumnMap&, const std::string&, const ProducerMap&,
                                                   const std::set<std::string>&, const ContribNames&,
                                                   const spec::Pipeline*);

// The table holds one builder for each type case from 0 through kind_count - 1.
constexpr std::size_t kind_count = 44;

std::string joined(const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::string text;
  // Example: ["a", "b"] gives "a, b"; no names give an empty string.
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// A kind not built yet loads, and fails with its name when the pipeline runs;
// the ERROR line says which step that is.
std::unique_ptr<Transformbase> pending_kind(std::uint32_t type_case, const spec::Transformation& step) {
  const std::string message = std::string(transform_kind_name(type_case)) + " transform is not built";
  RUVO_LOG_ERROR << message << ": the step reading [" << joined(step.inputs()) << "] and writing ["
                 << joined(step.outputs()) << "] cannot be scored by this build; predict fails when it runs";
  // The transform loads normally, so loading a pipeline with an unbuilt kind succeeds; only its op
  // fails when the step runs.
  auto transform = std::make_unique<Transformbase>(type_case);
  transform->op = failing_op(message);
  return transform;
}

template <int N>
std::unique_ptr<Transformbase> build(const spec::Transformation& step, const ArchiveFiles& files,
                                     const ColumnMap& column_map, const std::string& lib_dir,
                                     const ProducerMap& producers, const std::set<std::string>& transformed,
                                     const ContribNames& contrib_names, const spec::Pipeline* pipeline) {
  // This is decided at compile time, so an unbuilt kind instantiates only pending_kind and needs
  // no Transform<N>.
  if constexpr (is_built_kind<N>) {
    // Only the nested-pipeline and new-column kinds see the pipeline being loaded.
    const spec::Pipeline* passed = (N == 30 || N == 33) ? pipeline : nullptr;
    auto transform = std::make_unique<Transform<N>>(step, files, column_map, lib_dir, producers, transformed,
                                                    contrib_names, passed);
    // type_case is set after construction, and touches_named_columns_only reads it when the column
    // plan is built.
    transform->type_case = N;
    return transform;
  } else {
    return pending_kind(N, step);
  }
}

template <std::size_t... N>
constexpr std::array<Builder, kind_count> make_builders(std::index_sequence<N...>) {
  // The pack expands to &build<0>, &build<1> and so on, so entry N of the table builds type case
  // N.
  return {{&build<static_cast<int>(N)>...}};
}

constexpr std::array<Builder, kind_count> builders = make_builders(std::make_index_sequence<kind_count>{});

}  // namespace

std::unique_ptr<Transformbase> trans_gene(const spec::Transformation& step, const ArchiveFiles& files,
                                          const ColumnMap& column_map, const std::string& lib_dir,
                                          const ProducerMap& producers, const std::set<std::string>& transformed,
                                          const ContribNames& contrib_names, const spec::Pipeline* pipeline) {
  std::size_t type_case = static_cast<std::size_t>(step.Type_case());
  // Type cases below 4 or beyond the table are logged and sent to entry 0 rather than indexing out
  // of range.
  if (type_case < 4 || type_case >= kind_count) {
    RUVO_LOG_ERROR << "unknown Transform type";
    type_case = 0;
  }
  return builders[type_case](step, files, column_map, lib_dir, producers, transformed, contrib_names, pipeline);
}

}  // namespace ruvo
