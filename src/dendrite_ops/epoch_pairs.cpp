// What each layer's candidates got from the batches of an epoch: whether any
// pair was stacked, and whether a step used any. The training monitor takes
// the record at every p epoch's end: pairs that no step used mean the loop
// steps an optimizer that was not set up, and an epoch without any pair
// trained no candidate at all. The record lives on a layer's first values
// object.
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

const char* const kPairsStacked = "_xt_epoch_pairs_stacked";
const char* const kPairsUsed = "_xt_epoch_pairs_used";

// (pairs stacked, pairs used) of the dendrite module since the last call,
// then an empty record.
py::tuple take_epoch_pairs(py::handle dendrite_module) {
  py::object first = dendrite_module.attr("dendrite_values")[py::int_(0)];
  const bool stacked = take_mark(first, kPairsStacked);
  const bool used = take_mark(first, kPairsUsed);
  return py::make_tuple(stacked, used);
}

}  // namespace

void note_pairs_stacked(py::handle first_values) {
  first_values.attr(kPairsStacked) = true;
}

void note_pairs_used(py::handle first_values) {
  first_values.attr(kPairsUsed) = true;
}

void forget_epoch_pairs(py::handle values) {
  take_mark(values, kPairsStacked);
  take_mark(values, kPairsUsed);
}

void bind_epoch_pairs(py::module_& m) {
  m.def("_take_epoch_pairs", &take_epoch_pairs,
        "(pairs stacked, pairs used by a step) of a dendrite module since the last call; the "
        "record starts empty again.",
        py::arg("dendrite_module"));
}

}  // namespace lumoraxt::dendrite_ops
