"""Shared fixtures: the source tree, the velkc of this build, and small graphs and programs.

ctest sets PYTHONPATH to the built module, VELKC to the built velkc and VELK_SOURCE_DIR to the
source tree (velk-python/CMakeLists.txt).
"""

import os
import pathlib
import subprocess

import pytest

import velk

SOURCE = pathlib.Path(os.environ.get("VELK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


@pytest.fixture(scope="session")
def source():
    return SOURCE


@pytest.fixture(scope="session")
def velkc():
    """Runs the velkc of this build in a folder: velkc(folder, *arguments) -> CompletedProcess."""
    path = os.environ.get("VELKC")
    if not path:
        pytest.skip("VELKC does not name the velkc of this build")

    def run(folder, *arguments, check=True):
        command = [os.path.abspath(path), *map(str, arguments)]
        return subprocess.run(command, cwd=folder, capture_output=True, text=True, check=check)

    return run


@pytest.fixture
def encoder():
    """The default encoder block (22 tensors, 15 operations); each test gets its own."""
    return velk.encoder_graph()


@pytest.fixture(scope="session")
def encoder_program():
    """The default encoder block on 64 tiles, shared: a Program never changes."""
    return velk.compile(velk.encoder_graph(), tiles=64)
