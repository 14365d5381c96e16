// The prediction-interval map: per-group offsets that give the lower and upper interval columns.
#pragma once

#include <functional>
#include <string>

#include "Pipeline.pb.h"
#include "flexible_type/ruvo_frame.hpp"
#include "transform/transform_base.hpp"

namespace ruvo {

class IntervalMap {
 public:
  // Loads the group keys and offsets of `interval` from the archive and
  // resolves the target and group columns (std::out_of_range "map::at" when
  // one is missing). Side data that does not fit (too few values or offset
  // arrays, offsets of another type than a numeric target) fails with
  // std::invalid_argument.
  IntervalMap(const ArchiveFiles& files, const ColumnMap& columns, const spec::PredictionInterval& interval,
              std::string target_name);

  // Appends "<target>.lower" and "<target>.upper" and fills them; a target that
  // is not int32, int64, float32 or float64 throws "unsupported datatype <type>".
  void operator()(RuvoFrame& frame) const { op(frame); }

 private:
  std::function<void(RuvoFrame&)> op;
};

}  // namespace ruvo
