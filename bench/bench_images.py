"""Image steps: PNG files resized to 224x224 (and then ImageNet-normalised) through predict,
against the same calls through OpenCV's Python binding and numpy: cv2.imread(p, 1),
cv2.resize(..., INTER_NEAREST), the blue-green-red pixels as red, green, blue float32 planes.

    python3 bench/bench_images.py [--smoke] [--repeat N] [--json PATH]
"""

import pathlib
import tempfile

import cv2
import numpy

import bench_common
import archive_writer  # noqa: E402 (path set by bench_common)
import cppruvo

REFERENCE = "cv2 imread+resize, numpy planes"
F = numpy.float32
TORCH_MEAN = numpy.array([0.485, 0.456, 0.406], F)[:, None, None]
TORCH_STD = numpy.array([0.229, 0.224, 0.225], F)[:, None, None]


def write_photos(folder, count, width, height, rng):
    """Smooth gradients with some noise, compressed as photos usually are, rather than pure noise."""
    paths = []
    y, x = numpy.mgrid[0:height, 0:width]
    for index in range(count):
        base = numpy.stack([(x * (1 + index % 3)) % 256, (y * 2 + index * 17) % 256, (x + y) // 2 % 256], axis=2)
        pixels = numpy.clip(base + rng.integers(-6, 7, base.shape), 0, 255).astype(numpy.uint8)
        path = str(folder / f"photo-{index}.png")
        cv2.imwrite(path, pixels)
        paths.append(path)
    return paths


def reference_planes(path, size):
    image = cv2.resize(cv2.imread(path, 1), size, interpolation=cv2.INTER_NEAREST)
    return image[:, :, ::-1].transpose(2, 0, 1).astype(F)


def make_model(folder, name, steps, outputs):
    pipeline = archive_writer.make_pipeline(features=[("path", "string")], interims=[("image", "image")],
                                            outputs=outputs, steps=steps)
    return cppruvo.model(archive_writer.write_archive(folder / f"{name}.zip", pipeline), "")


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    source, target, count = ((64, 48), (16, 16), 2) if args.smoke else ((640, 480), (224, 224), 32)
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        paths = write_photos(folder, count, *source, numpy.random.default_rng(1))
        resize = archive_writer.step("img_resize_op", ["path"], ["image"], target_width=target[0],
                                     target_height=target[1])
        normalise = archive_writer.step("imagenet_preprocessing_op", ["image"], ["torch"],
                                        mode=archive_writer.spec.IMAGENET_PREPROCESSNG_TORCH)
        cases = [
            ("img_resize", make_model(folder, "resize", [resize], [("image", "image")]),
             lambda: [reference_planes(p, target) for p in paths]),
            ("img_resize + imagenet torch",
             make_model(folder, "torch", [resize, normalise], [("torch", "image")]),
             lambda: [(reference_planes(p, target) / F(255) - TORCH_MEAN) / TORCH_STD for p in paths]),
        ]
        for name, model, theirs in cases:
            def ours(model=model):
                return model.predict([paths], count, False, False, False, False)

            # Every call logs that image columns come back as missing values.
            with bench_common.quiet_stderr():
                if ours() != [[None] * count]:
                    raise AssertionError("image columns should come back as missing values")
                ours_time, theirs_time = bench_common.compare(ours, theirs, args.repeat, args.min_time)
            title = f"{name}, {count} PNG {source[0]}x{source[1]} -> {target[0]}x{target[1]} (rows: images)"
            report.add(bench_common.row("images", title, ours_time, REFERENCE, theirs_time, rows=count))
    report.close()


if __name__ == "__main__":
    main()
