"""Prints every setting the host's configuration answers: the add-on's, with
their types, then the host's own."""
from lumora import globals_lumora as GLM
from lumoraxt import settings


def shown(value):
    """A function by its name, anything else as Python writes it."""
    if callable(value) and hasattr(value, "__name__"):
        return f"{getattr(value, '__module__', None) or '?'}.{value.__name__}"
    return repr(value)


print("add-on settings:")
for name, kind in settings._TYPES.items():
    print(f"  {name:34s} {kind.__name__:6s} {shown(getattr(GLM.pc, f'get_{name}')())}")
print("host settings:")
for getter in sorted(dir(GLM.pc)):
    name = getter[len("get_"):]
    if getter.startswith("get_") and name not in settings._TYPES:
        print(f"  {name:34s} {shown(getattr(GLM.pc, getter)())}")
