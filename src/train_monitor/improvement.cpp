// Epoch-end improvement tests. The default, cascade-correlation test runs
// every candidate's best-score bookkeeping, keeps a copy of each candidate
// that improved, and answers whether any did; the gradient-descent test
// judges an epoch by its mean dendrite loss. Both are reached through the
// replaceable hook `best_lmr_score_improved_this_epoch_fn`.
#include "common/distributed.h"
#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

void warn_warm_up(py::handle tracker, py::handle layer, py::handle initialized,
                  py::handle batches) {
  print(
      "You set GLM.pc.set_initial_correlation_batches() to be greater than an entire epoch " +
      decimal(initialized) + " < " + decimal(batches) +
      ".This can result in weights not being updated.  You should set that "
      "GLM.pc.set_initial_correlation_batches(x) to be lower than the batches in one epoch. Start "
      "over or Load from 'latest' for " +
      py::str(tracker.attr("save_name")).cast<std::string>() + ". It was caught on layer" +
      py::str(layer.attr("name")).cast<std::string>());
  print(
      "If your epoch is larger than this number it means the layer is not being included in "
      "autograd backwards.");
  print(
      "To double check what layers are included in the backwards call set "
      "GLM.pc.set_extra_verbose(True) and look for which layers call backward and forward.");
  print(
      "This layer either must be included in the backward calls or included in in "
      "GLM.pc.get_module_names_to_skip() or GLM.pc.get_module_names_to_track()");
  print(
      "If you are here for debugging with a tiny dataset feel free to ignore (this may happen "
      "more than once)");
  // The lines above name host settings and files that not every host has,
  // and leave open what was counted; this one says it in the add-on's terms.
  print("Layer " + py::str(layer.attr("name")).cast<std::string>() + ": " + decimal(initialized) +
        " training batches have reached it and been averaged into its candidates' scores in this "
        "p phase, fewer than initial_correlation_batches (" + decimal(batches) +
        "); until then its candidates' best scores are held at zero. Set "
        "GLM.pc.set_initial_correlation_batches(k) with k below the number of batches that reach "
        "this layer in one epoch (per rank when training across processes).");
}

// Whether no training batch has been averaged into the candidates' scores
// since the p phase began. Such a layer (a branch the training pass does not
// use, a head used only in evaluation) has nothing to judge, and the
// best-score bookkeeping would accept an "improvement" of it at every epoch,
// holding the phase open for ever.
bool saw_no_batch(py::handle dendrite_module) {
  return equals_int(dendrite_module.attr("dendrite_values")[py::int_(0)].attr("initialized"), 0);
}

// Says once per layer, not at every epoch, that it is left out.
void warn_no_batch(py::handle layer) {
  py::object warned = this_module().attr("_layers_without_batches_warned");
  if (contains(warned, layer)) {
    return;
  }
  warned.attr("add")(layer);
  print("Warning: no training batch has reached the candidates of layer " +
        py::str(layer.attr("name")).cast<std::string>() +
        " in this p phase; is the layer in the training forward and backward pass? It does not "
        "hold the p phase open.");
}

// Whether the first `out_channels` neurons of candidate `values` improved at
// any call so far.
bool any_neuron_improved(py::handle values) {
  const int64_t out_channels = values.attr("out_channels").cast<int64_t>();
  at::Tensor counts = tensor_of(values.attr("nodes_improved_any"), "nodes_improved_any").flatten();
  return (counts.narrow(0, 0, std::min(out_channels, counts.numel())) > 0).any().item<bool>();
}

// A deep copy of `module` whose parameters keep their roles: a copied torch
// parameter loses its attributes, and an optimizer set up again in the
// middle of a p phase would find the copy's parameters without a role.
py::object copy_keeping_roles(py::handle module) {
  py::dict memo;
  py::object copy = py::module_::import("copy").attr("deepcopy")(module, memo);
  for (py::handle parameter : module.attr("parameters")()) {
    if (py::hasattr(parameter, "parameter_type")) {
      py::object copied = memo[py::int_(reinterpret_cast<uintptr_t>(parameter.ptr()))];
      copied.attr("parameter_type") = parameter.attr("parameter_type");
    }
  }
  return copy;
}

// Copies candidate m, and its cascade weights when dendrites are installed,
// into the dendrite module's best-candidate slots.
void keep_best_candidate(py::handle dendrite_module, py::int_ m) {
  at::NoGradGuard no_grad;
  py::object copy = copy_keeping_roles(dendrite_module.attr("candidate_module")[m]);
  dendrite_module.attr("best_candidate_module")[m] = copy;
  if (dendrite_module.attr("num_dendrites").cast<int64_t>() > 0) {
    at::Tensor saved = tensor_of(dendrite_module.attr("best_dendrites_to_candidates_saved")[m],
                                 "best_dendrites_to_candidates_saved entry");
    saved.copy_(tensor_of(dendrite_module.attr("dendrites_to_candidates")[m].attr("data"),
                          "dendrites_to_candidates entry"));
  }
}

