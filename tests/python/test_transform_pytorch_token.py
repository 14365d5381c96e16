"""The torch tokenizer step end to end: WordPiece, byte-level BPE and the SentencePiece
families id for id against transformers' pure-Python tokenizers (and the tokenizers
package where it has the family), from files the tests write or train; the
differences the step prescribes, each on its own; and every refusal."""

import pytest

import cppruvo
from archive_writer import spec
import tokenizer_resources as res

transformers = pytest.importorskip("transformers")
tokenizers = pytest.importorskip("tokenizers")
pytest.importorskip("sentencepiece")

N = 24


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    """lib_dir with every family's resources, and the reference of each model name."""
    root = tmp_path_factory.mktemp("lib")
    (root / "pytorch_vocab_pb").mkdir()
    work = tmp_path_factory.mktemp("trained")
    vocab_txt = res.wordpiece_vocab(work)
    for name in ("bert-base-uncased", "bert-base-cased"):
        res.write_wordpiece(root, name, vocab_txt)
    vocab_json, merges_txt = res.byte_level_bpe(work)
    res.write_bpe(root, "roberta-test", vocab_json, merges_txt)
    unigram = work / "unigram.model"
    unigram.write_bytes(res.sentencepiece_model("unigram", **res.UNIGRAM_OPTIONS))
    bpe = work / "bpe.model"
    bpe.write_bytes(res.sentencepiece_model("bpe"))
    for name in ("albert-test", "xlnet-test"):
        (root / "pytorch_vocab_pb" / f"{name}-spiece.model").write_bytes(unigram.read_bytes())
    for name in ("camembert-test", "xlmr-test"):
        (root / "pytorch_vocab_pb" / f"{name}-sentencepiece.bpe.model").write_bytes(bpe.read_bytes())
    references = {
        "bert-base-uncased": transformers.BertTokenizer(str(vocab_txt), do_lower_case=True),
        "bert-base-cased": transformers.BertTokenizer(str(vocab_txt), do_lower_case=False),
        "roberta-test": transformers.RobertaTokenizer(str(vocab_json), str(merges_txt)),
        "albert-test": transformers.AlbertTokenizer(str(unigram)),
        "xlnet-test": transformers.XLNetTokenizer(str(unigram)),
        "camembert-test": transformers.CamembertTokenizer(str(bpe)),
        "xlmr-test": transformers.XLMRobertaTokenizer(str(bpe)),
    }
    fast = {
        "bert-base-uncased": tokenizers.BertWordPieceTokenizer.from_file(str(vocab_txt), lowercase=True),
        "bert-base-cased": tokenizers.BertWordPieceTokenizer.from_file(str(vocab_txt), lowercase=False,
                                                                       strip_accents=False),
        "roberta-test": tokenizers.ByteLevelBPETokenizer.from_file(str(vocab_json), str(merges_txt)),
    }
    return str(root), references, fast


FAMILIES = [
    (spec.BERT, "bert-base-uncased"), (spec.DISTILBERT, "bert-base-cased"), (spec.ROBERTA, "roberta-test"),
    (spec.ALBERT, "albert-test"), (spec.XLNET, "xlnet-test"), (spec.CAMEMBERT, "camembert-test"),
    (spec.XLM_ROBERTA, "xlmr-test"),
]


def score(make_archive, lib_dir, texts, model_type, model_name, n=N, special=True, pad=True):
    """Rows of (ids, mask, type ids) the step writes."""
    model = cppruvo.model(make_archive(res.token_pipeline(model_type, model_name, n, special, pad)), lib_dir)
    columns = model.predict([list(texts)], len(texts), False, False, False, False)
    rows = [[column[r] for column in columns] for r in range(len(texts))]
    return [(row[:n], row[n:2 * n], row[2 * n:]) for row in rows]


def reference(tokenizer, text, n=N, special=True, pad=True):
    encoded = tokenizer(text, add_special_tokens=special, max_length=n, truncation=True,
                        padding="max_length" if pad else False, return_token_type_ids=True)
    return encoded["input_ids"], encoded["attention_mask"], encoded["token_type_ids"]


@pytest.mark.parametrize("model_type, model_name", FAMILIES, ids=[name for _, name in FAMILIES])
def test_ids_mask_and_type_ids_equal_the_reference(make_archive, lib, model_type, model_name):
    lib_dir, references, fast = lib
    ours = score(make_archive, lib_dir, res.CORPUS, model_type, model_name)
    assert any(len(references[model_name].tokenize(text)) > N - 2 for text in res.CORPUS)
    for text, row in zip(res.CORPUS, ours):
        assert tuple(map(list, row)) == reference(references[model_name], text), text
    if model_name in fast:
        plain = score(make_archive, lib_dir, res.CORPUS, model_type, model_name, n=200, special=False, pad=False)
        for text, (ids, mask, _) in zip(res.CORPUS, plain):
            expected = fast[model_name].encode(text, add_special_tokens=False).ids
            assert ids[:sum(mask)] == expected, text


