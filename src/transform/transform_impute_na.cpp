// The impute step: every missing cell of a row replaced by the mean of the
// row's present cells, over N numeric columns into N columns of that type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "transform/row_columns.hpp"
#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

// Integer sums are taken in a wider type, so that no row's sum overflows.
template <typename T> struct impute_sum { using type = T; };
template <> struct impute_sum<int> { using type = std::int64_t; };
template <> struct impute_sum<long> { using type = __int128; };

template <typename T>
TransformOp get_impute_na_func(std::vector<std::size_t> inputs, std::vector<std::size_t> outputs) {
  using Sum = typename impute_sum<T>::type;
  outputs.resize(inputs.size());
  return [inputs = std::move(inputs), outputs = std::move(outputs)](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t count = inputs.size();
    std::vector<T*> in;
    std::vector<T*> out;
    paired_cells(frame, inputs, outputs, in, out);
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      Sum sum = 0;
      std::int64_t present = 0;
      for (std::size_t j = 0; j < count; ++j) {
        if (is_missing_cell(in[j][row])) continue;
        sum = sum + in[j][row];
        ++present;
      }
      // The mean of present integers lies between them, so it fits T.
      const T mean = present == 0 ? T(0) : static_cast<T>(sum / static_cast<Sum>(present));
      for (std::size_t j = 0; j < count; ++j) {
        if (is_missing_cell(in[j][row])) {
          out[j][row] = mean;
        } else {
          out[j][row] = in[j][row];
        }
      }
    }
  };
}

}  // namespace

template <>
Transform<22>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(22) {
  RowColumns columns;
  if (!resolve_row_columns(step, column_map, *this, columns)) return;
  build_row_op(step, column_map, columns, *this, NumericTypes{},
               std::string("impute na is only for numerical types. not ") + flex_type_enum_to_string(columns.type),
               [&](auto tag) {
                 return get_impute_na_func<typename decltype(tag)::type>(columns.inputs, columns.outputs);
               });
}

}  // namespace ruvo
