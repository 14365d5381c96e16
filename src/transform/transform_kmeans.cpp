// The k-means step: Euclidean distances of each row's point to stored centroids,
// or the index of the nearest one.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "transform/block_dot.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Centroids taken together by the blocked kernel.
constexpr std::size_t block_centroids = block_weights;

// sum + v * v; for float each step is formed in double and rounded back.
template <typename T>
T add_square(T sum, T v) {
  // For float, the square and the sum are each formed in double, so only the final result is
  // rounded to float.
  return static_cast<T>(static_cast<double>(sum) + static_cast<double>(v) * static_cast<double>(v));
}

// The centroids with |c|^2 of each, and the layout the blocked kernel reads.
template <typename T>
struct Centroids {
  // Number of centroids.
  std::size_t k = 0;
  // Number of values per centroid, one per input column.
  std::size_t n = 0;
  std::vector<T> values;  // value i of centroid j at j * n + i
  // squares[j] is |c_j|^2, computed once here with add_square, so each distance adds it without
  // recomputing it.
  std::vector<T> squares;
  // Only the first (k / block_centroids) * block_centroids centroids are packed. With a block of B
  // and k = 2B + 2, two groups are packed and the last two centroids are left to the scalar path.
  std::vector<T> packed;  // groups of block_centroids centroids, input by input

  Centroids(std::vector<T> all, std::size_t k_, std::size_t n_) : k(k_), n(n_), values(std::move(all)) {
    squares.assign(k, T(0));
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < n; ++i) squares[j] = add_square(squares[j], values[j * n + i]);
    }
    const std::size_t groups = k / block_centroids;
    packed.resize(groups * n * block_centroids);
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < block_centroids; ++c) {
          packed[(g * n + i) * block_centroids + c] = values[(g * block_centroids + c) * n + i];
        }
      }
    }
  }
};

// Expanded-form squared distances (|x|^2 - 2 x.c) + |c|^2 of every row to every
// centroid, handed to sink(row, centroid, d) row by row in centroid order.
template <typename T, typename Sink>
void for_each_distance(const std::vector<const T*>& columns, std::size_t nrow, const Centroids<T>& centroids,
                       Sink&& sink) {
  // Rows are taken block_rows at a time. With nrow = 10 and block_rows = 4, blocked_rows is 8 and
  // rows 8 and 9 go to the tail loop at the end.
  constexpr std::size_t block_rows = Lanes<T>::block_rows;
  const std::size_t n = columns.size();
  const std::size_t groups = centroids.k / block_centroids;
  const std::size_t blocked_rows = nrow - nrow % block_rows;
  auto point_square = [&](std::size_t row) {
    T xx = 0;
    for (std::size_t i = 0; i < n; ++i) xx = add_square(xx, columns[i][row]);
    return xx;
  };
  // This is the same expansion as the blocked path, (|x|^2 - 2 x.c) + |c|^2, done one centroid at
  // a time. It serves the unpacked centroids and the leftover rows.
  auto scalar_distance = [&](std::size_t row, T xx, std::size_t j) {
    T dot = 0;
    for (std::size_t i = 0; i < n; ++i) dot = dot + columns[i][row] * centroids.values[j * n + i];
    return (xx - (dot + dot)) + centroids.squares[j];
  };
  T d[block_rows][block_centroids];
  for (std::size_t row = 0; row < blocked_rows; row += block_rows) {
    T xx[block_rows];
    for (std::size_t b = 0; b < block_rows; ++b) xx[b] = point_square(row + b);
    for (std::size_t g = 0; g < groups; ++g) {
      const T* weights = centroids.packed.data() + g * n * block_centroids;
      T dot[block_centroids][block_rows];
      // The result is read as dot[c][b]: the dot product of row row + b with centroid g *
      // block_centroids + c of this group.
      multiply_block(columns, weights, row, &dot[0][0]);
      for (std::size_t c = 0; c < block_centroids; ++c) {
        for (std::size_t b = 0; b < block_rows; ++b) {
          d[b][c] = (xx[b] - (dot[c][b] + dot[c][b])) + centroids.squares[g * block_centroids + c];
        }
      }
      // For each row, distances reach the sink in ascending centroid index: group by group, then
      // the unpacked tail below. The label sink's tie rule depends on this order.
      for (std::size_t b = 0; b < block_rows; ++b) {
        for (std::size_t c = 0; c < block_centroids; ++c) sink(row + b, g * block_centroids + c, d[b][c]);
      }
    }
    for (std::size_t b = 0; b < block_rows; ++b) {
      for (std::size_t j = groups * block_centroids; j < centroids.k; ++j) {
        sink(row + b, j, scalar_distance(row + b, xx[b], j));
      }
    }
  }
  // Leftover rows past the last full block take the scalar path for every centroid.
  for (std::size_t row = blocked_rows; row < nrow; ++row) {
    const T xx = point_square(row);
    for (std::size_t j = 0; j < centroids.k; ++j) sink(row, j, scalar_distance(row, xx, j));
  }
}

