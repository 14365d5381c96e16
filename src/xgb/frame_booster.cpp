// The frame-facing booster operations, shared by the tree and linear boosters.
#include "xgb/frame_columns.hpp"

namespace ruvo {

// Resolves every column first, so a bad index, type or short column throws invalid_argument before
// any output cell is written, then hands the cell pointers to the derived booster's predict_.
template <typename Derived>
template <typename T>
void FrameBooster<Derived>::predict_frame(RuvoFrame& frame, int ntree,
                                          const std::vector<std::size_t>& input_cols,
                                          const std::vector<std::size_t>& output_cols) {
  const FrameColumns<T> columns(frame, input_cols, output_cols);
  // The downcast holds only when Derived inherits FrameBooster<Derived>; predict_ is called
  // through a const reference, so it must be a const member.
  static_cast<const Derived&>(*this).predict_(columns.input(), columns.output(), ntree);
}

// Same path for contributions; base passes through unchanged, and predict_contrib_ decides how
// many contrib columns it needs.
template <typename Derived>
template <typename T>
void FrameBooster<Derived>::predict_contrib_frame(RuvoFrame& frame, int ntree,
                                                  const std::vector<std::size_t>& input_cols,
                                                  const std::vector<std::size_t>& contrib_cols,
                                                  double base) {
  const FrameColumns<T> columns(frame, input_cols, contrib_cols);
  static_cast<const Derived&>(*this).predict_contrib_(columns.input(), columns.output(), ntree, base);
}

// The tag picks the cell type: float_tree needs every listed column to be FLOAT32, double_tree
// FLOAT64, or column_cells throws.
template <typename Derived>
void FrameBooster<Derived>::predict(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                                    const std::vector<std::size_t>& output_cols, float_tree) {
  predict_frame<float>(frame, ntree, input_cols, output_cols);
}

template <typename Derived>
void FrameBooster<Derived>::predict(RuvoFrame& frame, int ntree, const std::vector<std::size_t>& input_cols,
                                    const std::vector<std::size_t>& output_cols, double_tree) {
  predict_frame<double>(frame, ntree, input_cols, output_cols);
}

template <typename Derived>
void FrameBooster<Derived>::predict_contrib(RuvoFrame& frame, int ntree,
                                            const std::vector<std::size_t>& input_cols,
                                            const std::vector<std::size_t>& contrib_cols, double base,
                                            float_tree) {
  predict_contrib_frame<float>(frame, ntree, input_cols, contrib_cols, base);
}

template <typename Derived>
void FrameBooster<Derived>::predict_contrib(RuvoFrame& frame, int ntree,
                                            const std::vector<std::size_t>& input_cols,
                                            const std::vector<std::size_t>& contrib_cols, double base,
                                            double_tree) {
  predict_contrib_frame<double>(frame, ntree, input_cols, contrib_cols, base);
}

// Instantiates the members for both boosters, so the definitions can stay in this file.
template class FrameBooster<TreeBooster>;
template class FrameBooster<LinearBooster>;

}  // namespace ruvo
