"""Reference images for the C++ image-step tests, from OpenCV's Python binding and numpy.

Usage: image_reference.py DIR. DIR/cases.txt holds one tab-separated case per line:
  resize <image file> <width> <height> <output>
      cv2.imread(file, 1), cv2.resize to (width, height) by nearest neighbour, the
      blue-green-red pixels as red, green and blue float32 planes;
  imagenet <tf|torch|caffe> <input> <width> <height> <output>
      the first three float32 planes of the input normalised with numpy float32 arithmetic.
Planes are written raw, plane after plane, row after row. The cv2 version goes to stdout.
"""

import pathlib
import sys

import cv2
import numpy

F = numpy.float32
MEAN = {"torch": numpy.array([0.485, 0.456, 0.406], F), "caffe": numpy.array([103.939, 116.779, 123.68], F)}
STD = numpy.array([0.229, 0.224, 0.225], F)


def resized_planes(path, width, height):
    image = cv2.imread(path, 1)
    image = cv2.resize(image, (width, height), interpolation=cv2.INTER_NEAREST)
    return numpy.ascontiguousarray(image[:, :, ::-1].transpose(2, 0, 1).astype(F))


def imagenet(mode, planes):
    planes = planes[:3]
    if mode == "tf":
        return planes / F(127.5) - F(1)
    if mode == "torch":
        return (planes / F(255) - MEAN["torch"][:, None, None]) / STD[:, None, None]
    return planes[::-1] - MEAN["caffe"][:, None, None]


def main(folder):
    for line in (pathlib.Path(folder) / "cases.txt").read_text().splitlines():
        kind, *fields = line.split("\t")
        if kind == "resize":
            path, width, height, output = fields
            result = resized_planes(path, int(width), int(height))
        else:
            mode, source, width, height, output = fields
            planes = numpy.fromfile(source, dtype=F).reshape(-1, int(height), int(width))
            result = imagenet(mode, planes)
        assert result.dtype == F
        result.tofile(output)
    print(cv2.__version__)


if __name__ == "__main__":
    main(sys.argv[1])
