// The aggregation step: sum, product, minimum or maximum of numeric columns row
// by row; the inputs' contribution columns are added up onto the output.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "transform/arithmetic.hpp"
#include "transform/transform.hpp"
#include "transform/transform_kinds.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// The first input's value as Out; a missing integer stays missing.
template <typename In, typename Out>
Out agg_first(In value) {
  // The conversion runs before the missing check and its result is used only when the input is not
  // a missing integer.
  const Out converted = convert_number<Out>(value);
  if constexpr (std::is_integral_v<In>) {
    // For integer inputs, a missing input gives Out's missing value rather than whatever the
    // conversion produced.
    return is_missing_number(value) ? missing_number<Out>() : converted;
  } else {
    // Floating-point inputs take the converted value with no separate missing check.
    return converted;
  }
}

// Sums and products combine in the usual arithmetic type of (In, Out), wrapping
// for integers, and convert the result to Out.
template <typename In, typename Out, typename Combine>
Out agg_combine(Out current, In value, Combine combine) {
  using C = std::common_type_t<In, Out>;
  // Computed whatever the operands, then selected: the loop stays free of branches.
  const Out result = convert_number<Out>(combine(convert_number<C>(current), convert_number<C>(value)));
  // The bitwise | evaluates both checks; if either the running value or the new value is missing,
  // the row stays missing for good.
  return is_missing_number(current) | is_missing_number(value) ? missing_number<Out>() : result;
}

// Sum fold: with In int and Out long, C is long, so 3 + 4 is added in long. Integer sums go
// through wrapping_add; floating sums use plain +.
struct AggSum {
  template <typename In, typename Out>
  Out operator()(Out current, In value) const {
    return agg_combine<In, Out>(current, value, [](auto a, auto b) {
      if constexpr (std::is_integral_v<decltype(a)>) {
        return wrapping_add(a, b);
      } else {
        return a + b;
      }
    });
  }
};

// Product fold, built like AggSum: integer products go through wrapping_multiply and floating ones
// use plain *.
struct AggProd {
  template <typename In, typename Out>
  Out operator()(Out current, In value) const {
    return agg_combine<In, Out>(current, value, [](auto a, auto b) {
      if constexpr (std::is_integral_v<decltype(a)>) {
        return wrapping_multiply(a, b);
      } else {
        return a * b;
      }
    });
  }
};

// Minimum and maximum compare in Out; on equal values the new one wins.
template <bool Smaller>
struct AggPick {
  // In and Out are deduced from the arguments, so one AggPick object serves every call in the fold
  // loop.
  template <typename In, typename Out>
  Out operator()(Out current, In value) const {
    const Out converted = convert_number<Out>(value);
    // The converted value is checked as well, so a value whose conversion to Out gives the missing
    // value makes the row missing.
    const bool missing = is_missing_number(current) | is_missing_number(value) | is_missing_number(converted);
    // keep is true only when current is strictly on the wanted side: for a minimum with current 3
    // and value 3, less_than is false and the converted value wins.
    const bool keep = Smaller ? less_than(current, converted) : less_than(converted, current);
    return missing ? missing_number<Out>() : (keep ? current : converted);
  }
};

// The frame's column `name`, which must hold cells of `type`.
flexible_col typed_column(const RuvoFrame& frame, const std::string& name, flex_type_enum type) {
  // The later get<T> calls read the cells as the tag's type, so a wrong tag is refused here with
  // an error naming both types.
  flexible_col column = frame.at(name);
  if (column.type != type) {
    throw std::runtime_error("agg op: column " + name + " is " + flex_type_enum_to_string(column.type) + ", not " +
                             flex_type_enum_to_string(type));
  }
  return column;
}