// Means over the candidates with usable start scores: start score, raw
// change and percent change of the best scores during the epoch.
void print_score_changes(py::handle tracker) {
  std::vector<double> all_raw, all_pct, all_start;
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    const int64_t candidates = setting("global_candidates").cast<int64_t>();
    for (int64_t m = 0; m < candidates; ++m) {
      py::object values = layer.attr("dendrite_module").attr("dendrite_values")[py::int_(m)];
      at::Tensor best = tensor_of(values.attr("best_score"), "best_score").detach();
      at::Tensor start = tensor_of(values.attr("epoch_start_best_score"), "epoch_start_best_score").detach();
      at::Tensor raw_delta = best - start;
      at::Tensor start_scores = start.abs();
      at::Tensor valid = start_scores >= setting("lmr_improvement_threshold_raw").cast<double>();
      if (!valid.any().item<bool>()) {
        continue;
      }
      at::Tensor pct_delta = raw_delta.abs() / start_scores.clamp_min(1e-08) * 100.0;
      all_raw.push_back(raw_delta.masked_select(valid).mean().item<double>());
      all_pct.push_back(pct_delta.masked_select(valid).mean().item<double>());
      all_start.push_back(start_scores.masked_select(valid).mean().item<double>());
    }
  }
  if (all_raw.empty()) {
    print("No candidates with established scores (all below threshold) to compute statistics.");
    return;
  }
  auto mean = [](const std::vector<double>& list) {
    double sum = 0.0;
    for (double value : list) {
      sum += value;
    }
    return sum / static_cast<double>(list.size());
  };
  print("With average raw start score:     " + formatted(mean(all_start), ".6f"));
  print("With average raw score change:     " + formatted(mean(all_raw), ".6f"));
  print("and average percent score change: " + formatted(mean(all_pct), ".2f") + "%");
}

py::object best_cascor_score_improved_this_epoch(py::object tracker, py::object first_call) {
  py::object member_vars = tracker.attr("member_vars");
  if (equal(member_vars["mode"], py::str("n"))) {
    return py::bool_(false);
  }
  bool got_a_best = false;
  bool ignore = false;
  int64_t total_nodes_improved = 0;
  py::object check_new_best_score = this_module().attr("MXT").attr("check_new_best_score");
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    py::object dendrite_module = layer.attr("dendrite_module");
    if (saw_no_batch(dendrite_module)) {
      warn_no_batch(layer);
      continue;
    }
    if (setting_flag("dendrite_learn_mode")) {
      py::object initialized = dendrite_module.attr("dendrite_values")[py::int_(0)].attr("initialized");
      py::object batches = setting("initial_correlation_batches");
      if (compare(initialized, batches, Py_LT) && !ignore) {
        warn_warm_up(tracker, layer, initialized, batches);
        debugger_stop("warm-up");
        ignore = true;
      }
    }
    const int64_t candidates = setting("global_candidates").cast<int64_t>();
    for (int64_t index = 0; index < candidates; ++index) {
      py::int_ m(index);
      py::object values = dendrite_module.attr("dendrite_values")[m];
      check_new_best_score(values);
      if (!truthy(values.attr("best_score_improved_this_epoch")[py::int_(0)])) {
        continue;
      }
      if (!setting_flag("doing_mean_best") && !setting_flag("learn_dendrites_live")) {
        member_vars["epoch_last_improved"] = member_vars["num_epochs_run"];
        if (setting_flag("verbose")) {
          at::Tensor best = tensor_of(values.attr("best_score"), "best_score");
          print("Individual epoch improved is " +
                decimal(global_tracker().attr("member_vars")["epoch_last_improved"]) +
                " for layer " + py::str(layer.attr("name")).cast<std::string>() +
                " with current score: " + formatted(best.max().item<double>(), ".16f"));
        }
      }
      if (any_neuron_improved(values)) {
        keep_best_candidate(dendrite_module, m);
      }
      got_a_best = true;
      at::Tensor improved_counts =
          tensor_of(values.attr("nodes_best_improved_this_epoch"), "nodes_best_improved_this_epoch");
      total_nodes_improved += (improved_counts > 0).sum().item<int64_t>();
    }
  }
  if (!setting_flag("silent")) {
    print("Nodes that improved their correlation score this epoch: " +
          std::to_string(total_nodes_improved));
    print_score_changes(tracker);
  }
  if (!setting_flag("doing_mean_best")) {
    return py::bool_(got_a_best);
  }
  if (!truthy(member_vars["best_mean_score_improved_this_epoch"])) {
    return py::bool_(false);
  }
  if (!setting_flag("learn_dendrites_live")) {
    member_vars["epoch_last_improved"] = member_vars["num_epochs_run"];
    if (setting_flag("verbose")) {
      print("average epoch improved is " +
            decimal(global_tracker().attr("member_vars")["epoch_last_improved"]));
    }
  }
  return py::bool_(true);
}

