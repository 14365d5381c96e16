// Tree-ensemble scoring against XGBoost's and LightGBM's own libraries in one process: the
// same trained models (exported to tree-model entries for us), the same rows, one thread.
//
// bench/bench_trees.py writes the inputs and runs this with RUVO_BENCH_TREE_DIR (that
// folder), RUVO_BENCH_XGBOOST_LIB and RUVO_BENCH_LIGHTGBM_LIB (the libraries' paths) set.
// The folder holds cases.txt ("name features rows contrib_rows" lines, rows being the sizes
// predicted, contrib_rows the size of the contribution runs) and per case: name.rows (float64,
// row-major), name.xgb.json and name.xgb.pb, name.lgb.txt and name.lgb.pb (the model in
// the library's own format and exported).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flexible_type/ruvo_frame.hpp"
#include "xgb/booster.hpp"
#include "xgb/model_converter.hpp"

namespace {

using Handle = void*;

// The few entry points used, as the libraries' C interfaces declare them.
struct XGBoostLibrary {
  // Each pointer is filled by xgboost() from the symbol named in its bind call. dlsym carries no
  // signature, so these types must agree with the library's declarations.
  int (*booster_create)(const Handle*, std::uint64_t, Handle*);
  int (*booster_load_model)(Handle, const char*);
  int (*booster_set_param)(Handle, const char*, const char*);
  // The arguments are the booster, the array-interface JSON, the config JSON and a proxy handle
  // (null here). They are followed by out-pointers for the shape, the dimension count and the
  // result buffer.
  int (*predict_from_dense)(Handle, const char*, const char*, Handle, const std::uint64_t**,
                            std::uint64_t*, const float**);
  int (*dmatrix_from_dense)(const char*, const char*, Handle*);
  int (*predict_from_dmatrix)(Handle, Handle, const char*, const std::uint64_t**, std::uint64_t*,
                              const float**);
  const char* (*last_error)();
};

struct LightGBMLibrary {
  int (*booster_from_file)(const char*, int*, Handle*);
  // The arguments are the handle, the data, the data type, nrow, ncol, is_row_major, the
  // prediction type, the start iteration, the iteration count and a parameter string. They are
  // followed by the out-length and the caller's output buffer.
  int (*predict_for_mat)(Handle, const void*, int, std::int32_t, std::int32_t, int, int, int, int,
                         const char*, std::int64_t*, double*);
  const char* (*last_error)();
};

constexpr int lightgbm_float64 = 1;         // C_API_DTYPE_FLOAT64
constexpr int lightgbm_predict_normal = 0;  // C_API_PREDICT_NORMAL
constexpr int lightgbm_predict_contrib = 3; // C_API_PREDICT_CONTRIB
// The prediction type in XGBoost's config JSON for feature contributions; type 0, used for
// prediction, gives plain values.
constexpr int xgboost_predict_contrib = 2;

template <typename Function>
void bind(void* library, const char* name, Function& function) {
  // Function is deduced as the field's pointer type, so one template binds every entry point. An
  // absent symbol throws at once and is never stored as null.
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
}

void* open_library(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr) throw std::runtime_error(std::string(variable) + " is not set");
  // RTLD_NOW resolves every symbol at open, so a broken library fails here and not at first use.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error(dlerror());
  return library;
}

const XGBoostLibrary& xgboost() {
  // The library is opened and bound once, on first use, and never closed, so the pointers stay
  // valid until exit. If this throws, the static stays uninitialised and the next call tries
  // again.
  static const XGBoostLibrary api = [] {
    void* library = open_library("RUVO_BENCH_XGBOOST_LIB");
    XGBoostLibrary bound{};
    bind(library, "XGBoosterCreate", bound.booster_create);
    bind(library, "XGBoosterLoadModel", bound.booster_load_model);
    bind(library, "XGBoosterSetParam", bound.booster_set_param);
    bind(library, "XGBoosterPredictFromDense", bound.predict_from_dense);
    bind(library, "XGDMatrixCreateFromDense", bound.dmatrix_from_dense);
    bind(library, "XGBoosterPredictFromDMatrix", bound.predict_from_dmatrix);
    bind(library, "XGBGetLastError", bound.last_error);
    return bound;
  }();
  return api;
}

