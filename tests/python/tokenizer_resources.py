"""Tokeniser resources made at test time from a small corpus, written where the module
reads them (lib_dir/pytorch_vocab_pb/), with the reference tokenisers built from the
same files: nothing is downloaded."""

import io
import json
import pathlib

from archive_writer import spec, make_pipeline, step

WORDS = ("the quick brown fox jumps over the lazy dog while it's raining and we're "
         "singing they've gone I'm here you'll see he'd know café naïve résumé Ünïcödé "
         "ÉCOLE straße façade 1,234,567 and 89, 3.14 3,5 中文字符 日本語のテキスト 한국어 "
         "emoji 😀🎉 don't stop! what? (yes) [maybe] {no} \"quoted\" ``double'' "
         "tokenization transformers unbelievable internationalisation").split()

TRAIN = [" ".join(WORDS[i:i + 9]) for i in range(len(WORDS))] + [" ".join(WORDS)] * 3

CORPUS = [
    "",
    "Hello, World!",
    "The quick brown fox jumps over the lazy dog.",
    "it's we're they've I'm you'll he'd",
    "Café naïve résumé ÉCOLE Straße façade",
    "中文字符 and 日本語のテキスト mixed with 한국어",
    "emoji 😀🎉 and punctuation!?...;:",
    "1,234,567 and 89, then 3.14 or 3,5",
    "  leading and   trailing   spaces  ",
    "tabs\tand\nnewlines\r\nhere",
    "internationalisationinternationalisationinternationalisation",
    "``double'' quotes and 'single' ones",
    " ".join(WORDS),
]

SPECIALS_BPE = ["<s>", "<pad>", "</s>", "<unk>", "<mask>"]


def write_message(lib_dir, file_name, message):
    (pathlib.Path(lib_dir) / "pytorch_vocab_pb" / file_name).write_bytes(message.SerializeToString())


def wordpiece_vocab(folder):
    """vocab.txt trained with the tokenizers package (cased, so both casings are served)."""
    from tokenizers import BertWordPieceTokenizer
    trainer = BertWordPieceTokenizer(lowercase=False, strip_accents=False)
    trainer.train_from_iterator(TRAIN + [t.lower() for t in TRAIN], vocab_size=400, min_frequency=1,
                                special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"])
    trainer.save_model(str(folder))
    return folder / "vocab.txt"


def write_wordpiece(lib_dir, model_name, vocab_txt):
    tokens = vocab_txt.read_text(encoding="utf-8").split("\n")
    if tokens and tokens[-1] == "":
        tokens.pop()
    write_message(lib_dir, model_name + "-vocab.pb", spec.Vocabulary(voc={t: i for i, t in enumerate(tokens)}))


def byte_level_bpe(folder):
    """vocab.json and merges.txt trained with the tokenizers package."""
    from tokenizers import ByteLevelBPETokenizer
    trainer = ByteLevelBPETokenizer()
    trainer.train_from_iterator(TRAIN, vocab_size=600, min_frequency=1, special_tokens=SPECIALS_BPE)
    trainer.save_model(str(folder))
    return folder / "vocab.json", folder / "merges.txt"


def write_bpe(lib_dir, model_name, vocab_json, merges_txt):
    vocab = json.loads(vocab_json.read_text(encoding="utf-8"))
    write_message(lib_dir, model_name + "-vocab.pb", spec.Vocabulary(voc=vocab))
    merges = [line.split(" ") for line in merges_txt.read_text(encoding="utf-8").split("\n")
              if line and not line.startswith("#version")]
    write_message(lib_dir, model_name + "-merges-1.pb", spec.StrArray(values=[m[0] for m in merges]))
    write_message(lib_dir, model_name + "-merges-2.pb", spec.StrArray(values=[m[1] for m in merges]))
    write_message(lib_dir, model_name + "-merges-3.pb", spec.Int32Array(values=list(range(len(merges)))))


def sentencepiece_model(model_type, **options):
    """A SentencePiece model trained on the corpus, as bytes."""
    import sentencepiece
    model = io.BytesIO()
    sentencepiece.SentencePieceTrainer.train(
        sentence_iterator=iter(TRAIN * 4), model_writer=model, model_type=model_type, vocab_size=120, hard_vocab_limit=False,
        character_coverage=1.0, minloglevel=2, **options)
    return model.getvalue()


# ALBERT and XLNet share one unigram model that knows both families' special pieces.
UNIGRAM_OPTIONS = dict(pad_id=0, unk_id=1, bos_id=2, eos_id=3,
                       control_symbols=["[CLS]", "[SEP]", "[MASK]", "<cls>", "<sep>", "<mask>"])


def token_pipeline(model_type, model_name, n, special=True, pad=True):
    outputs = [(f"o{i:04d}", "int64") for i in range(3 * n)]
    return make_pipeline(
        features=[("text", "string")], outputs=outputs,
        steps=[step("pytorch_token_op", ["text"], [name for name, _ in outputs], model_type=model_type,
                    model_name=model_name, max_seq_length=n, add_special_tokens=special,
                    pad_to_max_length=pad)])
