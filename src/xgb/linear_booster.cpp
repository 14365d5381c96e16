// The linear booster: per-group weighted sums of the features, and their contributions.
#include <cmath>
#include <stdexcept>
#include <string>

#include "util/logging.hpp"
#include "xgb/booster.hpp"

namespace ruvo {
namespace {

// Extra input columns are allowed; fewer than the model's features throws.
void check_shape(std::size_t model_features, std::size_t input_count) {
  if (input_count < model_features)
    throw std::invalid_argument("the linear booster has " + std::to_string(model_features) +
                                " features but only " + std::to_string(input_count) +
                                " input columns were given");
}

// The first feature also brings in the bias. For float64 the bias sum is rounded to
// float32 precision before the feature is added, as the booster keeps float32 terms.
inline float first_sum(float bias, float out) { return bias + out; }
// Adds in double, rounds the sum to float, then widens again: bias 0.5 and output 0.1 give
// 0.60000002384185791015625, the float nearest 0.6, not 0.6 in double.
inline double first_sum(float bias, double out) {
  return static_cast<double>(static_cast<float>(static_cast<double>(bias) + out));
}

}  // namespace

// bias gives the group count; weights must hold a whole number of rows of that many entries.
LinearBooster::LinearBooster(std::vector<float> weights_in, std::vector<float> bias_in)
    : weights(std::move(weights_in)), bias(std::move(bias_in)) {
  if (bias.empty()) throw std::invalid_argument("a linear booster needs at least one bias value");
  if (weights.size() % bias.size() != 0)
    throw std::invalid_argument("linear weights do not divide into the " + std::to_string(bias.size()) +
                                " output groups");
}

template <typename T>
void LinearBooster::predict_(const FeatureColumns<T>& input, const OutputColumns<T>& output,
                             int ntree) const {
  // A tree limit is only logged; the prediction still uses every weight.
  if (ntree > 0)
    RUVO_LOG_ERROR << "'num of tree limit' (" << ntree
                   << ") cannot be defined when using a linear booster";
  const std::size_t groups = bias.size();
  // Once check_shape passes this equals num_features(), so input columns past the model's features
  // are never read.
  const std::size_t features = std::min(num_features(), input.count);
  check_shape(num_features(), input.count);
  if (output.count != groups)
    throw std::invalid_argument("the linear booster has " + std::to_string(groups) +
                                " output groups but " + std::to_string(output.count) +
                                " output columns were given");
  const std::size_t nrow = input.nrow;
  // First pass, per group: adds the bias to what out already holds, then feature 0; with no
  // features only the bias is added. A NaN input adds nothing.
  for (std::size_t g = 0; g < groups; ++g) {
    T* out = output.columns[g];
    if (features == 0) {
      for (std::size_t r = 0; r < nrow; ++r) out[r] = static_cast<T>(first_sum(bias[g], out[r]));
      continue;
    }
    const T* x = input.columns[0];
    const T w = static_cast<T>(weights[g]);
    for (std::size_t r = 0; r < nrow; ++r) {
      const T a = static_cast<T>(first_sum(bias[g], out[r]));
      out[r] = std::isnan(x[r]) ? a : x[r] * w + a;
    }
  }
  // Inputs past the model's features have weight 0: they add nothing.
  for (std::size_t f = 1; f < features; ++f) {
    const T* x = input.columns[f];
    for (std::size_t g = 0; g < groups; ++g) {
      T* out = output.columns[g];
      // Feature-major weights: with 2 groups, feature 1 of group 0 is entry 1 * 2 + 0 = 2.
      const T w = static_cast<T>(weights[f * groups + g]);
      for (std::size_t r = 0; r < nrow; ++r) out[r] = std::isnan(x[r]) ? out[r] : x[r] * w + out[r];
    }
  }
}

// Writes, rather than adds to, the contributions. Each group owns a block of features + 1 columns,
// inputs then bias: with 3 inputs and 2 groups, group 1's input 2 is column 2 + 1 * 4 = 6 and its
// bias column 7.
template <typename T>
void LinearBooster::predict_contrib_(const FeatureColumns<T>& input, const OutputColumns<T>& contrib,
                                     int ntree, double base) const {
  if (ntree > 0)
    RUVO_LOG_ERROR << "'num of tree limit' (" << ntree
                   << ") cannot be defined when using a linear booster";
  const std::size_t groups = bias.size();
  // Counts every input column, so inputs beyond the model's features get columns of zeros.
  const std::size_t features = input.count;
  check_shape(num_features(), features);
  if (contrib.count != (features + 1) * groups)
    throw std::invalid_argument("contributions of " + std::to_string(features) + " inputs and " +
                                std::to_string(groups) + " output groups need " +
                                std::to_string((features + 1) * groups) + " columns, not " +
                                std::to_string(contrib.count));
  const std::size_t nrow = input.nrow;
  for (std::size_t f = 0; f < features; ++f) {
    const T* x = input.columns[f];
    for (std::size_t g = 0; g < groups; ++g) {
      T* out = contrib.columns[f + g * (features + 1)];
      if (f >= num_features()) {
        std::fill(out, out + nrow, T(0));
        continue;
      }
      const T w = static_cast<T>(weights[f * groups + g]);
      // A NaN input contributes 0.
      for (std::size_t r = 0; r < nrow; ++r) out[r] = std::isnan(x[r]) ? T(0) : x[r] * w;
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    T* out = contrib.columns[features + g * (features + 1)];
    // bias and base are each cast to T and summed in T; the sum fills every row.
    const T value = static_cast<T>(bias[g]) + static_cast<T>(base);
    std::fill(out, out + nrow, value);
  }
}

// Explicit instantiations for the FrameBooster calls in both cell types.
template void LinearBooster::predict_<float>(const FeatureColumns<float>&,
                                             const OutputColumns<float>&, int) const;
template void LinearBooster::predict_<double>(const FeatureColumns<double>&,
                                              const OutputColumns<double>&, int) const;
template void LinearBooster::predict_contrib_<float>(const FeatureColumns<float>&,
                                                     const OutputColumns<float>&, int, double) const;
template void LinearBooster::predict_contrib_<double>(const FeatureColumns<double>&,
                                                      const OutputColumns<double>&, int,
                                                      double) const;

}  // namespace ruvo