const LightGBMLibrary& lightgbm() {
  // Opened and bound once, on first use, like xgboost().
  static const LightGBMLibrary api = [] {
    void* library = open_library("RUVO_BENCH_LIGHTGBM_LIB");
    LightGBMLibrary bound{};
    bind(library, "LGBM_BoosterCreateFromModelfile", bound.booster_from_file);
    bind(library, "LGBM_BoosterPredictForMat", bound.predict_for_mat);
    bind(library, "LGBM_GetLastError", bound.last_error);
    return bound;
  }();
  return api;
}

void check_xgboost(int status) {
  // A non-zero status is a failure, and the library's last-error text becomes the exception
  // message.
  if (status != 0) throw std::runtime_error(std::string("xgboost: ") + xgboost().last_error());
}

void check_lightgbm(int status) {
  if (status != 0) throw std::runtime_error(std::string("lightgbm: ") + lightgbm().last_error());
}

std::string read_file(const std::string& path) {
  // Binary mode keeps the float64 bytes of .rows files free of newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Case {
  std::string name;
  std::size_t features = 0;
  // The row counts timed for prediction, read from a comma-separated field such as 1000,100000.
  std::vector<std::size_t> sizes;
  std::size_t contrib_rows = 0;
  // c.rows[r * features + f] is feature f of row r.
  std::vector<double> rows;  // row-major
  std::shared_ptr<ruvo::Model> ours_xgboost, ours_lightgbm;
  // Opened in load_cases and used for the rest of the process.
  Handle xgboost_booster = nullptr, lightgbm_booster = nullptr;
};

// Each model is scored at its library's precision: XGBoost reads features as float32,
// LightGBM as float64; a pipeline declares its columns so.
template <typename T>
struct Precision;
template <>
struct Precision<float> {
  // Float cells and the float tree path, used for XGBoost cases.
  static constexpr ruvo::flex_type_enum type = ruvo::flex_type_enum::FLOAT32;
  using Tag = ruvo::float_tree;
};
template <>
struct Precision<double> {
  static constexpr ruvo::flex_type_enum type = ruvo::flex_type_enum::FLOAT64;
  using Tag = ruvo::double_tree;
};

// The first nrow rows as the feature columns a pipeline hands the model, followed by
// `extra` zeroed columns for its outputs.
template <typename T>
ruvo::RuvoFrame frame_of(const Case& c, std::size_t nrow, std::size_t extra) {
  ruvo::RuvoFrame frame;
  frame.nrow = nrow;
  // Columns 0 to features − 1 take the data, and the next extra columns are appended and left as
  // append makes them.
  for (std::size_t f = 0; f < c.features + extra; ++f) {
    frame.append("c" + std::to_string(f), Precision<T>::type);
    if (f >= c.features) continue;
    std::vector<T>& cells = frame.columns[f].get<T>();
    // With 10 features, row 2 feature 3 is element 23. The value is narrowed to T, so XGBoost
    // cases see float32 as their library does.
    for (std::size_t r = 0; r < nrow; ++r) cells[r] = static_cast<T>(c.rows[r * c.features + f]);
  }
  return frame;
}

