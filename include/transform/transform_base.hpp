// The shape every pipeline step shares: the transformation object, its
// operations, contribution names and flags, and the helpers every kind uses.
//
// Adding a step kind N (see transform_kinds.def for the numbers):
//   1. write src/transform/transform_<kind>.cpp, which includes
//      "transform/transform_kinds.hpp" and defines (leave unused parameters unnamed)
//        template <>
//        Transform<N>::Transform(const spec::Transformation& step, const ArchiveFiles& files,
//                                const ColumnMap& column_map, const std::string& lib_dir,
//                                const ProducerMap& producers, const std::set<std::string>& transformed,
//                                const ContribNames& contrib_names, const spec::Pipeline* pipeline)
//            : Transformbase(N) {
//          if (!has_enough_columns(step, 1, 1, *this)) return;
//          const auto& input = column_map.at(step.inputs(0));   // std::out_of_range "map::at"
//          const bool served = dispatch_type(NumericTypes{}, input.first, [&](auto in) {
//            using In = typename decltype(in)::type;             // the cell type: int, long, ...
//            op = get_<kind>_func<In>(...);
//          });
//          if (!served) op = unsupported_op("<kind>: unsupported type");
//        }
//      Side data that does not fit fails the load with load_error(...).
//   2. in include/transform/transform_kinds.def change the kind's line from
//      PENDING to BUILT. Nothing else: the factory picks it up. Tests that
//      construct Transform<N> directly include "transform/transform_kinds.hpp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Pipeline.pb.h"
#include "flexible_type/flex_type_enum.hpp"
#include "flexible_type/flexible_type.hpp"
#include "flexible_type/ruvo_frame.hpp"
#include "util/archive.hpp"

namespace ruvo {

// Output column name to the step that writes it (pointers into the message being loaded).
using ProducerMap = std::map<std::string, const spec::Transformation*>;

// Two flags kept with every contribution column name, compared origin first.
struct ShapleyTransform {
  std::uint8_t origin = 0;
  std::uint8_t original_feature = 0;
};

inline bool operator<(const ShapleyTransform& a, const ShapleyTransform& b) {
  return std::tie(a.origin, a.original_feature) < std::tie(b.origin, b.original_feature);
}
inline bool operator==(const ShapleyTransform& a, const ShapleyTransform& b) {
  return a.origin == b.origin && a.original_feature == b.original_feature;
}
inline bool operator!=(const ShapleyTransform& a, const ShapleyTransform& b) { return !(a == b); }

// Published contribution names: name to flags, in name order.
using ContribNames = std::map<std::string, ShapleyTransform>;
using ContribEntry = std::pair<std::string, ShapleyTransform>;
using ContribEntries = std::vector<ContribEntry>;
// (new contribution name, flags) to the source contribution name of a one-input step.
using ContribMapping = std::map<ContribEntry, std::string>;
// The same for steps with several inputs: one source name per input.
using ContribMultiMapping = std::map<ContribEntry, std::vector<std::string>>;

// Called with the frame and the flags contribs, contribs_original, verbose.
using TransformOp = std::function<void(RuvoFrame&, bool, bool, bool)>;

// One pipeline step, built once at load; no virtual functions.
struct Transformbase {
  explicit Transformbase(std::uint32_t kind = 0) : type_case(kind) {}

  TransformOp op;
  TransformOp contrib_op;
  ContribEntries contrib_entries;
  bool has_contrib = false;
  std::uint32_t type_case = 0;
  // Columns the op reads, where they may go beyond those the step names (a tree model's features).
  std::vector<std::uint64_t> unnamed_reads;
};

// The step kind N (the oneof case of its Transformation); one constructor per
// kind, defined in that kind's source file.
template <int N>
struct Transform : Transformbase {
  Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
            const std::string& lib_dir, const ProducerMap& producers, const std::set<std::string>& transformed,
            const ContribNames& contrib_names, const spec::Pipeline* pipeline);
};

// The oneof field name of kind N ("exp_op"), "undefined" outside 4..43.
const char* transform_kind_name(std::uint32_t type_case);

// An op that throws std::runtime_error(message) when run, and writes nothing now;
// for kinds whose ERROR line at load differs from the message thrown when run.
TransformOp failing_op(std::string message);

// A configuration the step cannot serve: writes an ERROR line with `message`
// (from the caller's file and line) and returns an op that throws
// std::runtime_error(message) when run.
TransformOp unsupported_op(const std::string& message, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE());

// Broken side data or a step that cannot be loaded: an ERROR line, then
// std::invalid_argument(message), which fails the load (ValueError in Python).
[[noreturn]] void load_error(const std::string& message, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE());

