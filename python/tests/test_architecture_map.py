"""ARCHITECTURE.md stays true: every file and folder it names exists, and every name of code it
gives is still in the sources, so that a rename elsewhere cannot leave the map pointing at
nothing."""

import os
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAP = ROOT / "ARCHITECTURE.md"
SOURCE_SUFFIXES = {".cpp", ".hpp", ".py", ".txt", ".vimble", ".in"}
# A token with one of these endings, a slash or a hyphen names a file or folder; any other
# names code (`Type::member`, `function()`, `namespace::Type`) or a configuration key.
FILE_SUFFIXES = SOURCE_SUFFIXES | {".md"}


def units(text):
    """The stretches of the map whose file names share a folder: each table cell, each list item,
    each paragraph. A bare file name is read in the folder of the path named before it there."""
    for block in re.split(r"\n\s*\n", text):
        if block.lstrip().startswith("|"):
            for row in block.splitlines():
                yield from row.split("|")
        else:
            yield from re.split(r"\n(?=- )", block)


def names_a_file(token):
    return "/" in token or "-" in token or pathlib.PurePosixPath(token).suffix in FILE_SUFFIXES


def stale_files(text, root):
    """What the map names as files or folders that are not there, with why."""
    stale = []
    for unit in units(text):
        anchor = None  # the folder of the first path of the unit: the place of relative ones
        folder = None  # the folder of the last path: the place of bare file names
        for token in re.findall(r"`([^`\s]+)`", unit):
            if not names_a_file(token):
                continue
            if "/" in token:
                candidates = ([anchor / token] if anchor else []) + [root / token]
                found = next((c for c in candidates if c.exists()), None)
                if found is None:
                    stale.append(f"{token}: no such file or folder")
                    continue
                folder = found if found.is_dir() else found.parent
                anchor = anchor or folder
            elif folder is None:
                stale.append(f"{token}: named with no folder before it")
            elif not (folder / token).exists():
                stale.append(f"{token}: not in {folder.relative_to(root)}")
    return stale


def source_words(root):
    """Every word of the sources, with the files it stands in."""
    words = {}
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = [d for d in subdirectories if not d.startswith((".", "build")) and d != "__pycache__"]
        for name in files:
            path = pathlib.Path(directory, name)
            # This file names what is not there on purpose.
            if path.suffix not in SOURCE_SUFFIXES and name != "Makefile" or path == pathlib.Path(__file__).resolve():
                continue
            for word in set(re.findall(r"\w+", path.read_text(errors="replace"))):
                words.setdefault(word, set()).add(path)
    return words


def stale_code_names(text, words):
    """The names of code the map gives that no source holds: a qualified name's parts must stand
    in one file together."""
    stale = []
    for token in sorted(set(re.findall(r"`([^`\s]+)`", text))):
        if names_a_file(token) or not re.fullmatch(r"[A-Za-z_][\w:.]*(\(\))?", token):
            continue
        parts = [part for part in re.split(r"::|\.", token.removesuffix("()")) if part]
        holders = set.intersection(*(words.get(part, set()) for part in parts))
        if not holders:
            stale.append(token)
    return stale


@pytest.fixture(scope="module")
def words():
    return source_words(ROOT)


def test_every_file_and_folder_the_map_names_exists():
    assert stale_files(MAP.read_text(), ROOT) == []


def test_every_name_of_code_the_map_gives_is_in_the_sources(words):
    assert stale_code_names(MAP.read_text(), words) == []


def test_a_stale_name_is_caught(words):
    # The checks themselves: a moved file, a bare name in the wrong folder or with none, a renamed
    # member.
    text = "\n\n".join([
        "| step | `tovara/src/sync/sync_worker.cpp`, `synchroniser.cpp`, `span_deskew.cpp` |",
        "- `tovara/src/sync/sync_thread.cpp` is the worker",
        "The deskew lives in `span_deskew.cpp`.",
        "`ImuProcessing::undistort` and `ImuProcessing::deskew_span`, `Tovara::add_pointcloud()`.",
    ])
    assert stale_files(text, ROOT) == [
        "span_deskew.cpp: not in tovara/src/sync",
        "tovara/src/sync/sync_thread.cpp: no such file or folder",
        "span_deskew.cpp: named with no folder before it",
    ]
    assert stale_code_names(text, words) == ["ImuProcessing::deskew_span"]