std::vector<std::size_t> range(std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

// Builds NumPy array-interface JSON for the first nrow rows. The data pointer is written as an
// integer address with a read-only flag, the typestr is little-endian float64, and null strides
// mean C-contiguous. The library reads c.rows in place.
std::string array_interface(const Case& c, std::size_t nrow) {
  std::ostringstream json;
  json << R"({"data": [)" << reinterpret_cast<std::uintptr_t>(c.rows.data()) << R"(, true], "shape": [)"
       << nrow << ", " << c.features << R"(], "typestr": "<f8", "version": 3, "strides": null})";
  return json.str();
}

// Type 0 gives values and 2 contributions. iteration_end 0 uses all trees, and the NaN missing
// value matches the NaN cells in the rows.
std::string xgboost_config(int type) {
  return R"({"type": )" + std::to_string(type) +
         R"(, "training": false, "iteration_begin": 0, "iteration_end": 0, "strict_shape": false, "missing": NaN, "cache_id": 0})";
}

const float* xgboost_predict(const Case& c, const std::string& interface, const std::string& config) {
  const std::uint64_t* shape = nullptr;
  std::uint64_t dimension = 0;
  const float* result = nullptr;
  // The returned pointer is into XGBoost's own buffer and holds only until the next prediction, so
  // callers copy what they need first.
  check_xgboost(xgboost().predict_from_dense(c.xgboost_booster, interface.c_str(), config.c_str(), nullptr,
                                             &shape, &dimension, &result));
  return result;
}

void lightgbm_predict(const Case& c, std::size_t nrow, int type, std::vector<double>& out) {
  std::int64_t length = 0;
  // Passes c.rows as row-major float64 from iteration 0, with -1 for all iterations, on one
  // thread. out must hold nrow values for a normal prediction, or nrow × (features + 1) for
  // contributions.
  check_lightgbm(lightgbm().predict_for_mat(c.lightgbm_booster, c.rows.data(), lightgbm_float64,
                                            static_cast<std::int32_t>(nrow),
                                            static_cast<std::int32_t>(c.features), 1, type, 0, -1,
                                            "num_threads=1", &length, out.data()));
}

// Agreement of our figures with the reference's on the measured rows, so that a
// benchmark never times two different computations.
void check_agreement(benchmark::State& state, const std::vector<double>& ours, const double* theirs,
                     std::size_t count, double tolerance) {
  // The test is |ours − theirs| ≤ tolerance × (1 + |theirs|). With a tolerance of 1e-4 and a
  // reference of 3.0, a gap up to 4e-4 passes. It is written as a negated ≤ so a NaN on either
  // side also fails.
  for (std::size_t i = 0; i < count; ++i) {
    if (!(std::abs(ours[i] - theirs[i]) <= tolerance * (1.0 + std::abs(theirs[i])))) {
      std::ostringstream message;
      message << "disagrees with the reference at value " << i << ": " << ours[i] << " vs " << theirs[i];
      // Only the first mismatch is reported. After SkipWithError the caller's timing loop runs no
      // iterations.
      state.SkipWithError(message.str().c_str());
      return;
    }
  }
}

// Our prediction columns laid out as the reference returns them (row-major).
template <typename T>
std::vector<double> row_major(const ruvo::RuvoFrame& frame, const std::vector<std::size_t>& columns) {
  // Element (r, k) lies at r × columns.size() + k: with 51 contribution columns, row 1 column 0 is
  // index 51.
  std::vector<double> out(frame.nrow * columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const std::vector<T>& cells = frame.columns[columns[k]].get<T>();
    for (std::size_t r = 0; r < frame.nrow; ++r) out[r * columns.size() + k] = cells[r];
  }
  return out;
}

// XGBoost works in float32 inside; LightGBM in float64.
constexpr double xgboost_tolerance = 1e-4;
constexpr double lightgbm_tolerance = 1e-9;

template <typename T>
void ours_predict(benchmark::State& state, const Case* c, std::size_t nrow, bool xgboost_model) {
  using Tag = typename Precision<T>::Tag;
  // Float runs use the XGBoost export and double runs the LightGBM one, as register_case pairs
  // them.
  ruvo::Model& model = xgboost_model ? *c->ours_xgboost : *c->ours_lightgbm;
  ruvo::RuvoFrame frame = frame_of<T>(*c, nrow, 1);
  const auto inputs = range(0, c->features);
  const std::vector<std::size_t> output{c->features};
  // An untimed run gives the values checked against the reference before anything is timed.
  model.predict(frame, 0, inputs, output, Tag{});
  const std::vector<double> ours = row_major<T>(frame, output);
  if (xgboost_model) {
    // Type 0 returns one float per row. They are copied out before the library's buffer is reused.
    const float* result = xgboost_predict(*c, array_interface(*c, nrow), xgboost_config(0));
    const std::vector<double> theirs(result, result + nrow);
    check_agreement(state, ours, theirs.data(), nrow, xgboost_tolerance);
  } else {
    std::vector<double> theirs(nrow);
    lightgbm_predict(*c, nrow, lightgbm_predict_normal, theirs);
    check_agreement(state, ours, theirs.data(), nrow, lightgbm_tolerance);
  }
  for (auto _ : state) {
    // Every iteration overwrites the same output column, and ClobberMemory keeps those writes from
    // being optimised away.
    model.predict(frame, 0, inputs, output, Tag{});
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nrow));
}