// An epoch in which no candidate trained has nothing to judge.
py::object best_lmr_score_improved_this_epoch(py::object tracker, py::object first_call) {
  if (!p_epoch_counts(tracker)) {
    return py::bool_(false);
  }
  return module_function("best_lmr_score_improved_this_epoch_fn")(py::arg("tracker") = tracker,
                                                                  py::arg("first_call") = first_call);
}

// Asks the installed test about the global tracker and records the epoch on
// a yes.
void check_best_lmr_score_improvement() {
  py::object tracker = global_tracker();
  py::object improved = module_function("best_lmr_score_improved_this_epoch")(tracker, py::arg("first_call") = false);
  if (!truthy(improved)) {
    if (setting_flag("verbose")) {
      print("best LMR score not improved");
    }
    return;
  }
  if (setting_flag("verbose")) {
    print("best LMR score improved");
  }
  py::object member_vars = tracker.attr("member_vars");
  member_vars["epoch_last_improved"] = member_vars["num_epochs_run"];
  if (setting_flag("verbose")) {
    print("3 epoch improved is " + decimal(member_vars["epoch_last_improved"]));
  }
}

// The mean of the gradient-descent dendrite losses accumulated on
// dendrite_ops since the last judged epoch, lower being better; the
// accumulators are emptied once judged. Across processes the epoch is judged
// by the losses of every rank, so that every rank decides alike.
bool best_gd_score_improved_this_epoch(py::object tracker, py::object first_call) {
  py::object member_vars = tracker.attr("member_vars");
  if (equal(member_vars["mode"], py::str("n"))) {
    return false;
  }
  py::object mxt = this_module().attr("MXT");
  if (world_size() > 1) {
    sum_across_ranks(mxt, "_gd_epoch_loss_sum", "_gd_epoch_loss_count");
  }
  py::object count = mxt.attr("_gd_epoch_loss_count");
  if (equals_int(count, 0)) {
    return false;
  }
  const double mean_loss = mxt.attr("_gd_epoch_loss_sum").cast<double>() / count.cast<double>();
  mxt.attr("_gd_epoch_loss_sum") = 0.0;
  mxt.attr("_gd_epoch_loss_count") = 0;
  const double best = mxt.attr("_gd_best_epoch_loss").cast<double>();
  const bool improved = best == 0.0 || mean_loss < best;
  if (improved) {
    if (!setting_flag("silent")) {
      print("GD dendrite loss improved: " + formatted(best, ".6f") + " -> " +
            formatted(mean_loss, ".6f"));
    }
    mxt.attr("_gd_best_epoch_loss") = mean_loss;
    member_vars["epoch_last_improved"] = member_vars["num_epochs_run"];
  } else if (!setting_flag("silent")) {
    print("GD dendrite loss did not improve: " + formatted(mean_loss, ".6f") + " (best " +
          formatted(best, ".6f") + ")");
  }
  return improved;
}

}  // namespace

void bind_improvement(py::module_& m) {
  m.def("best_cascor_score_improved_this_epoch", &best_cascor_score_improved_this_epoch,
        "Epoch-end test of the cascade-correlation candidates: updates every candidate's best "
        "scores, keeps a copy of each improved candidate, and returns whether any improved (with "
        "doing_mean_best, whether the mean best score did).",
        py::arg("tracker"), py::arg("first_call") = true);
  m.def("best_lmr_score_improved_this_epoch", &best_lmr_score_improved_this_epoch,
        "Runs the installed improvement test, best_lmr_score_improved_this_epoch_fn.",
        py::arg("tracker"), py::arg("first_call") = true);
  m.def("check_best_lmr_score_improvement", &check_best_lmr_score_improvement,
        "Runs the installed improvement test on the global tracker and records the epoch as the "
        "last improvement when it answers yes.");
  m.def("best_gd_score_improved_this_epoch", &best_gd_score_improved_this_epoch,
        "Improvement test of a gradient-descent dendrite loss: whether the epoch's mean loss "
        "(accumulated on dendrite_ops) is the lowest so far.",
        py::arg("tracker"), py::arg("first_call") = true);
}

}  // namespace lumoraxt::train_monitor
