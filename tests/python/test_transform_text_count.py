"""Count-vectoriser and Keras tokenizer steps end to end: scikit-learn's CountVectorizer and
Keras' text Tokenizer fitted on a small corpus, their vocabularies exported to the archive,
and our counts and indices compared with theirs; the prescribed differences on their own."""

import pathlib
import subprocess
import sys

import numpy
import pytest
from keras_preprocessing.text import Tokenizer
from sklearn.feature_extraction.text import CountVectorizer

import cppruvo
from archive_writer import make_pipeline, step, vocabulary

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_text_count.py"

CORPUS = [
    "The quick brown fox jumps over the lazy dog.",
    "A café in Zürich serves crème brûlée and naïve coffee; the CAFÉ is open.",
    "Ångström units, résumé writing and über-cool snake_case names 2024 times.",
    "the dog and the fox: friends? The DOG barks at the fox, the fox runs.",
    "Straße, façade, jalapeño; piñata and smörgåsbord for the party",
    "Quick quick QUICK, said the brown bear to the brown dog",
]
OTHER_TEXTS = ["", "nothing known here", "Crème brûlée for the quick dog; the dog naps", "x y z", None,
               "THE FOX THE FOX the fox"]


def score(model, data, nrow):
    return model.predict(data, nrow, False, False, False, False)


def count_pipeline(fitted, type_name="int64", **overrides):
    outputs = [(f"c{index}", type_name) for index in range(len(fitted.vocabulary_))]
    params = dict(lowercase=fitted.lowercase, ngram_min=fitted.ngram_range[0], ngram_max=fitted.ngram_range[1],
                  vocabulary_file_name="vocabulary.pb", analyzer=1,
                  strip=1 if fitted.strip_accents == "unicode" else 0, token_pattern=fitted.token_pattern,
                  stop_words=sorted(fitted.get_stop_words() or []), binary=fitted.binary)
    params.update(overrides)
    pipeline = make_pipeline(features=[("text", "string")], outputs=outputs,
                             steps=[step("count_vectorizer_op", ["text"], [name for name, _ in outputs], **params)])
    return pipeline, {"vocabulary.pb": vocabulary({k: int(v) for k, v in fitted.vocabulary_.items()})}


@pytest.mark.parametrize("options", [
    dict(ngram_range=(1, 1)),
    dict(ngram_range=(1, 2), strip_accents="unicode", stop_words=["the", "and", "a"]),
    dict(ngram_range=(2, 3), lowercase=False, strip_accents="unicode"),
    dict(ngram_range=(1, 3), stop_words=["fox", "the"], token_pattern=r"(?u)\b\w+\b"),
], ids=["unigrams", "bigrams-accents-stop-words", "trigrams-cased", "one-letter-tokens"])
@pytest.mark.parametrize("type_name", ["int64", "float32"])
def test_count_vectorizer_counts_like_scikit_learn(make_archive, options, type_name):
    fitted = CountVectorizer(**options).fit(CORPUS)
    model = cppruvo.model(make_archive(*count_pipeline(fitted, type_name)), "")
    texts = CORPUS + OTHER_TEXTS
    columns = score(model, [texts], len(texts))
    expected = fitted.transform([t or "" for t in texts]).toarray().T
    assert len(columns) == len(fitted.vocabulary_)
    assert numpy.array_equal(numpy.array(columns), expected)


def test_count_vectorizer_counts_repeats_also_when_binary(make_archive):
    fitted = CountVectorizer(binary=True, ngram_range=(1, 2)).fit(CORPUS)
    model = cppruvo.model(make_archive(*count_pipeline(fitted)), "")
    columns = numpy.array(score(model, [CORPUS], len(CORPUS)))
    counts = CountVectorizer(ngram_range=(1, 2), vocabulary=fitted.vocabulary_).transform(CORPUS).toarray().T
    assert numpy.array_equal(columns, counts)
    assert columns.max() > 1 and fitted.transform(CORPUS).toarray().max() == 1


@pytest.mark.parametrize("change, error, message", [
    ({"ngram_min": 3, "ngram_max": 1}, ValueError, "n-gram range 3 to 1 is outside"),
    ({"token_pattern": "(\\w"}, ValueError, "token pattern \"\\(\\\\w\" does not compile"),
    ({"vocabulary_file_name": "absent.pb"}, IndexError, "map::at"),
])
def test_count_vectorizer_refuses_broken_steps_at_load(make_archive, change, error, message):
    fitted = CountVectorizer().fit(CORPUS[:1])
    pipeline, entries = count_pipeline(fitted, **change)
    with pytest.raises(error, match=message):
        cppruvo.model(make_archive(pipeline, entries), "")


