"""A small stand-in for the host library lumora.

It answers what the lumoraxt add-on calls on its host (configuration, tracker,
neuron and dendrite modules, value-name registries), so the add-on can be
built, run and tested here. It is a test double, not the host library.
"""
