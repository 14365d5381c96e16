"""Image-resize and ImageNet preprocessing steps end to end: image columns come back as missing
values, unreadable files fail the call with OpenCV's error, refused configurations fail when run.
Pixel values are checked against cv2 and numpy in the C++ tests, which read them from the frame."""

import pathlib
import subprocess
import sys

import cv2
import numpy
import pytest

import cppruvo
from archive_writer import make_pipeline, spec, step

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_images.py"


def score(model, data, nrow, verbose=False):
    return model.predict(data, nrow, False, False, False, verbose)


def image_pipeline(width=4, height=3, mode=spec.IMAGENET_PREPROCESSNG_TF, output_type="image"):
    return make_pipeline(
        features=[("path", "string")], interims=[("image", "image")], outputs=[("normalised", output_type)],
        steps=[step("img_resize_op", ["path"], ["image"], target_width=width, target_height=height),
               step("imagenet_preprocessing_op", ["image"], ["normalised"], mode=mode)])


@pytest.fixture
def picture(tmp_path):
    path = tmp_path / "picture.png"
    assert cv2.imwrite(str(path), numpy.arange(5 * 7 * 3, dtype=numpy.uint8).reshape(5, 7, 3))
    return str(path)


def test_image_columns_come_back_as_missing_values_and_are_left_out_of_verbose(make_archive, picture):
    model = cppruvo.model(make_archive(image_pipeline()), "")
    assert model.output_types() == ["image"]
    assert score(model, [[picture, "", picture]], 3) == [[None, None, None]]
    assert score(model, [[picture]], 1, verbose=True) == [[None], [picture]]
    assert model.output_names() == ["normalised", "path"]
    assert score(model, [[]], 0) == [[]]


@pytest.mark.parametrize("name", ["absent.png", "text.png", ""])
def test_an_unreadable_file_fails_the_call_and_the_model_goes_on(make_archive, picture, tmp_path, name):
    (tmp_path / "text.png").write_text("not an image")
    model = cppruvo.model(make_archive(image_pipeline()), "")
    with pytest.raises(RuntimeError, match="ssize.empty"):
        score(model, [[picture, str(tmp_path / name)]], 2)
    assert score(model, [[picture]], 1) == [[None]]


def test_an_unknown_mode_loads_and_fails_the_call_when_reached(make_archive, picture, capfd):
    model = cppruvo.model(make_archive(image_pipeline(mode=spec.UNKNOWN_IMAGENET_PREPROCESSNG_MODE)), "")
    assert capfd.readouterr().err == ""
    with pytest.raises(RuntimeError, match="bad_function_call"):
        score(model, [[picture]], 1)


@pytest.mark.parametrize("pipeline, message", [
    (image_pipeline(width=-3), "img_resize_op target size -3x3 is negative"),
    (image_pipeline(output_type="float32"),
     "imagenet_preprocessing_op reads an image column into an image column, not image into float32"),
])
def test_configurations_it_cannot_serve_load_and_fail_when_run(make_archive, picture, capfd, pipeline, message):
    model = cppruvo.model(make_archive(pipeline), "")
    assert capfd.readouterr().err.endswith(f": {message}\n")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        score(model, [[picture]], 1)


def test_benchmark_runs_in_smoke_mode():
    result = subprocess.run([sys.executable, str(BENCH), "--smoke"], capture_output=True, text=True, check=True)
    assert "img_resize" in result.stdout
