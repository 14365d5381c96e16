// A loop over a column's cells against the same loop over a plain vector.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "flexible_type/flexible_col.hpp"

namespace {

// 1 << 20 is 1,048,576 cells per pass, so each run reports iterations × 1,048,576 items processed.
constexpr size_t rows = 1 << 20;

void BM_PlainVector(benchmark::State& state) {
  std::vector<double> cells(rows);
  std::iota(cells.begin(), cells.end(), 0.0);
  for (auto _ : state) {
    // The reference is bound inside the loop, as in the column benchmark, so the one difference
    // timed is the get<double>() lookup.
    std::vector<double>& data = cells;
    double sum = 0;
    for (size_t i = 0; i < data.size(); ++i) sum += data[i] * 0.5;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_FlexibleColGet(benchmark::State& state) {
  ruvo::flexible_col col(ruvo::flex_type_enum::FLOAT64);
  col.resize(rows);
  // After resize the column holds rows cells, and get<double>() gives them as a vector of double
  // that iota fills with 0, 1, 2, and so on.
  std::iota(col.get<double>().begin(), col.get<double>().end(), 0.0);
  for (auto _ : state) {
    // The vector is fetched through the column on every iteration, so the cost of that access is
    // part of each timed pass.
    std::vector<double>& data = col.get<double>();
    double sum = 0;
    for (size_t i = 0; i < data.size(); ++i) sum += data[i] * 0.5;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK(BM_PlainVector);
BENCHMARK(BM_FlexibleColGet);

}  // namespace
