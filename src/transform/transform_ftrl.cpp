// The FTRL step: a hashed-feature FTRL-proximal model scoring its input columns
// into one column per label.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ftrl/ftrl.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

using Table = std::vector<std::vector<double>>;

// Rows of model_nrows values; trailing values that fill no row are dropped.
Table cut_rows(const spec::Float64Array& array, std::size_t model_nrows) {
  // Integer division sets the row count. For example, 10 values with model_nrows 4 give 2 rows,
  // and the last 2 values are dropped. The caller passes a model_nrows of at least 1.
  Table rows(static_cast<std::size_t>(array.values_size()) / model_nrows);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto begin = array.values().begin() + static_cast<long>(r * model_nrows);
    rows[r].assign(begin, begin + static_cast<long>(model_nrows));
  }
  return rows;
}

[[noreturn]] void ftrl_error(const std::string& message) { load_error("ftrl_op: " + message); }

// Everything the model indexes with must lie inside what it holds.
void check_model(const spec::Transformation& step, const Table& z, const Table& n,
                 const std::vector<std::vector<int>>& interactions) {
  const spec::FtrlOp& ftrl = step.ftrl_op();
  // model_nrows must be positive, and nbins must lie in [1, model_nrows].
  if (ftrl.model_nrows() <= 0) ftrl_error("model_nrows " + std::to_string(ftrl.model_nrows()) + " is not positive");
  if (ftrl.nbins() <= 0 || ftrl.nbins() > ftrl.model_nrows()) {
    ftrl_error("nbins " + std::to_string(ftrl.nbins()) + " is not between 1 and model_nrows " +
               std::to_string(ftrl.model_nrows()));
  }
  // 52 is the mantissa width of an IEEE double.
  if (ftrl.mantissa_nbits() < 0 || ftrl.mantissa_nbits() > 52) {
    ftrl_error("mantissa_nbits " + std::to_string(ftrl.mantissa_nbits()) + " is not between 0 and 52");
  }
  if (z.size() != n.size()) {
    ftrl_error("z holds " + std::to_string(z.size()) + " rows, n " + std::to_string(n.size()));
  }
  // nlabels may not exceed the stored label ids or the outputs, since one id and one output are
  // used per label.
  if (ftrl.nlabels() < 0 || ftrl.nlabels() > ftrl.data_label_ids_size() || ftrl.nlabels() > step.outputs_size()) {
    ftrl_error("nlabels " + std::to_string(ftrl.nlabels()) + " with " + std::to_string(ftrl.data_label_ids_size()) +
               " data_label_ids and " + std::to_string(step.outputs_size()) + " outputs");
  }
  for (int l = 0; l < ftrl.nlabels(); ++l) {
    const int id = ftrl.data_label_ids(l);
    // Each label id selects a row of z and n.
    if (id < 0 || static_cast<std::size_t>(id) >= z.size()) {
      ftrl_error("data_label_ids " + std::to_string(l) + " is " + std::to_string(id) + ", z and n hold " +
                 std::to_string(z.size()) + " rows");
    }
    // The label with id 1 of a binomial model takes the complement of another output.
    if (ftrl.model_type() == spec::BINOMIAL && id == 1 && ftrl.nlabels() < 2) {
      ftrl_error("a binomial model needs two labels, nlabels is " + std::to_string(ftrl.nlabels()));
    }
  }
  const std::size_t features = static_cast<std::size_t>(ftrl.feature_names_size());
  // One feature name per input column.
  if (static_cast<std::size_t>(step.inputs_size()) != features) {
    ftrl_error(std::to_string(features) + " feature_names, " + std::to_string(step.inputs_size()) + " inputs");
  }
  // For example, 3 inputs and 2 interactions require nfeatures 5.
  if (ftrl.nfeatures() < 0 || static_cast<std::size_t>(ftrl.nfeatures()) != features + interactions.size()) {
    ftrl_error("nfeatures " + std::to_string(ftrl.nfeatures()) + ", " + std::to_string(features) +
               " feature_names and " + std::to_string(interactions.size()) + " interactions");
  }
  // An interaction combines features and earlier interactions of the same row.
  for (std::size_t k = 0; k < interactions.size(); ++k) {
    for (int index : interactions[k]) {
      // With 3 features, interaction 0 may use slots 0 to 2, and interaction 1 may also use slot
      // 3, which is interaction 0.
      if (index < 0 || static_cast<std::size_t>(index) >= features + k) {
        ftrl_error("interactions " + std::to_string(k) + " lists slot " + std::to_string(index) + ", not below " +
                   std::to_string(features + k));
      }
    }
  }
}

