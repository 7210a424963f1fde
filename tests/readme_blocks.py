"""The code blocks of the project's Markdown files, as the tests run them."""
import os
import textwrap

ROOT = os.path.join(os.path.dirname(__file__), "..")


def code_blocks(name="README.md"):
    """The indented code blocks of a Markdown file of the checkout, dedented,
    in the order they appear."""
    with open(os.path.join(ROOT, name)) as markdown:
        lines = markdown.read().splitlines()
    blocks, block = [], []
    for line in lines + ["end"]:
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line)
        elif block:
            blocks.append(textwrap.dedent("\n".join(block)).strip("\n") + "\n")
            block = []
    return blocks


def code_block(containing, name="README.md"):
    """The code block that contains `containing`."""
    return next(block for block in code_blocks(name) if containing in block)