template <typename T>
std::vector<const T*> column_data(const RuvoFrame& frame, const std::vector<std::size_t>& inputs) {
  std::vector<const T*> columns;
  for (std::size_t input : inputs) columns.push_back(frame.columns[input].get<T>().data());
  return columns;
}

template <typename T>
TransformOp get_dist_kmeans_func(const std::vector<std::size_t>& inputs, const std::vector<std::size_t>& outputs,
                                 std::shared_ptr<const Centroids<T>> centroids) {
  // The check is done once at build: does any of the k distance outputs name an input column?
  bool output_is_input = false;
  for (std::size_t j = 0; j < centroids->k; ++j) {
    for (std::size_t input : inputs) output_is_input = output_is_input || outputs[j] == input;
  }
  return [inputs, outputs, centroids, output_is_input](RuvoFrame& frame, bool, bool, bool) {
    std::vector<T*> out;
    for (std::size_t j = 0; j < centroids->k; ++j) out.push_back(frame.columns[outputs[j]].get<T>().data());
    // A point is read whole before any distance of it is written, also in place.
    std::vector<std::vector<T>> copies;
    std::vector<const T*> columns = column_data<T>(frame, inputs);
    if (output_is_input) {
      for (const T*& column : columns) {
        // Inputs are copied only when some output overwrites an input. Otherwise the kernel reads
        // the frame's columns directly.
        copies.emplace_back(column, column + frame.nrow);
        column = copies.back().data();
      }
    }
    for_each_distance(columns, frame.nrow, *centroids, [&out](std::size_t row, std::size_t j, T d) {
      // The expanded form can round a true zero distance, such as a point equal to a centroid, to
      // a small negative value. That value is clamped to 0 before the square root.
      out[j][row] = d < 0 ? T(0) : std::sqrt(d);
    });
  };
}

template <typename T>
TransformOp get_label_kmeans_func(const std::vector<std::size_t>& inputs, std::size_t output,
                                  std::shared_ptr<const Centroids<T>> centroids) {
  return [inputs, output, centroids](RuvoFrame& frame, bool, bool, bool) {
    // A row keeps INT_MIN when no distance ever falls below the float maximum, for example when k
    // is 0 or every distance is NaN.
    std::vector<int> labels(frame.nrow, std::numeric_limits<int>::min());
    std::vector<T> best(frame.nrow, std::numeric_limits<T>::max());
    for_each_distance(column_data<T>(frame, inputs), frame.nrow, *centroids,
                      [&labels, &best](std::size_t row, std::size_t j, T d) {
                        if (d < 0) d = 0;
                        // Strictly below: ties keep the lower index; a NaN changes nothing.
                        if (d < best[row]) {
                          labels[row] = static_cast<int>(j);
                          best[row] = d;
                        }
                      });
    // Labels are collected in full and then copied, so the output column is written only after all
    // distances are taken.
    std::vector<int>& out = frame.columns[output].get<int>();
    for (std::size_t row = 0; row < frame.nrow; ++row) out[row] = labels[row];
  };
}