void xgboost_reference_predict(benchmark::State& state, const Case* c, std::size_t nrow) {
  // The interface and config strings are built once, so only the library call is timed.
  const std::string interface = array_interface(*c, nrow);
  const std::string config = xgboost_config(0);
  for (auto _ : state) benchmark::DoNotOptimize(xgboost_predict(*c, interface, config));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nrow));
}

void lightgbm_reference_predict(benchmark::State& state, const Case* c, std::size_t nrow) {
  // The output buffer is allocated once, outside the timed loop.
  std::vector<double> out(nrow);
  for (auto _ : state) {
    lightgbm_predict(*c, nrow, lightgbm_predict_normal, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nrow));
}

template <typename T>
void ours_contributions(benchmark::State& state, const Case* c, std::size_t nrow, bool xgboost_model) {
  using Tag = typename Precision<T>::Tag;
  ruvo::Model& model = xgboost_model ? *c->ours_xgboost : *c->ours_lightgbm;
  // features + 1 extra columns, so each row has the features + 1 contribution values the
  // references return.
  ruvo::RuvoFrame frame = frame_of<T>(*c, nrow, c->features + 1);
  const auto inputs = range(0, c->features);
  const auto contribs = range(c->features, 2 * c->features + 1);
  model.booster->predict_contrib(frame, 0, inputs, contribs, model.base_score, Tag{});
  const std::vector<double> ours = row_major<T>(frame, contribs);
  if (xgboost_model) {
    Handle matrix = nullptr;
    // XGBoost contributions come from the DMatrix call, so a one-thread matrix over the same rows
    // is built for the check.
    check_xgboost(xgboost().dmatrix_from_dense(array_interface(*c, nrow).c_str(),
                                               R"({"missing": NaN, "nthread": 1})", &matrix));
    const std::uint64_t* shape = nullptr;
    std::uint64_t dimension = 0;
    const float* result = nullptr;
    check_xgboost(xgboost().predict_from_dmatrix(c->xgboost_booster, matrix,
                                                 xgboost_config(xgboost_predict_contrib).c_str(), &shape,
                                                 &dimension, &result));
    // Both sides are compared over ours.size() = nrow × (features + 1) values in row-major order.
    const std::vector<double> theirs(result, result + ours.size());
    // XGBoost contributions are allowed ten times the prediction tolerance, 1e-3, and LightGBM
    // 1e-7 against 1e-9 for predictions.
    check_agreement(state, ours, theirs.data(), ours.size(), xgboost_tolerance * 10);
  } else {
    std::vector<double> theirs(ours.size());
    lightgbm_predict(*c, nrow, lightgbm_predict_contrib, theirs);
    check_agreement(state, ours, theirs.data(), ours.size(), 1e-7);
  }
  for (auto _ : state) {
    model.booster->predict_contrib(frame, 0, inputs, contribs, model.base_score, Tag{});
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nrow));
}

// The matrix is built once outside the loop, as a caller reusing it would: only the
// contribution pass is timed.
void xgboost_reference_contributions(benchmark::State& state, const Case* c, std::size_t nrow) {
  Handle matrix = nullptr;
  check_xgboost(xgboost().dmatrix_from_dense(array_interface(*c, nrow).c_str(),
                                             R"({"missing": NaN, "nthread": 1})", &matrix));
  const std::string config = xgboost_config(xgboost_predict_contrib);
  for (auto _ : state) {
    const std::uint64_t* shape = nullptr;
    std::uint64_t dimension = 0;
    const float* result = nullptr;
    check_xgboost(xgboost().predict_from_dmatrix(c->xgboost_booster, matrix, config.c_str(), &shape,
                                                 &dimension, &result));
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nrow));
}

void lightgbm_reference_contributions(benchmark::State& state, const Case* c, std::size_t nrow) {
  // nrow × (features + 1) doubles, the size of LightGBM's contribution output.
  std::vector<double> out(nrow * (c->features + 1));
  for (auto _ : state) {
    lightgbm_predict(*c, nrow, lightgbm_predict_contrib, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nrow));
}

