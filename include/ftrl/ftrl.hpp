// The FTRL-proximal model over hashed features: feature hashers, link functions and scoring.
#pragma once

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "flexible_type/flex_type_enum.hpp"
#include "flexible_type/flexible_col.hpp"
#include "flexible_type/ruvo_frame.hpp"
#include "util/murmurhash.hpp"

namespace ruvo {

namespace util {

template <typename T>
T identity(T x) {
  return x;
}

template <typename T>
T sigmoid(T x) {
  if constexpr (std::is_same_v<T, float>) {
    return 1.0f / (::expf(-x) + 1.0f);
  } else {
    return 1.0 / (::exp(-x) + 1.0);
  }
}

template <typename T>
T exponential(T x) {
  if constexpr (std::is_same_v<T, float>) {
    return ::expf(x);
  } else {
    return ::exp(x);
  }
}

}  // namespace util

// The hash every missing value of a feature takes.
inline constexpr std::uint64_t missing_hash = 0x8000000000000000ull;

// Hashes the cells of one column; one object per feature, made at load.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual std::uint64_t hash(flexible_col& column, std::size_t row) const = 0;
  // slots[r * stride] = (hash of row first + r + seed) mod nbins for r below count.
  virtual void hash_rows(const flexible_col& column, std::size_t first, std::size_t count, std::uint64_t seed,
                         std::uint64_t nbins, std::uint64_t* slots, std::size_t stride) const = 0;
};

// Hashes cells of type T with Derived::hash_cell, whose calls inline in the row loop.
template <typename T, typename Derived>
class CellHasher : public Hasher {
 public:
  std::uint64_t hash(flexible_col& column, std::size_t row) const override {
    return static_cast<const Derived*>(this)->hash_cell(column.get<T>()[row]);
  }
  void hash_rows(const flexible_col& column, std::size_t first, std::size_t count, std::uint64_t seed,
                 std::uint64_t nbins, std::uint64_t* slots, std::size_t stride) const override {
    const T* cells = column.get<T>().data() + first;
    for (std::size_t r = 0; r < count; ++r) {
      slots[r * stride] = (static_cast<const Derived*>(this)->hash_cell(cells[r]) + seed) % nbins;
    }
  }
};

// bool, int32 and int64 cells: the value sign-extended to 64 bits.
template <typename T>
class HasherInt : public CellHasher<T, HasherInt<T>> {
 public:
  std::uint64_t hash_cell(T value) const {
    if (value == std::numeric_limits<T>::min()) return missing_hash;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  }
};

// float32 and float64 cells: the bits of the value as a double, without the low
// mantissa bits beyond mantissa_nbits.
template <typename T>
class HasherFloat : public CellHasher<T, HasherFloat<T>> {
 public:
  explicit HasherFloat(std::uint32_t shift) : shift_(shift % 64) {}
  std::uint64_t hash_cell(T value) const {
    if (std::isnan(value)) return missing_hash;
    const double wide = value;
    std::uint64_t bits;
    std::memcpy(&bits, &wide, sizeof bits);
    return bits >> shift_;
  }

 private:
  std::uint32_t shift_;
};

// String cells: MurmurHash64A of the bytes.
class HasherString : public CellHasher<std::string, HasherString> {
 public:
  std::uint64_t hash_cell(const std::string& value) const {
    if (value.empty()) return missing_hash;
    return murmurhash::hash_murmur2(value.data(), value.size());
  }
};

// The hasher of a column type; null for a type without one.
std::unique_ptr<Hasher> make_hasher(flex_type_enum type, int mantissa_nbits);

enum class FtrlModelType : std::int32_t { regression = 1, binomial = 2, multinomial = 3 };

// A trained FTRL-proximal model; T (float or double) is the type of the outputs.
// The caller validates every count and index before scoring (see transform_ftrl).
template <typename T>
class Ftrl {
 public:
  std::int32_t nlabels = 0;
  std::int32_t nfeatures = 0;  // slots per row: hashed features, then interactions
  double alpha = 0, beta = 0, lambda1 = 0, lambda2 = 0;
  std::int32_t model_type = 0;
  std::int32_t mantissa_nbits = 0;
  std::int32_t nbins = 0;
  T (*link)(T) = nullptr;
  std::vector<std::vector<double>> z, n;  // one row per label id, one entry per bin
  std::vector<std::uint64_t> seeds;
  std::vector<std::unique_ptr<Hasher>> hashers;
  std::vector<std::vector<int>> interactions;
  std::vector<int> label_ids;

