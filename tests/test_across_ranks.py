"""Training across processes. DistributedDataParallel wraps a wrapped network
at every stage, and what checkpoints hold and loads read stays as it was.
Two gloo processes, each on its own shard, train the same candidates from the
pairs of both, end their p phases together and keep identical replicas; each
step's gradients and statistics are the ranks' combination of what each
would have had alone; replicas that come to differ are refused at the
epoch's end. One process makes no collective call."""
import datetime
import os
import re
import socket
import subprocess
import sys

import pytest
import torch
import torch.distributed as dist
from torch import nn
from torch.nn.parallel import DistributedDataParallel

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import rebuild
from lumora import utils_lumora as ULM
from lumoraxt import net_tools
from readme_blocks import code_block

CHILD = os.path.join(os.path.dirname(__file__), "ranks_child.py")
# What this torch's DistributedDataParallel raises for a parameter without elements.
EMPTY_BROADCAST = r"must match the size of tensor b \(0\)"
RECIPE = code_block("mp.spawn(train", "docs/distributed.md")
DISTRIBUTED_PAGE = open(os.path.join(os.path.dirname(__file__), "..", "docs", "distributed.md")).read()

X = torch.rand(96, 2, generator=torch.Generator().manual_seed(0)) * 2 - 1
Y = (X.norm(dim=1) * 2.5).long().clamp(max=2)


@pytest.fixture
def one_rank(tmp_path):
    """torch.distributed initialised in this process alone."""
    dist.init_process_group("gloo", init_method=f"file://{tmp_path}/store", rank=0, world_size=1,
                            timeout=datetime.timedelta(seconds=60))
    yield
    dist.destroy_process_group()


def wrapped(pc):
    torch.manual_seed(0)
    pc.set_silent(True)
    pc.set_global_candidates(2)
    pc.set_p_epochs_to_switch(1)
    pc.set_initial_correlation_batches(2)
    model = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Linear(3, 3)), ["0"])
    GLM.lmr_tracker.setup_optimizer(model, torch.optim.Adam, lr=0.05)
    return model, GLM.lmr_tracker


def epoch(network, tracker):
    """One epoch of 6 batches; whether a p phase ended."""
    tracker.start_epoch()
    for start in range(0, len(X), 16):
        optimizer = tracker.optimizer
        optimizer.zero_grad()
        nn.functional.cross_entropy(network(X[start:start + 16]), Y[start:start + 16]).backward()
        optimizer.step()
    return tracker.end_epoch()


def grow_once(model, tracker, wrap=lambda model: model):
    """A p phase, then an n epoch, each with `wrap(model)` made anew at the switch."""
    tracker.set_mode("p")
    network = wrap(model)
    for _ in range(30):
        if epoch(network, tracker):
            break
    else:
        raise AssertionError("the p phase did not end in 30 epochs")
    epoch(wrap(model), tracker)


def empty_parameters(model):
    return [name for name, parameter in model.named_parameters() if parameter.numel() == 0]


def ddp(model):
    return DistributedDataParallel(model, find_unused_parameters=True)


# --- DistributedDataParallel around a wrapped network ---

def test_ddp_wraps_a_wrapped_network_before_any_dendrite_during_p_phases_and_after_installs(
        one_rank, pc):
    model, tracker = wrapped(pc)
    ignored = model._ddp_params_and_buffers_to_ignore
    DistributedDataParallel._set_params_and_buffers_to_ignore_for_model(model, ignored + ["2.bias"])
    assert ignored == empty_parameters(model) == ["0.dendrite_module.dendrites_to_candidates.0",
                                                  "0.dendrite_module.dendrites_to_candidates.1"]
    epoch(ddp(model), tracker)
    for _ in range(2):
        grow_once(model, tracker, wrap=ddp)
    assert model[0].dendrite_module.num_dendrites == 2
    # The candidates' cascade weights now have a row; the first dendrite's
    # weights from the dendrites before it have none.
    assert empty_parameters(model) == ["0.dendrite_module.dendrites_to_dendrites.1"]
    assert model._ddp_params_and_buffers_to_ignore == ["2.bias", "0.dendrite_module.dendrites_to_dendrites.1"]
    # Without the list, DDP fails on the empty parameter.
    del model._ddp_params_and_buffers_to_ignore
    with pytest.raises(RuntimeError, match=EMPTY_BROADCAST):
        ddp(model)