// Copies the hyperparameters, picks the link, builds one hasher per input type, moves in the
// tables, and calls prepare last, after every field is set.
template <typename T>
std::shared_ptr<Ftrl<T>> build_model(const spec::Transformation& step, const ColumnMap& column_map, Table z, Table n,
                                     std::vector<std::vector<int>> interactions) {
  const spec::FtrlOp& ftrl = step.ftrl_op();
  auto model = std::make_shared<Ftrl<T>>();
  model->nlabels = ftrl.nlabels();
  model->nfeatures = ftrl.nfeatures();
  model->alpha = ftrl.alpha();
  model->beta = ftrl.beta();
  model->lambda1 = ftrl.lambda1();
  model->lambda2 = ftrl.lambda2();
  model->model_type = ftrl.model_type();
  model->mantissa_nbits = ftrl.mantissa_nbits();
  model->nbins = ftrl.nbins();
  switch (ftrl.model_type()) {
    case spec::REGRESSION: model->link = util::identity<T>; break;
    case spec::BINOMIAL: model->link = util::sigmoid<T>; break;
    // A multinomial model with 3 or more labels uses the exponential link. With fewer it uses the
    // sigmoid.
    case spec::MULTINOMIAL: model->link = ftrl.nlabels() >= 3 ? util::exponential<T> : util::sigmoid<T>; break;
    default:
      ftrl_error("model_type " + std::to_string(ftrl.model_type()) +
                 ": Unable to do any predictions, the model was trained in an unknown mode");
  }
  const std::vector<std::string> names(ftrl.feature_names().begin(), ftrl.feature_names().end());
  std::vector<flex_type_enum> types;
  for (const std::string& input : step.inputs()) types.push_back(column_map.at(input).first);
  model->create_hashers(names, types);
  for (std::size_t i = 0; i < types.size(); ++i) {
    // A null hasher means create_hashers had none for that input's type, so the load fails.
    if (model->hashers[i] == nullptr) {
      ftrl_error(std::string("unable to hash a column of type ") + flex_type_enum_to_string(types[i]) + " (input " +
                 step.inputs(static_cast<int>(i)) + ")");
    }
  }
  model->interactions = std::move(interactions);
  model->z = std::move(z);
  model->n = std::move(n);
  // Only the first nlabels ids are kept. check_model has already bounded nlabels by their count.
  model->label_ids.assign(ftrl.data_label_ids().begin(), ftrl.data_label_ids().begin() + ftrl.nlabels());
  model->prepare();
  return model;
}

}  // namespace

template <>
Transform<36>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(36) {
  // Inputs may be empty, but at least one output is required.
  if (!has_enough_columns(step, 0, 1, *this)) return;
  std::vector<std::size_t> inputs;
  std::vector<std::size_t> outputs;
  for (const std::string& name : step.inputs()) inputs.push_back(column_map.at(name).second);
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name).second);
  // The first output's type decides the model's float width. Every other output must match it.
  const flex_type_enum output_type = column_map.at(step.outputs(0)).first;
  const spec::FtrlOp& ftrl = step.ftrl_op();
  std::vector<std::vector<int>> interactions;
  // The table is sized by this stored count: more entries than the message holds would be
  // empty ones, and a forged count would claim gigabytes.
  if (ftrl.ninteractions() < 0 || ftrl.ninteractions() > ftrl.interactions_size()) {
    ftrl_error("ninteractions " + std::to_string(ftrl.ninteractions()) + " is not between 0 and the " +
               std::to_string(ftrl.interactions_size()) + " interactions the step holds");
  }
  if (ftrl.ninteractions() != 0) {
    interactions.resize(static_cast<std::size_t>(ftrl.ninteractions()));
    // The bound on interactions_size is redundant after the check above, but keeps the loop inside
    // the message.
    for (int k = 0; k < ftrl.interactions_size() && k < ftrl.ninteractions(); ++k) {
      interactions[k].assign(ftrl.interactions(k).values().begin(), ftrl.interactions(k).values().end());
    }
  }
  const auto z_array = util::parse_entry<spec::Float64Array>(files, ftrl.z().file_name());
  const auto n_array = util::parse_entry<spec::Float64Array>(files, ftrl.n().file_name());
  // Clamped to 1 so cut_rows never divides by zero. check_model then rejects a non-positive
  // model_nrows.
  const std::size_t model_nrows = ftrl.model_nrows() > 0 ? static_cast<std::size_t>(ftrl.model_nrows()) : 1;
  Table z = cut_rows(z_array, model_nrows);
  Table n = cut_rows(n_array, model_nrows);
  // The checks run after the tables are cut, because they compare row counts and label ids against
  // them.
  check_model(step, z, n, interactions);
  if (output_type != flex_type_enum::FLOAT32 && output_type != flex_type_enum::FLOAT64) {
    op = failing_op("unknown output_type");
    return;
  }
  for (int l = 0; l < step.outputs_size(); ++l) {
    const flex_type_enum type = column_map.at(step.outputs(l)).first;
    if (type != output_type) {
      op = unsupported_op("ftrl writes " + std::string(flex_type_enum_to_string(output_type)) + " outputs, output " +
                          step.outputs(l) + " is " + flex_type_enum_to_string(type));
      return;
    }
  }
  // Each closure holds the output indexes and a shared pointer to the model, so copies of the
  // operation share one model.
  auto predict = [inputs, outputs](const auto& model) {
    return [inputs, outputs, model](RuvoFrame& frame, bool, bool, bool) { model->predict(inputs, outputs, frame); };
  };
  // FLOAT32 outputs get a float model, and FLOAT64 outputs get a double model.
  if (output_type == flex_type_enum::FLOAT32) {
    op = predict(build_model<float>(step, column_map, std::move(z), std::move(n), std::move(interactions)));
  } else {
    op = predict(build_model<double>(step, column_map, std::move(z), std::move(n), std::move(interactions)));
  }
}

}  // namespace ruvo
