// Which step kinds are built: declarations of their constructors, read from transform_kinds.def.
#pragma once

#include "transform/transform_base.hpp"

namespace ruvo {

// False unless a specialization below marks kind N as built; kind 0 and each BUILT line of the
// .def set it true.
template <int N>
inline constexpr bool is_built_kind = false;

// The undefined step (no oneof case set) is always built.
template <>
inline constexpr bool is_built_kind<0> = true;
// Explicit specializations must be declared before any use, so that code using Transform<0> links
// to the definition in its own source file.
template <>
Transform<0>::Transform(const spec::Transformation&, const ArchiveFiles&, const ColumnMap&, const std::string&,
                        const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                        const spec::Pipeline*);

// A PENDING kind expands to nothing: it stays unbuilt and declares no constructor.
#define RUVO_KIND_PENDING(N)
#define RUVO_KIND_BUILT(N)                                                                                  \
  template <>                                                                                              \
  inline constexpr bool is_built_kind<N> = true;                                                           \
  template <>                                                                                              \
  Transform<N>::Transform(const spec::Transformation&, const ArchiveFiles&, const ColumnMap&,              \
                          const std::string&, const ProducerMap&, const std::set<std::string>&,            \
                          const ContribNames&, const spec::Pipeline*);
// Pastes each .def line's status onto a macro name to choose BUILT or PENDING; the field name is
// unused here.
#define RUVO_KIND(N, field, status) RUVO_KIND_##status(N)
#include "transform/transform_kinds.def"
#undef RUVO_KIND
#undef RUVO_KIND_BUILT
#undef RUVO_KIND_PENDING

}  // namespace ruvo
