"""Prints every add-on setting with its type and the value the host answers."""
from lumora import globals_lumora as GLM
from lumoraxt import settings

for name, kind in settings._TYPES.items():
    value = getattr(GLM.pc, f"get_{name}")()
    print(f"{name:34s} {kind.__name__:6s} {value!r}")
