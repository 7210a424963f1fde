"""lumoraxt: learned dendrites for the lumora training library.

The add-on's modules (``settings``, ``dendrite_ops`` and the rest) are C++
extension modules built into this package; import them by name, e.g.
``from lumoraxt import dendrite_ops``.
"""
