"""The code blocks of the project's Markdown files, as the tests run them."""
import glob
import os
import textwrap

ROOT = os.path.join(os.path.dirname(__file__), "..")
# The README, then every page it links under docs/.
DOCUMENTS = ["README.md"] + sorted(os.path.relpath(path, ROOT)
                                   for path in glob.glob(os.path.join(ROOT, "docs", "*.md")))


def blocks_with_leads(name="README.md"):
    """(lead, block) for each indented code block of a Markdown file of the
    checkout, in order: the block dedented, and the paragraph just before it,
    which says how the block runs."""
    with open(os.path.join(ROOT, name)) as markdown:
        lines = markdown.read().splitlines()
    found, block, lead, previous = [], [], [], ""
    for line in lines + ["end"]:
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line)
            continue
        if block:
            found.append((" ".join(lead), textwrap.dedent("\n".join(block)).strip("\n") + "\n"))
            block, previous = [], ""
        if line.strip():
            lead = lead + [line] if previous.strip() else [line]
        previous = line
    return found


def code_blocks(name="README.md"):
    """The indented code blocks of a Markdown file of the checkout, dedented,
    in the order they appear."""
    return [block for _, block in blocks_with_leads(name)]


def code_block(containing, name="README.md"):
    """The code block that contains `containing`."""
    return next(block for block in code_blocks(name) if containing in block)


def is_shell(block):
    """A block of shell commands: make targets, or a script run with the package on the path."""
    return all(line.startswith(("make ", "PYTHONPATH=")) for line in block.splitlines())


def says_fresh_process(lead):
    return "fresh process" in " ".join(lead.split())


def processes(name, leave_out=()):
    """The Python blocks of a file grouped as they run: each group in a fresh
    process of its own, in order, one after the other in one folder. A group
    begins at the first block and at every block whose text says it runs in
    a fresh process. Blocks containing a text of `leave_out` are left out."""
    groups = []
    for lead, block in blocks_with_leads(name):
        if is_shell(block) or any(text in block for text in leave_out):
            continue
        if not groups or says_fresh_process(lead):
            groups.append([])
        groups[-1].append(block)
    return ["\n".join(group) for group in groups]
