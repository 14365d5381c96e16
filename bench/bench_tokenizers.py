"""Transformer tokenisers against the tokenizers package on one thread: texts per second
of WordPiece and byte-level BPE from the same vocabulary files and the same texts (ids,
attention masks and type ids as Python lists on both sides, checked equal), and the
memory growth of the byte-level BPE cache over 1M unique words.

Run by hand:
    python3 bench/bench_tokenizers.py [--smoke] [--repeat N] [--json PATH]
"""

import os

# One thread on the reference side, set before the package is loaded.
os.environ["TOKENIZERS_PARALLELISM"] = "false"
os.environ["RAYON_NUM_THREADS"] = "1"

import pathlib  # noqa: E402
import random  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import bench_common  # noqa: E402
import archive_writer  # noqa: E402
import cppruvo  # noqa: E402
import tokenizer_resources as res  # noqa: E402
from archive_writer import spec  # noqa: E402

SEQUENCE = 128
REFERENCE = "tokenizers {} (1 thread)"


def make_texts(count, rng):
    words = res.WORDS + ["transformer", "tokenisation", "benchmark", "throughput", "pipeline", "scoring"]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(8, 60))) for _ in range(count)]


def resources(folder):
    lib_dir = folder / "lib"
    (lib_dir / "pytorch_vocab_pb").mkdir(parents=True)
    vocab_txt = res.wordpiece_vocab(folder)
    res.write_wordpiece(lib_dir, "bert-base-uncased", vocab_txt)
    vocab_json, merges_txt = res.byte_level_bpe(folder)
    res.write_bpe(lib_dir, "roberta-bench", vocab_json, merges_txt)
    return lib_dir, vocab_txt, vocab_json, merges_txt


def reference_side(tokenizer, pad_id):
    tokenizer.enable_truncation(SEQUENCE)
    tokenizer.enable_padding(length=SEQUENCE, pad_id=pad_id)
    return tokenizer


def columns_of(encodings):
    """The reference's rows as the step's columns: ids, then mask, then type ids."""
    rows = [e.ids + e.attention_mask + e.type_ids for e in encodings]
    return [list(column) for column in zip(*rows)]


def throughput(report, args, name, model, reference, texts):
    ours = lambda: model.predict([texts], len(texts), False, False, False, False)  # noqa: E731
    # Both sides hand back the same Python ints: ours as columns, theirs as rows.
    theirs = lambda: [(e.ids, e.attention_mask, e.type_ids) for e in reference.encode_batch(texts)]  # noqa: E731
    mine, reference_columns = ours(), columns_of(reference.encode_batch(texts))
    if mine != reference_columns:
        wrong = next(i for i, (a, b) in enumerate(zip(mine, reference_columns)) if a != b)
        raise AssertionError(f"{name}: the step and the tokenizers package disagree in column {wrong}")
    ours_time, theirs_time = bench_common.compare(ours, theirs, args.repeat, args.min_time)
    import tokenizers
    report.add(bench_common.row("tokenizers", f"{name}, {len(texts):,} texts", ours_time,
                                REFERENCE.format(tokenizers.__version__), theirs_time, rows=len(texts),
                                note="rows/s = texts/s; max_seq_length 128, special tokens, padding"))


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def unique_texts(words, per_text):
    rng = random.Random(2)
    # ASCII only: CPython keeps a UTF-8 copy inside every non-ASCII str handed to a C
    # extension, which would count here as the tokeniser's growth.
    letters = "abcdefghijklmnopqrstuvwxyz"
    unique = ("".join(rng.choice(letters) for _ in range(6)) + str(i) for i in range(words))
    texts = []
    for start in range(0, words, per_text):
        texts.append(" ".join(next(unique) for _ in range(min(per_text, words - start))))
    return texts


def memory_growth(side, folder, words):
    """Run in a child process: the resident-set growth while `side` tokenises `words` unique words."""
    folder = pathlib.Path(folder)
    texts = unique_texts(words, 100)
    if side == "ours":
        model = cppruvo.model(str(folder / "roberta.zip"), str(folder / "lib"))
        encode = lambda batch: model.predict([batch], len(batch), False, False, False, False)  # noqa: E731
    else:
        from tokenizers import ByteLevelBPETokenizer
        tokenizer = ByteLevelBPETokenizer.from_file(str(folder / "vocab.json"), str(folder / "merges.txt"))
        encode = lambda batch: tokenizer.encode_batch(batch)  # noqa: E731
    encode(texts[:100])
    before = rss_bytes()
    for start in range(0, len(texts), 100):
        encode(texts[start:start + 100])
    print(rss_bytes() - before)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--memory":
        memory_growth(sys.argv[2], sys.argv[3], int(os.environ["RUVO_BENCH_WORDS"]))
        return
    args = bench_common.arguments(__doc__.splitlines()[0])
    from tokenizers import BertWordPieceTokenizer, ByteLevelBPETokenizer
    report = bench_common.Report(args)
    rng = random.Random(1)
    texts = make_texts(20 if args.smoke else 5000, rng)
    with tempfile.TemporaryDirectory() as folder, bench_common.quiet_stderr():
        folder = pathlib.Path(folder)
        lib_dir, vocab_txt, vocab_json, merges_txt = resources(folder)

        def step_model(model_type, model_name, file_name):
            path = archive_writer.write_archive(folder / file_name,
                                                res.token_pipeline(model_type, model_name, SEQUENCE))
            return cppruvo.model(path, str(lib_dir))

        bert = step_model(spec.BERT, "bert-base-uncased", "bert.zip")
        wordpiece = reference_side(BertWordPieceTokenizer.from_file(str(vocab_txt), lowercase=True), 0)
        throughput(report, args, "WordPiece (uncased)", bert, wordpiece, texts)
        roberta = step_model(spec.ROBERTA, "roberta-bench", "roberta.zip")
        bpe = ByteLevelBPETokenizer.from_file(str(vocab_json), str(merges_txt))
        bpe.post_processor = __import__("tokenizers").processors.RobertaProcessing(
            ("</s>", bpe.token_to_id("</s>")), ("<s>", bpe.token_to_id("<s>")), trim_offsets=False)
        throughput(report, args, "byte-level BPE", roberta, reference_side(bpe, bpe.token_to_id("<pad>")), texts)

        words = 10000 if args.smoke else 1000000
        growth = {}
        for side in ("ours", "theirs"):
            run = subprocess.run([sys.executable, __file__, "--memory", side, str(folder)], capture_output=True,
                                 text=True, env=dict(os.environ, RUVO_BENCH_WORDS=str(words)), check=True)
            growth[side] = max(int(run.stdout.strip().splitlines()[-1]), 4096)
    report.add(bench_common.row("tokenizers", f"byte-level BPE cache, memory growth over {words:,} unique words",
                                growth["ours"], "tokenizers (its bounded cache)", growth["theirs"], unit="bytes",
                                note="resident-set growth; ours is cleared at 16,384 entries"))
    report.close()


if __name__ == "__main__":
    main()
