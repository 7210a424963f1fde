"""Host utilities: wrapping a user's network."""
from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM


def lumorize_model(model, module_names):
    """Wraps the named submodules of ``model`` in neuron modules, in place.

    Every parameter of the network starts with the role "neuron"; the neuron
    modules are registered with the tracker in the order given. A new training
    run starts: the gradient-descent loss accumulators are reset. Returns the model.
    """
    from lumoraxt import dendrite_ops

    dendrite_ops._gd_epoch_loss_sum, dendrite_ops._gd_epoch_loss_count = 0.0, 0
    dendrite_ops._gd_best_epoch_loss = 0.0
    dendrite_ops.set_neuron_parameters(model)
    for name in module_names:
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name)
        neuron_module = MLM.LMRNeuronModule(getattr(parent, child), name)
        setattr(parent, child, neuron_module)
        GLM.lmr_tracker.add_neuron_module(neuron_module)
    return model