// Where the system would end the process: the same ERROR line, then
// std::runtime_error(message) for the caller (RuntimeError in Python).
[[noreturn]] void fatal_error(const std::string& message, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE());

// True when the step names at least `inputs` inputs and `outputs` outputs.
// Otherwise the step cannot be served: an ERROR line now, and `transform.op`
// throws when run; the constructor should then return.
bool has_enough_columns(const spec::Transformation& step, int inputs, int outputs, Transformbase& transform,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Whether a carried contribution name keeps the origin flag of its source.
enum class ContribOrigin { cleared, kept };

// Carries contributions through a one-input one-output step: every published
// "contrib_<feature>\t<input>" becomes "contrib_<feature>\t<output>" with the
// source's original_feature and, unless `origin` is kept, origin 0; appends the
// new entries to `contrib_entries`.
ContribMapping get_contrib_mapping(const ContribNames& contrib_names, const std::string& input,
                                   const std::string& output, ContribEntries& contrib_entries,
                                   ContribOrigin origin = ContribOrigin::cleared);

// The source column of every mapping entry a contribution call processes (entries
// mapped onto original features only with contribs_original), each with its new
// name, in mapping order. Taken together before a step appends anything, so a new
// name equal to a source name still finds the source. An absent source throws
// std::out_of_range("map::at").
std::vector<std::pair<const std::string*, flexible_col>> contrib_sources(const ContribMapping& mapping,
                                                                         const RuvoFrame& frame,
                                                                         bool contribs_original);

// The contribution op that hands each new contribution column its source's
// storage (no copy of the values). Entries mapped onto original features are
// skipped unless contribs_original is set. Every source is read before any
// column is appended, so a new name equal to a source name still gets the source.
TransformOp copy_contrib_op(ContribMapping mapping);

// ---- Element types, chosen once per step ----

// Cell type of each tag that has storage.
template <flex_type_enum T> struct cell_type;
template <> struct cell_type<flex_type_enum::BOOL> { using type = signed char; };
template <> struct cell_type<flex_type_enum::INT32> { using type = int; };
template <> struct cell_type<flex_type_enum::INT64> { using type = long; };
template <> struct cell_type<flex_type_enum::FLOAT32> { using type = float; };
template <> struct cell_type<flex_type_enum::FLOAT64> { using type = double; };
template <> struct cell_type<flex_type_enum::STRING> { using type = std::string; };
template <> struct cell_type<flex_type_enum::DATETIME> { using type = tm; };
template <> struct cell_type<flex_type_enum::IMAGE> { using type = flex_image; };
template <flex_type_enum T>
using cell_type_t = typename cell_type<T>::type;

// What the dispatch lambda receives: the tag and its cell type.
template <flex_type_enum T>
struct type_tag {
  using type = cell_type_t<T>;
  static constexpr flex_type_enum value = T;
};

// A set of tags to dispatch over.
template <flex_type_enum... Ts>
struct flex_types {};

using IntegerTypes = flex_types<flex_type_enum::INT32, flex_type_enum::INT64>;
using FloatTypes = flex_types<flex_type_enum::FLOAT32, flex_type_enum::FLOAT64>;
using NumericTypes =
    flex_types<flex_type_enum::INT32, flex_type_enum::INT64, flex_type_enum::FLOAT32, flex_type_enum::FLOAT64>;
using ScalarTypes = flex_types<flex_type_enum::BOOL, flex_type_enum::INT32, flex_type_enum::INT64,
                               flex_type_enum::FLOAT32, flex_type_enum::FLOAT64, flex_type_enum::STRING>;
using CellTypes = flex_types<flex_type_enum::BOOL, flex_type_enum::INT32, flex_type_enum::INT64,
                             flex_type_enum::FLOAT32, flex_type_enum::FLOAT64, flex_type_enum::STRING,
                             flex_type_enum::DATETIME, flex_type_enum::IMAGE>;

// Calls fn(type_tag<T>{}) for the tag T in `Ts` equal to `type`; false (and no
// call) when `type` is not among them.
template <flex_type_enum... Ts, typename Fn>
bool dispatch_type(flex_types<Ts...>, flex_type_enum type, Fn&& fn) {
  return ((type == Ts ? (fn(type_tag<Ts>{}), true) : false) || ...);
}

// Two tags at once: fn(type_tag<A>{}, type_tag<B>{}); false unless both are served.
template <flex_type_enum... As, flex_type_enum... Bs, typename Fn>
bool dispatch_types(flex_types<As...> first_types, flex_type_enum first, flex_types<Bs...> second_types,
                    flex_type_enum second, Fn&& fn) {
  bool served = false;
  dispatch_type(first_types, first, [&](auto a) {
    served = dispatch_type(second_types, second, [&](auto b) { fn(a, b); });
  });
  return served;
}

}  // namespace ruvo
