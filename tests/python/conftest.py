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
