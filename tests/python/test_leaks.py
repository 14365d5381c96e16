"""Memory over many calls: 10,000 predicts (good and bad, with and without contributions) and
1,000 loads leave Python's traced memory, the C heap and the resident size flat, and valgrind
finds no leak in the module.

Run as a script (python3 test_leaks.py ARCHIVE LOADS CALLS) it only runs the calls, for valgrind.
"""

import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tracemalloc

import pytest

import cppruvo
from archive_writer import make_pipeline, write_archive

NROW = 50
DATA = [[float(i) for i in range(NROW)], [f"s{i}" for i in range(NROW)], list(range(NROW))]
FLAGS = [(False, False, False, False), (True, False, False, False), (True, True, False, False),
         (False, True, False, True)]
# Calls that fail at each stage: a refused value, a short column, the flags, the row count.
BAD_CALLS = [([["x"]], 1, FLAGS[0]), ([[1.0]], 2, FLAGS[0]), (DATA, NROW, (True, False, True, False)),
             (DATA, -1, FLAGS[0])]


def write_leak_archive(path):
    """Three features and three outputs, so that contribution calls return columns."""
    pipeline = make_pipeline(features=[("x", "float64"), ("s", "string"), ("n", "int32")],
                             outputs=[("p.a", "float64"), ("p.b", "float64"), ("p.c", "float64")],
                             interims=[("t", "float32")])
    return write_archive(path, pipeline)


def predicts(model, calls, start=0):
    for i in range(start, start + calls):
        if i % 10 == 9:
            data, nrow, flags = BAD_CALLS[(i // 10) % len(BAD_CALLS)]
            try:
                model.predict(data, nrow, *flags)
            except (RuntimeError, IndexError, ValueError, TypeError):
                pass
            else:
                raise AssertionError("a bad call did not fail")
        else:
            model.predict(DATA, NROW, *FLAGS[i % len(FLAGS)])


def loads(archive, count):
    for _ in range(count):
        cppruvo.model(archive, "").predict(DATA, 1, False, False, False, False)
    for _ in range(count // 10):
        try:
            cppruvo.model(archive + ".absent", "")
        except IndexError:
            pass
        else:
            raise AssertionError("a missing archive loaded")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


def heap_bytes():
    """Bytes the C allocator has handed out and not had back (the module's C++ objects among them)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return write_leak_archive(tmp_path_factory.mktemp("leaks") / "leaks.zip")


@pytest.mark.parametrize(
    "work, rounds",
    [(lambda archive, model, n: predicts(model, n), 10_000), (lambda archive, model, n: loads(archive, n), 1_000)],
    ids=["predicts", "loads"],
)
def test_memory_stays_flat(archive, work, rounds):
    model = cppruvo.model(archive, "")
    work(archive, model, rounds // 10)  # caches, free lists and arenas settle
    tracemalloc.start()
    try:
        traced_before, heap_before, resident_before = tracemalloc.get_traced_memory()[0], heap_bytes(), \
            resident_bytes()
        work(archive, model, rounds)
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        heap_growth = heap_bytes() - heap_before - traced_growth
        resident_growth = resident_bytes() - resident_before
    finally:
        tracemalloc.stop()
    # One Python object or a few dozen C++ bytes leaked per call would add hundreds of kilobytes.
    assert traced_growth < 64 * 1024, traced_growth
    assert heap_growth < 64 * 1024, heap_growth
    assert resident_growth < 2 * 1024 * 1024, resident_growth


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_valgrind_finds_no_leak_in_the_module(archive):
    """The same calls in a fresh interpreter under valgrind: no block lost by the module."""
    command = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect", "--num-callers=40",
               sys.executable, __file__, archive, "1000", "10000"]
    env = dict(os.environ, PYTHONMALLOC="malloc",
               PYTHONPATH=os.pathsep.join([str(pathlib.Path(cppruvo.__file__).parent),
                                           str(pathlib.Path(__file__).parent)]))
    run = subprocess.run(command, capture_output=True, text=True, env=env, timeout=1200)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "calls done" in run.stdout
    # Records (leaks and invalid accesses) are blank-line separated; the interpreter's own are not ours.
    records = re.split(r"\n==\d+== \n", run.stderr)
    ours = [r for r in records if re.search(r"cppruvo|ruvo::", r)]
    assert ours == [], "\n\n".join(ours)[:6000]


if __name__ == "__main__":
    archive_path, load_count, call_count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    predicts(cppruvo.model(archive_path, ""), call_count)
    loads(archive_path, load_count)
    print("calls done")
