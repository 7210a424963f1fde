import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
# Tests never stop in the debugger.
os.environ.setdefault("PYTHONBREAKPOINT", "0")
