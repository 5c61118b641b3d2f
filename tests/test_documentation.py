"""The README and the pages of docs/: each one's Python examples run, in order, as one
program, and every link between them leads to a file and a heading that exist."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"\]\(([^)\s]+)\)")


def python_blocks(document):
    return re.findall(r"```python\n(.*?)```", document.read_text(), flags=re.DOTALL)


def heading_anchors(document):
    """The anchors that a Markdown renderer gives the headings of `document`."""
    anchors = set()
    for heading in re.findall(r"^#+ (.+)$", document.read_text(), flags=re.MULTILINE):
        anchors.add(re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-"))
    return anchors


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_examples_run_in_order_as_one_program(document, tmp_path):
    blocks = python_blocks(document)
    if document.name == "README.md":
        assert blocks
    if not blocks:
        pytest.skip("no examples")
    # A file of its own, so that examples which start processes (spawn) work as in a user's script.
    program = tmp_path / f"{document.stem}_examples.py"
    program.write_text("\n".join(blocks))
    result = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_links_lead_to_files_and_headings_that_exist(document):
    for target in LINK.findall(document.read_text()):
        if re.match(r"[a-z]+:", target):
            continue  # a web address
        path, _, anchor = target.partition("#")
        linked = (document.parent / path).resolve() if path else document
        assert linked.exists(), f"{document.name}: {target}"
        if anchor:
            assert anchor in heading_anchors(linked), f"{document.name}: {target}"


def test_every_page_of_docs_is_linked_from_the_readme():
    linked = {(ROOT / target.partition("#")[0]).resolve() for target in LINK.findall((ROOT / "README.md").read_text())}
    assert [page.name for page in DOCUMENTS[1:] if page.resolve() not in linked] == []