def test_in_p_mode_ddp_reduces_the_candidates_alone_and_no_network_gradient(one_rank, pc):
    model, tracker = wrapped(pc)
    tracker.set_mode("p")
    network = ddp(model)  # rebuilt after the switch, as the recipe does
    roles = [(p, getattr(p, "parameter_type", None)) for p in model.parameters()]
    candidates = [p for p, role in roles if role == "candidate" and p.numel()]
    assert network._get_ddp_logging_data()["num_parameter_tensors"] == len(candidates) == 4
    before = [p.detach().clone() for p in candidates]
    epoch(network, tracker)
    assert all(p.grad is None for p, role in roles if role != "candidate")
    assert not any(torch.equal(p, b) for p, b in zip(candidates, before))


def test_in_n_mode_ddp_holds_only_what_trains_before_any_p_phase_and_after_installs(one_rank, pc):
    """The candidates, the kept copies of the best ones and superseded
    cascade weights get no gradient in n mode: a DDP made after wrapping or
    after the switch back holds the neurons and installed dendrites alone."""
    model, tracker = wrapped(pc)
    for installed in range(3):
        network = ddp(model)
        trains = [p for p in model.parameters() if p.parameter_type in ("neuron", "dendrite") and p.numel()]
        logged = network._get_ddp_logging_data()
        assert logged["num_parameter_tensors"] == len(trains), installed
        assert logged["total_parameter_size_bytes"] == sum(p.numel() * p.element_size() for p in trains)
        epoch(network, tracker)
        assert all(p.grad is None for p in model.parameters() if p.parameter_type in ("candidate", "ignored"))
        grow_once(model, tracker, wrap=ddp)


def test_a_run_resumed_from_a_state_dictionary_wraps_in_ddp_and_checkpoints_hold_what_they_held(
        one_rank, pc, tmp_path):
    model, tracker = wrapped(pc)
    grow_once(model, tracker)
    grow_once(model, tracker)  # a second dendrite gives the candidates cascade weights with elements
    state = model.state_dict()
    assert state["0.dendrite_module.dendrites_to_dendrites.1"].shape == (0, 3)
    # The README's resume recipe, then DDP.
    GLM.lmr_tracker = GLM.LmrTracker()
    resumed = ULM.lumorize_model(nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Linear(3, 3)), ["0"])
    rebuild.install_dendrites(resumed, {"0": 2})
    resumed.load_state_dict(state)
    GLM.lmr_tracker.setup_optimizer(resumed, torch.optim.Adam, lr=0.05)
    network = ddp(resumed)
    trains = [p for p in resumed.parameters() if p.parameter_type in ("neuron", "dendrite") and p.numel()]
    assert network._get_ddp_logging_data()["num_parameter_tensors"] == len(trains)  # as after a switch to n mode
    epoch(network, GLM.lmr_tracker)
    # Every checkpoint form holds what it held without the list, and the
    # runnable network saved whole carries no list.
    for safe in (True, False):
        pc.set_using_safe_tensors(safe)
        net_tools.xt_save_net(model, str(tmp_path / "listed"), "net")
        listed = model._ddp_params_and_buffers_to_ignore
        del model._ddp_params_and_buffers_to_ignore
        net_tools.xt_save_net(model, str(tmp_path / "plain"), "net")
        model._ddp_params_and_buffers_to_ignore = listed
        assert (tmp_path / "listed" / "net_lmr.pt").read_bytes() == (tmp_path / "plain" / "net_lmr.pt").read_bytes()
    saved = torch.load(tmp_path / "listed" / "net_lmr.pt")
    assert not hasattr(saved, "_ddp_params_and_buffers_to_ignore")
    runnable = net_tools.load_net(net_tools.clean_net(ULM.deep_copy_lmr(model)), str(tmp_path / "listed"), "net_lmr")
    with torch.no_grad():
        assert torch.equal(runnable(X), model(X))


# --- two processes ---

