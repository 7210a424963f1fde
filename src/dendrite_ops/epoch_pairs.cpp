// What each layer's candidates got from the batches of an epoch: how many
// batches stacked pairs, and whether a step used any. The training monitor
// takes the record at every p epoch's end: pairs that no step used mean
// that the loop steps an optimizer that was not set up, unless they wait
// for the next step of one that was (gradient accumulation over an epoch's
// end); an epoch without any pair trained no candidate at all. How many
// pairs may wait is what the p phase has shown a step or an epoch to hold:
// the most pairs one step used, or the most batches one epoch stacked. The
// record lives on a layer's first values object.
#include "dendrite_ops/dendrite_ops.h"

#include <algorithm>

namespace lumoraxt::dendrite_ops {

namespace {

const char* const kPairsStacked = "_xt_epoch_pairs_stacked";  // batches that stacked pairs, this epoch
const char* const kPairsUsed = "_xt_epoch_pairs_used";  // a mark: a step used pairs, this epoch
const char* const kPairsReleased = "_xt_epoch_pairs_released";  // a mark: a zero_grad() dropped pairs, this epoch
const char* const kMostPerStep = "_xt_most_pairs_per_step";  // in this p phase
const char* const kMostPerEpoch = "_xt_most_pairs_per_epoch";  // in this p phase

int64_t count_of(py::handle values, const char* name) {
  py::object count = getattr_or_none(values, py::str(name));
  return count.is_none() ? 0 : count.cast<int64_t>();
}

void raise_count(py::handle values, const char* name, int64_t count) {
  if (count > count_of(values, name)) {
    values.attr(name) = count;
  }
}

// (pairs stacked, pairs used by a step, pairs dropped unused by a zero_grad(),
// pairs waiting for a step, how many may wait) of the dendrite module since
// the last call; the epoch's record starts empty again.
py::tuple take_epoch_pairs(py::handle dendrite_module) {
  py::object first = dendrite_module.attr("dendrite_values")[py::int_(0)];
  const int64_t stacked = count_of(first, kPairsStacked);
  take_mark(first, kPairsStacked);
  const bool used = take_mark(first, kPairsUsed);
  const bool released = take_mark(first, kPairsReleased);
  raise_count(first, kMostPerEpoch, stacked);
  const int64_t may_wait = std::max(count_of(first, kMostPerStep), count_of(first, kMostPerEpoch));
  return py::make_tuple(stacked != 0, used, released, pairs_held(first), may_wait);
}

}  // namespace

size_t pairs_held(py::handle values) {
  py::object device = py::getattr(values, "device", py::none());
  return device.is_none() ? 0 : py::len(values.attr("current_parent_d")[device]);
}

void note_pairs_stacked(py::handle first_values) {
  first_values.attr(kPairsStacked) = count_of(first_values, kPairsStacked) + 1;
}

void note_pairs_used(py::handle first_values, size_t pairs) {
  first_values.attr(kPairsUsed) = true;
  raise_count(first_values, kMostPerStep, static_cast<int64_t>(pairs));
}

void note_pairs_released(py::handle first_values) {
  first_values.attr(kPairsReleased) = true;
}

void forget_epoch_pairs(py::handle values) {
  for (const char* name : {kPairsStacked, kPairsUsed, kPairsReleased, kMostPerStep, kMostPerEpoch}) {
    take_mark(values, name);
  }
}

void bind_epoch_pairs(py::module_& m) {
  m.def("_take_epoch_pairs", &take_epoch_pairs,
        "(pairs stacked, pairs used by a step, pairs dropped unused by a zero_grad(), pairs "
        "waiting for a step, how many may wait) of a dendrite module since the last call; the "
        "record starts empty again.",
        py::arg("dendrite_module"));
}

}  // namespace lumoraxt::dendrite_ops