template <typename T>
void build_kmeans(Transformbase& transform, const spec::Transformation& step, const ArchiveFiles& files,
                  const ColumnMap& column_map, flex_type_enum type) {
  const spec::KMeansOp& kmeans = step.kmeans_op();
  std::vector<std::size_t> inputs;
  std::vector<std::size_t> outputs;
  for (const std::string& name : step.inputs()) inputs.push_back(column_map.at(name).second);
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name).second);
  using Array = std::conditional_t<std::is_same_v<T, float>, spec::Float32Array, spec::Float64Array>;
  const std::string& entry = kmeans.centroids().file_name();
  const Array array = util::parse_entry<Array>(files, entry);
  // A k of zero or below is treated as 0, giving no centroids and needed = 0.
  const std::size_t k = kmeans.k() > 0 ? static_cast<std::size_t>(kmeans.k()) : 0;
  const std::size_t needed = k * inputs.size();
  // The centroid array must hold at least k * n values, laid out centroid by centroid. Values past
  // that are ignored (see the copy below).
  if (static_cast<std::size_t>(array.values_size()) < needed) {
    load_error("kmeans_op: centroids " + entry + " hold " + std::to_string(array.values_size()) + " values, k " +
               std::to_string(k) + " times " + std::to_string(inputs.size()) + " inputs need " +
               std::to_string(needed));
  }
  // The type test comes after the centroid array has been read and its size checked.
  if (kmeans.type() != spec::DISTANCE && kmeans.type() != spec::LABEL) {
    transform.op = failing_op("unknown kmeans type");
    return;
  }
  for (const std::string& name : step.inputs()) {
    if (column_map.at(name).first != type) {
      transform.op = unsupported_op("kmeans reads every input as " + std::string(flex_type_enum_to_string(type)) +
                                    ", input " + name + " is " + flex_type_enum_to_string(column_map.at(name).first));
      return;
    }
  }
  // DISTANCE writes k columns of the point type; LABEL writes one INT32 column.
  const flex_type_enum output_type = kmeans.type() == spec::DISTANCE ? type : flex_type_enum::INT32;
  const std::size_t output_count = kmeans.type() == spec::DISTANCE ? k : 1;
  // Outputs past output_count are neither type-checked nor written.
  if (outputs.size() < output_count) {
    transform.op = unsupported_op("kmeans needs " + std::to_string(output_count) + " output(s), the step names " +
                                  std::to_string(outputs.size()));
    return;
  }
  for (std::size_t j = 0; j < output_count; ++j) {
    const flex_type_enum found = column_map.at(step.outputs(static_cast<int>(j))).first;
    if (found != output_type) {
      transform.op = unsupported_op("kmeans writes " + std::string(flex_type_enum_to_string(output_type)) +
                                    " outputs, output " + step.outputs(static_cast<int>(j)) + " is " +
                                    flex_type_enum_to_string(found));
      return;
    }
  }
  // The centroids are shared by every copy of the op and never modified after this point.
  auto centroids = std::make_shared<const Centroids<T>>(
      std::vector<T>(array.values().begin(), array.values().begin() + static_cast<long>(needed)), k, inputs.size());
  if (kmeans.type() == spec::DISTANCE) {
    transform.op = get_dist_kmeans_func<T>(inputs, outputs, std::move(centroids));
  } else {
    transform.op = get_label_kmeans_func<T>(inputs, outputs[0], std::move(centroids));
  }
}

}  // namespace

template <>
Transform<24>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(24) {
  // The point's type comes from the first input.
  if (!has_enough_columns(step, 1, 0, *this)) return;
  // Only FLOAT32 and FLOAT64 points are served. Each input is later checked against this type
  // inside build_kmeans.
  const flex_type_enum type = column_map.at(step.inputs(0)).first;
  if (type == flex_type_enum::FLOAT32) {
    build_kmeans<float>(*this, step, files, column_map, type);
  } else if (type == flex_type_enum::FLOAT64) {
    build_kmeans<double>(*this, step, files, column_map, type);
  } else {
    // Resolve the names as loading always does before refusing the type.
    for (const std::string& name : step.inputs()) column_map.at(name);
    for (const std::string& name : step.outputs()) column_map.at(name);
    op = unsupported_op("unknown centroid type");
  }
}

}  // namespace ruvo