def run_ranks(scenario, folder, env, world=2):
    """Runs the scenario on `world` ranks, each a process of its own; their records."""
    processes = [subprocess.Popen([sys.executable, CHILD, scenario, str(rank), str(world),
                                   str(folder / "store"), str(folder)],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
                 for rank in range(world)]
    try:
        outputs = [process.communicate(timeout=240)[0] for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
    for process, output in zip(processes, outputs):
        assert process.returncode == 0, output
    return [torch.load(folder / f"{rank}.pt") for rank in range(world)]


@pytest.fixture(scope="module")
def grown(tmp_path_factory, session_child_env):
    return run_ranks("grow", tmp_path_factory.mktemp("grow"), session_child_env)


@pytest.fixture(scope="module")
def steps(tmp_path_factory, session_child_env):
    return run_ranks("step", tmp_path_factory.mktemp("step"), session_child_env)


def assert_same(first, second):
    assert first.keys() == second.keys()
    for name in first:
        assert (first[name] is None) == (second[name] is None), name
        assert first[name] is None or torch.equal(first[name], second[name]), name


def test_two_ranks_on_their_own_shards_train_the_same_candidates_and_keep_identical_replicas(grown):
    first, second = grown
    # Two p phases, each ended by the ranks' combined scores at the same epoch.
    assert first["phase_ends"] == second["phase_ends"] and len(first["phase_ends"]) == 2
    assert [len(epochs) for epochs in first["p_epochs"]] == [end + 1 for end in first["phase_ends"]]
    for phase, other in zip(first["p_epochs"], second["p_epochs"]):
        for candidates, others in zip(phase, other):
            assert_same(candidates, others)
    # Candidates that trained: they changed from one p epoch to the next.
    phase = first["p_epochs"][0]
    assert any(not torch.equal(phase[0][name], phase[1][name]) for name in phase[0])
    assert first["dendrites"] == second["dendrites"] == 2
    assert_same(first["network"], second["network"])


def test_one_collective_call_per_p_step_and_at_an_epoch_end_and_none_in_an_n_mode_step(grown):
    for record in grown:
        assert record["step_calls"] == {"n": {0}, "p": {1}}
        assert record["end_calls"] == {1}  # the replicas' check
        # The switch to p mode averages each candidate's error centre.
        assert record["switch_calls"] == [2, 2]
        # Every step of a phase sums in one buffer, in the candidates' precision.
        assert [len(sums) for sums in record["step_sums"]] == [1, 1]
        assert all(dtype == "torch.float32" for sums in record["step_sums"] for _, dtype in sums)


def test_a_ddp_wrapper_not_made_again_after_a_switch_is_refused_at_the_end_of_the_next_epoch(
        tmp_path, child_env):
    """Each rank draws its own weights. A wrapper made once lets the fresh
    candidates differ from the switch to p mode on; one made again for p mode
    only does not average the gradients of the installed dendrite in n mode.
    Every rank raises at the end of the epoch after the switch; a new wrapper
    and a new optimizer go on."""
    first, second = run_ranks("stale", tmp_path, child_env)
    assert first == second
    assert list(first) == ["never rebuilt", "rebuilt for p mode only"]
    for record in first.values():
        assert record["raised"] == record["switch"] + 1
        assert record["error"].startswith(f"epoch {record['raised']}: the ranks' replicas differ in the "
                                          "parameters of layer(s) '0'.")
        assert ("Make a new DistributedDataParallel(model, ...) after every switch, after "
                "tracker.set_mode(...) and after an end_epoch() that returns True.") in record["error"]
    assert first["rebuilt for p mode only"]["passed after a new wrapper and optimizer"]


def test_the_replicas_check_sees_values_moved_within_a_layer(tmp_path, child_env):
    """Changes that keep the sum of a layer's words are refused on every
    rank; replicas left alike pass."""
    first, second = run_ranks("reordered", tmp_path, child_env)
    assert first == second
    assert first.pop(None) is None
    assert list(first) == ["swap_elements", "swap_candidates", "ulp_up_and_down", "flip_two_signs"]
    for error in first.values():
        assert error.startswith("epoch 1: the ranks' replicas differ in the parameters of layer(s) '0'.")


def test_an_epoch_that_one_rank_ran_in_evaluation_mode_counts_on_every_rank(tmp_path, child_env):
    """Rank 1's own batches stacked nothing in the first p epoch, but its
    candidates trained on rank 0's: both ranks count the epoch alike."""
    first, second = run_ranks("idle", tmp_path, child_env)
    assert first["epochs"] == second["epochs"]
    assert_same(first["candidates"], second["candidates"])


def test_the_switch_to_p_mode_centres_every_ranks_candidates_on_the_ranks_mean_error(steps):
    """Error averages of 1 on rank 0 and 2 on rank 1."""
    for record in steps:
        for centre in record["centres"]:
            assert torch.equal(centre, torch.full((3,), 1.5))


def test_each_p_step_averages_the_gradients_and_combines_the_statistics_of_the_ranks(steps):
    """Both ranks with a batch, rank 1 with none, rank 0 with two batches
    against rank 1's one: the gradients are the ranks' mean, a rank without
    pairs adding zeros; each statistic moves by the ranks' changes weighed
    by their batches. Every rank ends the step with the same of both."""
    first, second = steps
    for mine, theirs in zip(first["steps"], second["steps"]):
        assert mine["calls"] == theirs["calls"] == 1
        for name, gradient in mine["gradients"].items():
            alone = [record["local"][0][name] for record in (mine, theirs)]
            if all(local is None for local in alone):
                assert gradient is None
                continue
            zeros = torch.zeros_like(mine["weights"][name])
            assert torch.equal(gradient, sum(zeros if local is None else local for local in alone) / 2)
        assert_same(mine["gradients"], theirs["gradients"])
        assert_same(mine["weights"], theirs["weights"])
        batches = mine["batches"], theirs["batches"]
        for c, statistics in enumerate(mine["statistics"]):
            for name, combined in statistics.items():
                before = mine["before"][1][c][name]
                changes = [record["local"][1][c][name] - before for record in (mine, theirs)]
                expected = before + sum(n * change for n, change in zip(batches, changes)) / sum(batches)
                assert torch.allclose(combined, expected, rtol=1e-6, atol=1e-9), (name, combined, expected)
                assert torch.equal(combined, theirs["statistics"][c][name])
    # The batch counts the initial phase runs on are counts, on every rank.
    assert [step["statistics"][0]["initialized"].item() for step in first["steps"]] == [1, 2, 2]


def test_a_step_that_no_rank_has_pairs_for_keeps_every_gradient(steps):
    for record in steps:
        repeated = record["repeated"]
        assert repeated["calls"] == 1
        assert_same(repeated["gradients"], repeated["gradients_before"])
    assert_same(steps[0]["repeated"]["weights"], steps[1]["repeated"]["weights"])


def test_the_gradient_descent_test_judges_the_losses_of_every_rank(steps):
    """Losses 3 and 1 over 2 and 1 batches: both ranks judge the mean 4/3;
    then 1 over rank 0's one batch, with none on rank 1, which alone would
    have had nothing to judge."""
    for record in steps:
        assert record["judged"] == [(True, 4 / 3), (True, 1.0)]


# --- one process ---

def refuse(*args, **kwargs):
    raise AssertionError("a collective call in one process")


def test_one_process_makes_no_collective_call_and_trains_as_without_torch_distributed(
        pc, tmp_path, monkeypatch):
    """A p phase and an n epoch, without a process group and in a group of one."""
    for name in ("all_reduce", "broadcast", "all_gather", "barrier"):
        monkeypatch.setattr(dist, name, refuse)
    runs = []
    for group in (False, True):
        if group:
            dist.init_process_group("gloo", init_method=f"file://{tmp_path}/store", rank=0, world_size=1)
        try:
            GLM.lmr_tracker = GLM.LmrTracker()
            model, tracker = wrapped(pc)
            epoch(model, tracker)
            grow_once(model, tracker)
            runs.append(({name: tensor.clone() for name, tensor in model.state_dict().items()},
                         [{name: getattr(values, name).clone() for name in MLM.get_DENDRITE_TENSOR_VALUES()}
                          for values in model[0].dendrite_module.dendrite_values]))
        finally:
            if group:
                dist.destroy_process_group()
    (network, statistics), (other_network, other_statistics) = runs
    assert_same(network, other_network)
    for mine, theirs in zip(statistics, other_statistics):
        assert_same(mine, theirs)


# --- the recipe of docs/distributed.md ---

def test_the_documented_recipe_trains_on_two_processes(tmp_path, child_env):
    script = tmp_path / "ranks.py"
    script.write_text(RECIPE)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=child_env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ("dendrites: 1, replicas identical: True, "
                             "loaded network computes as trained: True\n"), result.stdout + result.stderr
    assert (tmp_path / "checkpoints" / "ranks_lmr.pt").exists()


def test_the_recipe_runs_under_torchrun_as_the_page_says(tmp_path, child_env):
    """This torch's torchrun starts no worker under Python 3.11 unless given
    the page's options; the script's main then calls train as the page says."""
    text = " ".join(DISTRIBUTED_PAGE.split())
    main = re.search(r"the script's main calls `(train\(.*?\))`", text)[1]
    options = re.search(r"`PYTHONPATH=python /usr/bin/torchrun (.*?) script\.py`", text)[1].split()
    script = tmp_path / "ranks.py"
    script.write_text(RECIPE[:RECIPE.index('if __name__ == "__main__":')] +
                      f'if __name__ == "__main__":\n    {main}\n')
    with socket.socket() as probe:  # a free port, as other runs may use torchrun's default
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    command = [sys.executable, "-m", "torch.distributed.run", *options, f"--master_port={port}",
               f"--log_dir={tmp_path / 'logs'}", str(script)]
    result = subprocess.run(command, cwd=tmp_path, env=child_env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "[default0]:dendrites: 1, replicas identical: True, loaded network computes as trained: True" in (
        result.stdout.splitlines()), result.stdout + result.stderr