def test_without_special_tokens_truncation_still_keeps_n_minus_2(make_archive, lib):
    # Difference: the reference keeps n ids without special tokens; the step keeps n - 2.
    lib_dir, references, _ = lib
    text = res.CORPUS[-1]
    [(ids, mask, types)] = score(make_archive, lib_dir, [text], spec.BERT, "bert-base-uncased", special=False)
    full = references["bert-base-uncased"](text, add_special_tokens=False)["input_ids"]
    pad = references["bert-base-uncased"].pad_token_id
    assert ids == full[:N - 2] + [pad, pad]
    assert mask == [1] * (N - 2) + [0, 0]


def test_lower_casing_model_reads_typed_special_tokens_as_text(make_archive, lib):
    # Difference: the text is lower-cased before special tokens are looked for, so
    # "[SEP]" in an uncased model is a bracket, "sep" and a bracket.
    lib_dir, references, _ = lib
    [(ids, _, _)] = score(make_archive, lib_dir, ["fox [SEP] dog"], spec.BERT, "bert-base-uncased", pad=False)
    expected = references["bert-base-uncased"]("fox [ sep ] dog")["input_ids"]
    assert ids[:len(expected)] == expected
    [(cased, _, _)] = score(make_archive, lib_dir, ["fox [SEP] dog"], spec.BERT, "bert-base-cased", pad=False)
    assert cased[:5] == references["bert-base-cased"]("fox [SEP] dog")["input_ids"]


def test_xlnet_pads_on_the_left_with_type_id_3(make_archive, lib):
    lib_dir, references, _ = lib
    [(ids, mask, types)] = score(make_archive, lib_dir, ["the fox"], spec.XLNET, "xlnet-test")
    xlnet = references["xlnet-test"]
    length = sum(mask)
    assert mask == [0] * (N - length) + [1] * length
    assert ids[-2:] == [xlnet.sep_token_id, xlnet.cls_token_id]
    assert types == [3] * (N - length) + [0] * (length - 1) + [2]


BAD = [
    ("model name with a slash", spec.BERT, "../bert-base-uncased", 4, ValueError, "not a file name"),
    ("model name '..'", spec.ROBERTA, "..", 4, ValueError, "not a file name"),
    ("empty model name", spec.ALBERT, "", 4, ValueError, "not a file name"),
    ("missing vocabulary", spec.BERT, "absent", 4, ValueError, "absent-vocab.pb"),
    ("vocabulary without [MASK]", spec.BERT, "no-mask", 4, IndexError,
     r"^map::at: the vocabulary .*/no-mask-vocab\.pb has no \"\[MASK\]\"$"),
    ("missing merges", spec.ROBERTA, "bert-base-cased", 4, ValueError, "bert-base-cased-merges-1.pb"),
    ("missing SentencePiece model", spec.XLNET, "absent", 4, ValueError, "absent-spiece.model"),
    ("vocabulary that is no SentencePiece model", spec.CAMEMBERT, "broken", 4, ValueError,
     "broken-sentencepiece.bpe.model"),
    ("max_seq_length below 2", spec.BERT, "bert-base-cased", 1, ValueError, "below 2"),
    ("fewer outputs than written", spec.BERT, "bert-base-cased", 4, ValueError, "11 outputs for 12 columns"),
    ("XLM has no tokenizer", spec.XLM, "bert-base-cased", 4, RuntimeError, "no tokenizer"),
    ("unknown model type", 42, "bert-base-cased", 4, RuntimeError, "no tokenizer"),
]


@pytest.mark.parametrize("label, model_type, model_name, n, error, message", BAD, ids=[b[0] for b in BAD])
def test_refusals_and_the_next_good_call(make_archive, lib, label, model_type, model_name, n, error, message):
    lib_dir, references, _ = lib
    broken = f"{lib_dir}/pytorch_vocab_pb/broken-sentencepiece.bpe.model"
    with open(broken, "wb") as file:
        file.write(b"\x0a\xff")
    without_mask = {"[UNK]": 0, "[PAD]": 1, "[CLS]": 2, "[SEP]": 3}
    res.write_message(lib_dir, "no-mask-vocab.pb", spec.Vocabulary(voc=without_mask))
    pipeline = res.token_pipeline(model_type, model_name, n)
    if label == "fewer outputs than written":
        del pipeline.transformations[0].outputs[-1]
    with pytest.raises(error, match=message):
        model = cppruvo.model(make_archive(pipeline), lib_dir)
        assert error is RuntimeError
        model.predict([["a"]], 1, False, False, False, False)
    [(ids, _, _)] = score(make_archive, lib_dir, ["the fox"], spec.BERT, "bert-base-cased")
    assert ids == references["bert-base-cased"]("the fox", padding="max_length", max_length=N)["input_ids"]