// Returns a closure that resolves and type-checks the columns by name on each call, then folds the
// inputs into the output row by row.
template <typename In, typename Out, typename Fold>
TransformOp get_agg_func(std::vector<std::string> inputs, std::string output) {
  return [inputs = std::move(inputs), output = std::move(output)](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t nrow = frame.nrow;
    // The output must already hold Out cells; it is written in place through its storage.
    const flexible_col target = typed_column(frame, output, numeric_tag<Out>());
    std::vector<flexible_col> sources;
    sources.reserve(inputs.size());
    // Every input must hold In cells; the constructor has already required all inputs to share the
    // first input's type.
    for (const std::string& name : inputs) sources.push_back(typed_column(frame, name, numeric_tag<In>()));
    // A later input that is the output column is read before the first input overwrites it.
    std::vector<std::vector<In>> saved;
    // Index 0 is skipped because the first input is read before anything is written. With inputs
    // [a, y] and output y, y's old cells are copied here before the first pass sets y to a.
    saved.reserve(sources.size());
    for (std::size_t i = 1; i < sources.size(); ++i) {
      if (sources[i].storage == target.storage) {
        // Only the first nrow cells are copied, matching the rows the fold reads.
        saved.emplace_back(sources[i].get<In>().begin(), sources[i].get<In>().begin() + nrow);
      }
    }
    Out* out = target.get<Out>().data();
    // When the first input is the output and the types match, the output already holds the first
    // input's values, so the first pass is skipped.
    if (sources[0].storage != target.storage || !std::is_same_v<In, Out>) {
      const In* first = sources[0].get<In>().data();
      for (std::size_t row = 0; row < nrow; ++row) out[row] = agg_first<In, Out>(first[row]);
    }
    // The fold object is stateless; it only selects sum, product, minimum or maximum.
    const Fold fold;
    // saved is filled by the same condition in the same order, so this index steps through the
    // copies in step with the loop.
    std::size_t saved_index = 0;
    for (std::size_t i = 1; i < sources.size(); ++i) {
      const In* values =
          sources[i].storage == target.storage ? saved[saved_index++].data() : sources[i].get<In>().data();
      for (std::size_t row = 0; row < nrow; ++row) out[row] = fold(out[row], values[row]);
    }
  };
}

// The type is checked when the step is built; an unknown type logs once here and returns an op
// that throws on each call.
template <typename In, typename Out>
TransformOp get_agg_op_func(std::vector<std::string> inputs, std::string output, spec::AggOpType type) {
  switch (type) {
    case spec::SUM: return get_agg_func<In, Out, AggSum>(std::move(inputs), std::move(output));
    case spec::PROD: return get_agg_func<In, Out, AggProd>(std::move(inputs), std::move(output));
    case spec::MIN: return get_agg_func<In, Out, AggPick<true>>(std::move(inputs), std::move(output));
    case spec::MAX: return get_agg_func<In, Out, AggPick<false>>(std::move(inputs), std::move(output));
    default:
      RUVO_LOG_ERROR << "unknown agg op type";
      return failing_op("unknown agg op type");
  }
}

// Output contribution keys, each with the contribution columns of the inputs it adds up.
ContribMultiMapping get_agg_contrib_mapping(const ContribNames& contrib_names,
                                            const google::protobuf::RepeatedPtrField<std::string>& inputs,
                                            const std::string& output, ContribEntries& contrib_entries) {
  // A name is carried when it starts with the prefix and ends with a tab followed by the input's
  // name.
  static const std::string prefix = "contrib_";
  ContribMultiMapping mapping;
  for (const std::string& input : inputs) {
    const std::string carrier = "\t" + input;
    for (const auto& [name, flags] : contrib_names) {
      // With input x and output y, "contrib_f\tx" matches and becomes "contrib_f\ty".
      if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < carrier.size() ||
          name.compare(name.size() - carrier.size(), carrier.size(), carrier) != 0) {
        continue;
      }
      // Only the input name is cut off, so the tab stays. Every entry gets origin 1 and keeps the
      // source's original_feature flag.
      ContribEntry entry{name.substr(0, name.size() - input.size()) + output, {1, flags.original_feature}};
      // contrib_entries gets one entry per match, so a feature found under two inputs is listed
      // twice there but is one key in the mapping.
      contrib_entries.push_back(entry);
      // Matches of the same feature from several inputs gather under one key, and their columns
      // are added up.
      mapping[std::move(entry)].push_back(name);
    }
  }
  return mapping;
}

// A column of the source's type holding its own copy of the source's cells.
flexible_col copied_column(const flexible_col& source, std::size_t nrow) {
  // The sum gets storage of its own, so adding the other sources into it leaves the first source
  // column unchanged.
  flexible_col column(source.type);
  const bool copied = dispatch_type(CopyableTypes{}, source.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::vector<T>& cells = source.get<T>();
    // Copies nrow cells; the source must have at least that many.
    column.get<T>().assign(cells.begin(), cells.begin() + nrow);
  });
  // Throws for a cell type outside CopyableTypes; agg_contrib_op calls this only after all of its
  // type checks have passed.
  if (!copied) {
    throw std::runtime_error(std::string("contrib agg cannot copy a ") + flex_type_enum_to_string(source.type) +
                             " column");
  }
  return column;
}