std::vector<std::unique_ptr<Case>> load_cases(const std::string& folder) {
  std::vector<std::unique_ptr<Case>> cases;
  // A line that does not read as all four fields (name, features, sizes, contrib_rows), such as a
  // blank line, is skipped.
  std::istringstream lines(read_file(folder + "/cases.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    auto c = std::make_unique<Case>();
    std::string sizes;
    if (!(fields >> c->name >> c->features >> sizes >> c->contrib_rows)) continue;
    std::istringstream size_list(sizes);
    // std::stoul throws on a field that is not a number, and main reports it and exits.
    for (std::string size; std::getline(size_list, size, ',');) c->sizes.push_back(std::stoul(size));
    const std::string base = folder + "/" + c->name;
    const std::string bytes = read_file(base + ".rows");
    // rows holds one double for every 8 bytes of the file.
    c->rows.resize(bytes.size() / sizeof(double));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(c->rows.data()));
    // available counts whole rows: 8000 doubles over 50 features gives 160, so a size of 200
    // throws.
    const std::size_t available = c->rows.size() / c->features;
    for (std::size_t size : c->sizes) {
      if (size > available) throw std::runtime_error(c->name + ": fewer rows than " + std::to_string(size));
    }
    // Conversion errors throw out of load_cases, and main exits with status 2.
    c->ours_xgboost = ruvo::TreeModel::fromProtobuf(read_file(base + ".xgb.pb"));
    c->ours_lightgbm = ruvo::TreeModel::fromProtobuf(read_file(base + ".lgb.pb"));
    // The XGBoost booster is created with no cached matrices, loaded from its JSON model and set
    // to one thread to match ours.
    check_xgboost(xgboost().booster_create(nullptr, 0, &c->xgboost_booster));
    check_xgboost(xgboost().booster_load_model(c->xgboost_booster, (base + ".xgb.json").c_str()));
    check_xgboost(xgboost().booster_set_param(c->xgboost_booster, "nthread", "1"));
    int iterations = 0;
    check_lightgbm(lightgbm().booster_from_file((base + ".lgb.txt").c_str(), &iterations, &c->lightgbm_booster));
    cases.push_back(std::move(c));
  }
  return cases;
}

// Names are kind/case/rows/side, side one of ours-xgboost, xgboost, ours-lightgbm, lightgbm.
void register_case(const Case* c) {
  // Four benchmarks are registered per row count, one for each side.
  for (std::size_t nrow : c->sizes) {
    const std::string prefix = "predict/" + c->name + "/" + std::to_string(nrow) + "/";
    benchmark::RegisterBenchmark((prefix + "ours-xgboost").c_str(), ours_predict<float>, c, nrow, true);
    benchmark::RegisterBenchmark((prefix + "xgboost").c_str(), xgboost_reference_predict, c, nrow);
    benchmark::RegisterBenchmark((prefix + "ours-lightgbm").c_str(), ours_predict<double>, c, nrow, false);
    benchmark::RegisterBenchmark((prefix + "lightgbm").c_str(), lightgbm_reference_predict, c, nrow);
  }
  // Contributions are registered once per case, at contrib_rows.
  const std::size_t nrow = c->contrib_rows;
  const std::string prefix = "contributions/" + c->name + "/" + std::to_string(nrow) + "/";
  benchmark::RegisterBenchmark((prefix + "ours-xgboost").c_str(), ours_contributions<float>, c, nrow, true);
  benchmark::RegisterBenchmark((prefix + "xgboost").c_str(), xgboost_reference_contributions, c, nrow);
  benchmark::RegisterBenchmark((prefix + "ours-lightgbm").c_str(), ours_contributions<double>, c, nrow, false);
  benchmark::RegisterBenchmark((prefix + "lightgbm").c_str(), lightgbm_reference_contributions, c, nrow);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* folder = std::getenv("RUVO_BENCH_TREE_DIR");
  // Without the folder no case can be registered, so the program stops before running anything.
  if (folder == nullptr) {
    std::cerr << "RUVO_BENCH_TREE_DIR is not set: run bench/bench_trees.py, which writes the models\n";
    return 2;
  }
  std::vector<std::unique_ptr<Case>> cases;
  try {
    // load_cases also opens both libraries through xgboost() and lightgbm(), so a missing library
    // variable or symbol is reported here too.
    cases = load_cases(folder);
  } catch (const std::exception& error) {
    std::cerr << "tree_reference_bench: " << error.what() << "\n";
    return 2;
  }
  // The registered benchmarks hold raw Case pointers; cases keeps them alive until main returns.
  for (const auto& c : cases) register_case(c.get());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
