"""The installed distribution: its version, and that it is what the tests import."""

import importlib.metadata
from pathlib import Path

import pytest

import zelvane_encoders

REPOSITORY = Path(__file__).resolve().parents[2]


def test_installed_version_is_the_projects():
    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads((REPOSITORY / "pyproject.toml").read_text())["project"]
    assert importlib.metadata.version("zelvane_encoders") == project["version"]


def test_imported_module_is_the_installed_one():
    # A build left on the import path would otherwise be tested in place of the installed wheel.
    installed = {
        Path(importlib.metadata.distribution("zelvane_encoders").locate_file(file)).resolve()
        for file in importlib.metadata.files("zelvane_encoders")
    }
    assert Path(zelvane_encoders.__file__).resolve() in installed