template <typename T>
void add_contributions(const flexible_col& sum, const flexible_col& source, std::size_t nrow) {
  T* total = sum.get<T>().data();
  const T* values = source.get<T>().data();
  for (std::size_t row = 0; row < nrow; ++row) {
    const T value = values[row];
    // A row is missing once either the running total or the added cell is missing.
    total[row] = either_missing(total[row], value) ? missing_number<T>() : total[row] + value;
  }
}

TransformOp agg_contrib_op(ContribMultiMapping mapping) {
  return [mapping = std::move(mapping)](RuvoFrame& frame, bool, bool contribs_original, bool) {
    // Every source is resolved and checked before anything is appended.
    std::vector<std::pair<const std::string*, std::vector<flexible_col>>> keys;
    for (const auto& [entry, names] : mapping) {
      // Keys mapped onto original features are written only when the caller asks for original
      // contributions.
      if (entry.second.original_feature && !contribs_original) continue;
      std::vector<flexible_col> sources;
      for (const std::string& name : names) {
        sources.push_back(frame.at(name));
        // Every source must share the first source's type; this is checked before anything is
        // appended, so a failure leaves the frame unchanged.
        if (sources.back().type != sources.front().type) {
          throw std::runtime_error("contrib agg: contribution column " + name + " is " +
                                   flex_type_enum_to_string(sources.back().type) + ", not " +
                                   flex_type_enum_to_string(sources.front().type) + " like " + names.front());
        }
      }
      // Points at the key string inside the captured mapping, which outlives the call.
      keys.emplace_back(&entry.first, std::move(sources));
    }
    for (const auto& [name, sources] : keys) {
      const flexible_col sum = copied_column(sources.front(), frame.nrow);
      for (std::size_t i = 1; i < sources.size(); ++i) {
        // Only float types are added; the capture binds sources explicitly because a lambda cannot
        // capture a structured binding implicitly.
        const bool added = dispatch_type(FloatTypes{}, sum.type, [&, &sources = sources](auto tag) {
          add_contributions<typename decltype(tag)::type>(sum, sources[i], frame.nrow);
        });
        if (!added) {
          // This logs once for each extra source, and the appended column then holds only the
          // first source's copied values.
          RUVO_LOG_ERROR << "contrib agg is only for float32 and float64 types. not "
                         << flex_type_enum_to_string(sum.type);
        }
      }
      frame.append(*name, sum);
    }
  };
}

}  // namespace

template <>
Transform<15>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames& contrib_names, const spec::Pipeline*)
    : Transformbase(15) {
  // has_contrib is set before the column count check, so it holds even when the step is refused.
  has_contrib = true;
  // On too few columns, op is already set to a failing op and contrib_op is left unset.
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const std::vector<std::string> inputs(step.inputs().begin(), step.inputs().end());
  const std::string& output = step.outputs(0);
  const flex_type_enum in_type = column_map.at(inputs.front()).first;
  const flex_type_enum out_type = column_map.at(output).first;
  // Every input is read with the first input's cell type.
  std::string mismatch;
  // Only the first mismatching input is recorded for the message.
  for (const std::string& input : inputs) {
    const flex_type_enum type = column_map.at(input).first;
    if (mismatch.empty() && type != in_type) {
      mismatch = "agg op input " + input + " is " + flex_type_enum_to_string(type) + ", not " +
                 flex_type_enum_to_string(in_type) + " like the first input";
    }
  }
  const spec::AggOpType type = step.agg_op().type();
  // The contribution op is built whatever the column types, so contributions still add up when op
  // itself fails.
  contrib_op = agg_contrib_op(get_agg_contrib_mapping(contrib_names, step.inputs(), output, contrib_entries));
  const auto numeric = [](flex_type_enum tag) { return dispatch_type(NumericTypes{}, tag, [](auto) {}); };
  // A non-numeric first input always fails; the output type is checked only when the inputs agree,
  // and the message names whichever of the two types is not numeric.
  if (!numeric(in_type) || (mismatch.empty() && !numeric(out_type))) {
    RUVO_LOG_ERROR << "agg op is only for numerical types. not "
                   << flex_type_enum_to_string(numeric(in_type) ? out_type : in_type);
    op = failing_op("agg op is only for numerical types");
  } else if (!mismatch.empty()) {
    op = unsupported_op(mismatch);
  } else {
    // Instantiates the fold for the actual (In, Out) pair of numeric cell types.
    dispatch_types(NumericTypes{}, in_type, NumericTypes{}, out_type, [&](auto in, auto out) {
      op = get_agg_op_func<typename decltype(in)::type, typename decltype(out)::type>(inputs, output, type);
    });
  }
}

}  // namespace ruvo
