"""A trained network, converted into segment layers and restored into cascade
modules, computes what it computed in n mode."""
import copy
import io

import pytest
import torch

from lumora import globals_lumora as GLM
from lumora import utils_lumora as ULM
from lumoraxt import restorer as CL
from lumoraxt import segment_net as BLM

from grown_networks import grown

# name: (default type, network type, tolerance). The segment layer keeps its
# cascade weights in the default type, so a float64 network under a float32
# default matches to float32 precision only.
PRECISIONS = {
    "float32": (torch.float32, torch.float32, 1e-6),
    "float64": (torch.float64, torch.float64, 1e-12),
    "float64 net, float32 default": (torch.float32, torch.float64, 1e-6),
}


@pytest.fixture(params=PRECISIONS)
def precision(request):
    default, network, tolerance = PRECISIONS[request.param]
    saved = torch.get_default_dtype()
    torch.set_default_dtype(default)
    yield network, tolerance
    torch.set_default_dtype(saved)


def close(actual, expected, tolerance):
    torch.testing.assert_close(actual, expected, rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("processors", [False, True], ids=["plain", "processors"])
def test_converted_and_restored_networks_compute_the_trained_output(kind, processors, precision, monkeypatch):
    network_type, tolerance = precision
    torch.manual_seed(0)
    net, x = grown(kind, processors)
    net, x = net.to(network_type), x.to(network_type)
    with torch.no_grad():
        trained = net(x)

    segments = BLM.blockwise_network(ULM.deep_copy_lmr(net))
    layers = [m for m in segments.modules() if type(m).__name__ == "LMRLayer"]
    assert len(layers) == 2 and all(len(layer.layer_array) == 3 for layer in layers)
    assert all(layer.skip_weights.dtype == torch.get_default_dtype() for layer in layers)
    restored = CL.refresh_net(ULM.deep_copy_lmr(segments))
    assert sum(type(m) is CL.LMRModulePyThread for m in restored.modules()) == 2
    with torch.no_grad():
        segment_out = segments(x)
        restored_out = restored(x)
        monkeypatch.setattr(CL, "doing_threading", True)
        threaded_out = restored(x)
    close(segment_out, trained, tolerance)
    close(restored_out, trained, tolerance)
    assert torch.equal(threaded_out, restored_out)
    assert torch.equal(segment_out, restored_out)
    with torch.no_grad():
        assert torch.equal(net(x), trained)  # the trained network is untouched
        assert torch.equal(copy.deepcopy(restored)(x), restored_out)
        buffer = io.BytesIO()
        torch.save(restored, buffer)  # processors, cascade weights and all
        buffer.seek(0)
        assert torch.equal(torch.load(buffer)(x), restored_out)


def test_cascade_module_output_matches_the_formula_written_out():
    torch.manual_seed(1)
    net, x = grown("linear", processors=True)
    neuron = GLM.lmr_tracker.neuron_module_vector[0]
    dm = neuron.dendrite_module
    act = torch.sigmoid
    with torch.no_grad():
        d0, d1 = dm.layers
        dendrite = dm.processors[0]
        y0 = dendrite.post_d(d0(*dendrite.pre_d(x)[0]))
        y1 = dendrite.post_d(d1(*dendrite.pre_d(x)[0]))
        to_d1, top = dm.dendrites_to_dendrites[2], neuron.dendrites_to_top[-1]
        r0 = act(y0)
        r1 = act(y1 + to_d1[0] * r0)
        m = neuron.processor.post_n1(neuron.main_module(x))
        expected = neuron.processor.post_n2(m + top[0] * r0 + top[1] * r1)
        cascade = CL.ModuleType(BLM.convert_to_lmr_layer_block(neuron))
        assert torch.equal(cascade(x), expected)
