"""pytest plugin: copies every archive the tests write into $RUVO_SEED_DIR, as fuzz seeds."""

import os
import shutil

import archive_writer

_write_archive = archive_writer.write_archive


def _write_and_keep(path, *args, **kwargs):
    written = _write_archive(path, *args, **kwargs)
    folder = os.environ.get("RUVO_SEED_DIR")
    if folder:
        shutil.copy(written, os.path.join(folder, f"{os.getpid()}-{len(os.listdir(folder))}.zip"))
    return written


archive_writer.write_archive = _write_and_keep
