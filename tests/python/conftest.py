"""Shared fixtures: archives written at test time into the test's own folder."""

import itertools

import pytest

import archive_writer


@pytest.fixture
def make_archive(tmp_path):
    """write_archive into a fresh file under tmp_path; returns the path as a string."""
    numbers = itertools.count()

    def make(pipeline, side_entries=None, **options):
        path = tmp_path / f"pipeline-{next(numbers)}.zip"
        return archive_writer.write_archive(path, pipeline, side_entries, **options)

    return make


@pytest.fixture(scope="session")
def lib_dir():
    """The runtime library folder scripts/lib_dir.sh filled, named by RUVO_LIB_DIR."""
    import os
    folder = os.environ.get("RUVO_LIB_DIR")
    if not folder:
        pytest.skip("RUVO_LIB_DIR is not set: run bash scripts/lib_dir.sh DIR and set it to DIR")
    return folder
