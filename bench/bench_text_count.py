"""Count-vectoriser step against scikit-learn's CountVectorizer.transform on the same texts:
(1, 2)-grams, lower-casing, accent stripping, stop words and a 50k vocabulary fitted by
scikit-learn and exported to the archive.

Two rows: the step's own time, taken from two pipelines that differ only in how often they
repeat it ((time with REPEAT copies - time with one) / (REPEAT - 1), so the frame and the
list conversions cancel out); and the whole predict call, whose frame holds one dense
column per vocabulary entry (interim columns, only the first returned).

    python3 bench/bench_text_count.py [--smoke] [--repeat N] [--json PATH]
"""

import pathlib
import random
import tempfile

import numpy
from sklearn.feature_extraction.text import CountVectorizer

import bench_common
import archive_writer  # noqa: E402 (path set by bench_common)
import cppruvo
from archive_writer import make_pipeline, step, vocabulary

REPEAT = 11
REFERENCE = "scikit-learn CountVectorizer.transform"
STOP_WORDS = ["the", "a", "of", "and", "to", "in"]


def make_words(count, rng):
    letters = "abcdefghijklmnopqrstuvwxyz"
    accented = "éèàüöçñå"
    words = list(STOP_WORDS)
    while len(words) < count:
        word = "".join(rng.choice(letters) for _ in range(rng.randint(2, 9)))
        if rng.random() < 0.05:
            position = rng.randrange(len(word))
            word = word[:position] + rng.choice(accented) + word[position + 1:]
        words.append(word.capitalize() if rng.random() < 0.1 else word)
    return words


def make_texts(count, words, rng):
    weights = [1.0 / (rank + 1) for rank in range(len(words))]
    texts = []
    for _ in range(count):
        chosen = rng.choices(words, weights, k=rng.randint(10, 40))
        texts.append(" ".join(chosen) + rng.choice([".", "!", "?", ""]))
    return texts


def count_model(folder, name, fitted, copies):
    names = [f"c{index}" for index in range(len(fitted.vocabulary_))]
    params = dict(lowercase=True, ngram_min=1, ngram_max=2, vocabulary_file_name="vocabulary.pb", analyzer=1,
                  strip=1, token_pattern=fitted.token_pattern, stop_words=STOP_WORDS)
    pipeline = make_pipeline(features=[("text", "string")], outputs=[(names[0], "int32")],
                             interims=[(n, "int32") for n in names[1:]],
                             steps=[step("count_vectorizer_op", ["text"], names, **params) for _ in range(copies)])
    entries = {"vocabulary.pb": vocabulary({k: int(v) for k, v in fitted.vocabulary_.items()})}
    path = archive_writer.write_archive(folder / f"{name}-{copies}.zip", pipeline, entries)
    with bench_common.quiet_stderr():
        return cppruvo.model(path, "")


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    features, nrow = (300, 20) if args.smoke else (50000, 1000)
    rng = random.Random(1)
    words = make_words(features // 4 + 50, rng)
    fitted = CountVectorizer(ngram_range=(1, 2), strip_accents="unicode", stop_words=STOP_WORDS,
                             max_features=features).fit(make_texts(max(200, features // 5), words, rng))
    texts = make_texts(nrow, words, rng)
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        once, repeated = (count_model(folder, "count", fitted, copies) for copies in (1, REPEAT))
        [first] = once.predict([texts], nrow, False, False, False, False)
        expected = fitted.transform(texts)
        column = fitted.vocabulary_[min(fitted.vocabulary_, key=fitted.vocabulary_.get)]
        if first != expected[:, column].toarray().ravel().tolist():
            raise AssertionError("our counts and scikit-learn's disagree on the benchmark's texts")

        def predict(model):
            return lambda: model.predict([texts], nrow, False, False, False, False)

        def reference():
            return fitted.transform(texts)

        whole, theirs = bench_common.compare(predict(once), reference, args.repeat, args.min_time)
        with_copies = bench_common.median_time(predict(repeated), args.repeat, args.min_time)
        step_time = max((with_copies - whole) / (REPEAT - 1), 1e-9)
        size = f"(1, 2)-grams, {len(fitted.vocabulary_):,}-entry vocabulary, {bench_common.rows_label(nrow)}"
        report.add(bench_common.row("text", f"count vectoriser step, {size}", step_time, REFERENCE, theirs, rows=nrow,
                                    note=f"rows/s are documents/s; step time from pipelines with {REPEAT} copies "
                                         "and with 1"))
        report.add(bench_common.row("text", f"count vectoriser predict, {size}", whole, REFERENCE, theirs, rows=nrow,
                                    note="whole call: a dense frame column per vocabulary entry"))
    report.close()


if __name__ == "__main__":
    main()