  // Seeds and hashers, one per feature; a type without hasher leaves a null one.
  void create_hashers(const std::vector<std::string>& feature_names, const std::vector<flex_type_enum>& types) {
    seeds.clear();
    hashers.clear();
    for (std::size_t i = 0; i < feature_names.size(); ++i) {
      seeds.push_back(murmurhash::hash_murmur2(feature_names[i].data(), feature_names[i].size()));
      hashers.push_back(make_hasher(types[i], mantissa_nbits));
    }
  }

  // The weight of every bin of every label, formed once from z and n.
  void prepare() {
    weights.assign(label_ids.size(), std::vector<T>(static_cast<std::size_t>(nbins)));
    for (std::size_t l = 0; l < label_ids.size(); ++l) {
      const std::vector<double>& zs = z[static_cast<std::size_t>(label_ids[l])];
      const std::vector<double>& ns = n[static_cast<std::size_t>(label_ids[l])];
      for (std::size_t b = 0; b < weights[l].size(); ++b) weights[l][b] = weight(zs[b], ns[b]);
    }
  }

  void predict(const std::vector<std::size_t>& inputs, const std::vector<std::size_t>& outputs,
               RuvoFrame& frame) const {
    constexpr std::size_t block_rows = 64;
    const std::size_t slot_count = static_cast<std::size_t>(nfeatures);
    const std::size_t feature_count = hashers.size();
    const std::uint64_t bins = static_cast<std::uint64_t>(nbins);
    std::vector<std::uint64_t> slots(block_rows * slot_count, 0);
    std::vector<T*> out;
    for (std::size_t output : outputs) out.push_back(frame.columns[output].get<T>().data());
    for (std::size_t first = 0; first < frame.nrow; first += block_rows) {
      const std::size_t count = std::min(block_rows, static_cast<std::size_t>(frame.nrow) - first);
      for (std::size_t i = 0; i < feature_count; ++i) {
        hashers[i]->hash_rows(frame.columns[inputs[i]], first, count, seeds[i], bins, slots.data() + i, slot_count);
      }
      for (std::size_t r = 0; r < count; ++r) {
        std::uint64_t* row_slots = slots.data() + r * slot_count;
        for (std::size_t k = 0; k < interactions.size(); ++k) {
          std::uint64_t sum = 0;
          for (int index : interactions[k]) sum += row_slots[index];
          row_slots[feature_count + k] = sum % bins;
        }
        for (std::size_t l = 0; l < static_cast<std::size_t>(nlabels); ++l) {
          if (is_binomial() && label_ids[l] == 1) continue;
          const T* label_weights = weights[l].data();
          T sum = 0;
          for (std::size_t j = 0; j < slot_count; ++j) {
            sum = static_cast<T>(static_cast<double>(sum) - static_cast<double>(label_weights[row_slots[j]]));
          }
          out[l][first + r] = link(sum);
        }
      }
    }
    if (is_binomial()) {
      for (std::size_t l = 0; l < static_cast<std::size_t>(nlabels); ++l) {
        if (label_ids[l] != 1) continue;
        T* complement = l == 0 ? out[0] : out[1];
        const T* other = l == 0 ? out[1] : out[0];
        for (std::size_t row = 0; row < frame.nrow; ++row) complement[row] = T(1) - other[row];
        break;
      }
    }
    if (nlabels > 2) {
      for (std::size_t row = 0; row < frame.nrow; ++row) {
        T sum = 0;
        for (T* column : out) sum += column[row];
        for (T* column : out) column[row] /= sum;
      }
    }
  }

 private:
  bool is_binomial() const { return model_type == static_cast<std::int32_t>(FtrlModelType::binomial); }

  // sign(z) * max(0, |z| - lambda1) / (sqrt(n) / alpha + (beta / alpha + lambda2)); for
  // float the constants and the quotient are rounded to float.
  T weight(double zj, double nj) const {
    const double shrunk = std::max(0.0, std::fabs(zj) - lambda1);
    T quotient;
    if constexpr (std::is_same_v<T, float>) {
      const float inverse_alpha = static_cast<float>(1.0 / alpha);
      const float constant = static_cast<float>(beta * inverse_alpha + lambda2);
      quotient = static_cast<float>(shrunk / (std::sqrt(nj) * inverse_alpha + constant));
    } else {
      const double inverse_alpha = 1.0 / alpha;
      quotient = shrunk / (std::sqrt(nj) * inverse_alpha + (beta * inverse_alpha + lambda2));
    }
    return std::signbit(zj) ? -quotient : quotient;
  }

  std::vector<std::vector<T>> weights;  // per label position, per bin
};

}  // namespace ruvo
