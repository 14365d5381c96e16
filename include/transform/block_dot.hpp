// The blocked kernel of the k-means and matrix-product steps: four weight vectors
// against two registers' worth of rows, summed input by input in the rows' own order.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace ruvo {

// Weight vectors taken together by the kernel.
constexpr std::size_t block_weights = 4;

// One 16-byte register of T, and the rows a block covers: two registers' worth.
template <typename T>
struct Lanes {
  typedef T vector __attribute__((vector_size(16)));
  static constexpr std::size_t count = 16 / sizeof(T);
  static constexpr std::size_t block_rows = 2 * count;
};

// Weight vectors [0, 4) of `weights` (input i's four weights at i * 4) against rows
// [row, row + block_rows): sum over inputs of x * w, in input order, into
// results[k * block_rows + r]. Named accumulators stay in registers; an array would not.
template <typename T>
void multiply_block(const std::vector<const T*>& columns, const T* weights, std::size_t row, T* results) {
  using V = typename Lanes<T>::vector;
  constexpr std::size_t lanes = Lanes<T>::count;
  static_assert(block_weights == 4, "one pair of sums per weight vector of a block");
  V a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    V x0, x1;
    std::memcpy(&x0, columns[i] + row, sizeof x0);
    std::memcpy(&x1, columns[i] + row + lanes, sizeof x1);
    const T* w = weights + i * block_weights;
    a0 = a0 + x0 * w[0];
    b0 = b0 + x1 * w[0];
    a1 = a1 + x0 * w[1];
    b1 = b1 + x1 * w[1];
    a2 = a2 + x0 * w[2];
    b2 = b2 + x1 * w[2];
    a3 = a3 + x0 * w[3];
    b3 = b3 + x1 * w[3];
  }
  const V sums[] = {a0, b0, a1, b1, a2, b2, a3, b3};
  std::memcpy(results, sums, sizeof sums);
}

}  // namespace ruvo
