"""The user documents run: every fenced ```python block of README.md and
docs/api.md is executed against the test server, so that an example cannot
drift from what the driver does.

Convention (stated in both documents): the examples read the server's
coordinates from the environment variables DB_HOST, DB_PORT, DB_NAME, DB_USER,
DB_PASSWORD, DB_CA_CERT and DB_SOCKET_DIR, which this test sets from the test server's. The
blocks of one document run in order in one namespace, as a reader would type
them into one session; a block that is not meant to run is fenced as something
other than ```python (```text, say)."""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = ["README.md", "docs/api.md"]

FENCE = re.compile(r"^```(\S*)\s*$")


def python_blocks(path: Path) -> list[tuple[int, str]]:
    """The ```python blocks of a Markdown file, each with the line its code starts on."""
    blocks: list[tuple[int, str]] = []
    language: str | None = None
    start = 0
    lines: list[str] = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        match = FENCE.match(line.strip()) if line.lstrip().startswith("```") else None
        if language is None:
            if match:
                language, start, lines = match.group(1), number + 1, []
        elif line.strip() == "```":
            if language == "python":
                blocks.append((start, textwrap.dedent("\n".join(lines))))
            language = None
        else:
            lines.append(line)
    assert language is None, f"{path}: a fence opened and never closed"
    return blocks


@pytest.fixture
def server_env(cluster, monkeypatch):
    monkeypatch.setenv("DB_HOST", cluster.host)
    monkeypatch.setenv("DB_PORT", str(cluster.port))
    monkeypatch.setenv("DB_NAME", cluster.dbname)
    # A password role that any sslmode reaches, so the examples show real
    # password log-ins, TLS and credential providers.
    monkeypatch.setenv("DB_USER", cluster.user_scram)
    monkeypatch.setenv("DB_PASSWORD", cluster.password)
    monkeypatch.setenv("DB_CA_CERT", cluster.ca)
    monkeypatch.setenv("DB_SOCKET_DIR", cluster.socket_dir)


def test_the_block_reader_keeps_only_python_blocks(tmp_path):
    doc = tmp_path / "doc.md"
    doc.write_text("text\n```python\nx = 1\n```\n```text\nnot run\n```\n```sh\nls\n```\n```python\ny = x\n```\n")
    assert python_blocks(doc) == [(3, "x = 1"), (12, "y = x")]


@pytest.mark.parametrize("document", DOCUMENTS)
def test_every_python_block_runs(document, server_env):
    path = ROOT / document
    blocks = python_blocks(path)
    assert blocks, f"{document} has no python example"
    namespace: dict = {"__name__": "doc_examples"}
    for line, code in blocks:
        compiled = compile(code, f"{document}:{line}", "exec")
        try:
            exec(compiled, namespace)  # noqa: S102 - the documents' own examples
        except BaseException as error:
            raise AssertionError(f"the example at {document}:{line} failed: {error!r}") from error
    # Whatever the examples left open goes back before the next test.
    for value in list(namespace.values()):
        close = getattr(value, "close_sync", None)
        if type(value).__name__ == "PgDriver" and close is not None:
            close()
