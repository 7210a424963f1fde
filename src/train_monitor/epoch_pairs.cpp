// At a p epoch's end, before the candidates are judged: what the epoch's
// batches gave them. Pairs stacked that no step used mean that the loop
// steps an optimizer the tracker never set up (the candidates did not train,
// while the layers p mode freezes did): that is an error, unless the pairs
// still wait for the next step of an optimizer that was set up, as when a
// loop accumulates gradients over an epoch's end. An epoch that stacked no
// pair at all trained no candidate, most likely because the model was left
// in evaluation mode; neither such an epoch nor one whose pairs wait counts
// toward ending the phase.
#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

// Tracker attribute: (epoch, whether it counts) of the epoch judged last, so
// that asking twice in one epoch gives one answer.
const char* const kJudgedEpoch = "_xt_judged_epoch";

// Tracker attribute, set by a step across processes in which some rank
// trained: every rank's candidates then trained on the combined gradients,
// so the epoch counts alike on every rank, also on one whose own batches
// stacked nothing.
const char* const kTrainedAcrossRanks = "_xt_trained_across_ranks";

// The layers' records of the epoch, taken (and so emptied) from dendrite_ops.
struct EpochPairs {
  size_t layers = 0;
  bool stacked = false;
  bool used = false;
  std::vector<std::string> stacked_unused;  // names of layers whose pairs no step used
  bool released_unused = false;  // some of those layers' pairs went unused
  bool too_many_waiting = false;  // some hold more pairs than they may keep waiting
};

EpochPairs take_epoch_pairs(py::handle tracker) {
  py::object take = this_module().attr("MXT").attr("_take_epoch_pairs");
  EpochPairs pairs;
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    py::tuple record = take(layer.attr("dendrite_module"));
    const bool stacked = truthy(record[0]);
    const bool used = truthy(record[1]);
    const bool released = truthy(record[2]);
    const int64_t waiting = record[3].cast<int64_t>();
    ++pairs.layers;
    pairs.stacked |= stacked;
    pairs.used |= used;
    if (stacked && !used) {
      pairs.stacked_unused.push_back(py::str(layer.attr("name")).cast<std::string>());
      pairs.released_unused |= released || waiting == 0;
      pairs.too_many_waiting |= waiting > record[4].cast<int64_t>();
    }
  }
  return pairs;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "'" : ", '") + name + "'";
  }
  return text;
}

// Whether the epoch's unused pairs wait for the next step of an optimizer
// set up for p mode, and are no more than the phase has shown a step or an
// epoch to hold.
bool pairs_wait_for_a_step(py::handle tracker, const EpochPairs& pairs) {
  return !pairs.released_unused && !pairs.too_many_waiting && set_up_for(tracker, py::str("p"));
}

[[noreturn]] void refuse_unused_pairs(py::handle tracker, py::handle epoch, const EpochPairs& pairs) {
  // Released, so that a loop that goes on after the error holds no more
  // than one epoch's pairs at a time; the release starts no record of the
  // next epoch (with live learning it counts as using the pairs).
  tracker.attr("apply_xt_zero")();
  take_epoch_pairs(tracker);
  const std::string waited =
      pairs.too_many_waiting
          ? " They waited for a step through more batches than one epoch has, or than a step of "
            "this p phase has used: a loop that accumulates gradients over epochs steps at least "
            "once every two epochs."
          : "";
  throw std::runtime_error(
      "p epoch " + decimal(epoch) + ": the candidates of layer(s) " + joined(pairs.stacked_unused) +
      " stacked training batches that no optimizer step used, so they did not train (and the "
      "layers p mode freezes did): the optimizer this loop steps was not set up through the "
      "tracker. Make it with tracker.setup_optimizer(model, OptimizerClass, **options) and step "
      "tracker.optimizer, which the tracker builds afresh at every mode switch; or call "
      "train_monitor.setup_optimizer_xt(optimizer) on a new optimizer after each switch." + waited);
}

// The epoch is left out of the epochs since the last improvement, which the
// patience test counts.
void leave_out_of_patience(py::handle tracker) {
  py::object member_vars = tracker.attr("member_vars");
  py::object last_improved = member_vars["epoch_last_improved"];
  member_vars["epoch_last_improved"] = last_improved + py::int_(1);
}

}  // namespace

void note_trained_across_ranks(py::handle tracker) {
  tracker.attr(kTrainedAcrossRanks) = true;
}

bool p_epoch_counts(py::handle tracker) {
  py::object member_vars = tracker.attr("member_vars");
  if (!equal(member_vars["mode"], py::str("p"))) {
    return true;
  }
  py::object epoch = member_vars["num_epochs_run"];
  py::object judged = getattr_or_none(tracker, py::str(kJudgedEpoch));
  if (py::isinstance<py::tuple>(judged) && equal(judged[py::int_(0)], epoch)) {
    return truthy(judged[py::int_(1)]);
  }
  const EpochPairs pairs = take_epoch_pairs(tracker);
  const bool trained_across_ranks = take_mark(tracker, kTrainedAcrossRanks);
  const bool unused = pairs.stacked && !pairs.used;
  const bool waiting = unused && pairs_wait_for_a_step(tracker, pairs);
  const bool counts =
      (pairs.stacked && !waiting) || pairs.used || trained_across_ranks || pairs.layers == 0;
  tracker.attr(kJudgedEpoch) = py::make_tuple(epoch, counts);
  if (unused && !waiting) {
    refuse_unused_pairs(tracker, epoch, pairs);
  }
  if (!counts) {
    leave_out_of_patience(tracker);
  }
  if (!counts && !waiting) {  // waiting pairs are what the loop asked for
    print("p epoch " + decimal(epoch) +
          ": no candidate of any wrapped layer trained on a batch; is the model in evaluation "
          "mode? Call model.train() after evaluating. This epoch does not count toward ending the "
          "p phase.");
  }
  return counts;
}

}  // namespace lumoraxt::train_monitor