def test_count_vectorizer_refuses_an_index_without_output(make_archive):
    fitted = CountVectorizer().fit(CORPUS[:1])
    pipeline, entries = count_pipeline(fitted)
    del pipeline.outputs.columns[-1]
    del pipeline.transformations[0].outputs[-1]
    with pytest.raises(ValueError, match="has index 7, the step has 7 outputs"):
        cppruvo.model(make_archive(pipeline, entries), "")


def test_a_pathological_token_pattern_fails_the_call_and_the_model_scores_the_next(make_archive):
    fitted = CountVectorizer().fit(["aa"])
    model = cppruvo.model(make_archive(*count_pipeline(fitted, token_pattern="(a+)+b|aa")), "")
    with pytest.raises(RuntimeError, match="U_REGEX_TIME_OUT"):
        score(model, [["a" * 40 + "c"]], 1)
    assert score(model, [["aa aa"]], 1) == [[2]]


KERAS_CORPUS = [
    "The cat sat on the mat",
    "the dog ate my homework! twice",
    "Dogs and cats, living together",
    "A mat for the cat and a bed for the dog",
    "Crème brûlée for the dog? Never; the CAT maybe",
]
KERAS_TEXTS = KERAS_CORPUS + ["unknown words everywhere", "the the the cat", "x", "ZEBRA   crossing the cat",
                              "a\tcat and\na dog"]
BIG = 2**31 - 1


def keras_pipeline(tokenizer, width, **overrides):
    outputs = [(f"t{index}", "float32") for index in range(width)]
    params = dict(lower=tokenizer.lower, char_level=tokenizer.char_level, filter=tokenizer.filters,
                  oov_token=tokenizer.oov_token or "", vocabulary_file_name="words.pb",
                  num_words=tokenizer.num_words or BIG)
    params.update(overrides)
    pipeline = make_pipeline(features=[("text", "string")], outputs=outputs,
                             steps=[step("keras_token_op", ["text"], [name for name, _ in outputs], **params)])
    return pipeline, {"words.pb": vocabulary(tokenizer.word_index)}


def right_aligned(sequences, width):
    rows = [[0.0] * max(0, width - len(s)) + [float(i) for i in s[-width:]] for s in sequences]
    return [list(column) for column in zip(*rows)]


@pytest.mark.parametrize("options", [
    dict(oov_token="<OOV>"),
    dict(oov_token="<OOV>", num_words=6),
    dict(num_words=6),
    dict(lower=False),
    dict(oov_token="<OOV>", char_level=True),
], ids=["oov", "oov-limited", "limited", "cased", "characters"])
def test_keras_tokenizer_indexes_like_keras(make_archive, options):
    tokenizer = Tokenizer(**options)
    tokenizer.fit_on_texts(KERAS_CORPUS)
    width = 6
    model = cppruvo.model(make_archive(*keras_pipeline(tokenizer, width)), "")
    assert score(model, [KERAS_TEXTS], len(KERAS_TEXTS)) == right_aligned(
        tokenizer.texts_to_sequences(KERAS_TEXTS), width)


def test_keras_tokenizer_keeps_empty_fields_and_lets_num_words_zero_pass_nothing(make_archive):
    tokenizer = Tokenizer(oov_token="<OOV>")
    tokenizer.fit_on_texts(KERAS_CORPUS)
    oov = float(tokenizer.word_index["<OOV>"])
    the, cat = float(tokenizer.word_index["the"]), float(tokenizer.word_index["cat"])
    model = cppruvo.model(make_archive(*keras_pipeline(tokenizer, 3)), "")
    # A leading blank or trailing filter character leaves an empty field: the out-of-vocabulary index.
    assert tokenizer.texts_to_sequences(["The cat.", " cat"]) == [[the, cat], [cat]]
    assert score(model, [["The cat.", " cat"]], 2) == [[the, 0.0], [cat, oov], [oov, cat]]
    model = cppruvo.model(make_archive(*keras_pipeline(tokenizer, 3, num_words=0)), "")
    assert score(model, [["the cat"]], 1) == [[0.0], [oov], [oov]]


def test_keras_tokenizer_without_the_oov_token_in_its_vocabulary_fails_only_calls_that_need_it(make_archive):
    tokenizer = Tokenizer()
    tokenizer.fit_on_texts(KERAS_CORPUS)
    model = cppruvo.model(make_archive(*keras_pipeline(tokenizer, 2, oov_token="<missing>")), "")
    with pytest.raises(IndexError, match="^map::at$"):
        score(model, [["the zebra"]], 1)
    assert score(model, [["the cat"]], 1) == [[float(tokenizer.word_index["the"])],
                                               [float(tokenizer.word_index["cat"])]]


def test_text_count_benchmark_runs_on_tiny_sizes():
    subprocess.run([sys.executable, str(BENCH), "--smoke"], capture_output=True, text=True, check=True)
