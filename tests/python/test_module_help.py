"""What a user meets before scoring: help texts, inspectable signatures and the type stub."""

import inspect
import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import cppruvo

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "py" / "vynruvo" / "cppruvo.pyi"
PREDICT_ARGUMENTS = ["data", "nrow", "contribs", "contribs_original", "intervals", "verbose"]
METHODS = sorted(name for name, value in vars(cppruvo.model).items()
                 if callable(value) and not name.startswith("_"))


def parameters(function):
    """The arguments after self (inspect takes the methods as bound to it)."""
    return [p for p in inspect.signature(function).parameters.values() if p.name != "self"]


def test_predict_help_names_its_arguments_in_order_and_what_the_last_call_leaves():
    text = pydoc.render_doc(cppruvo.model.predict, renderer=pydoc.plaintext)
    assert "predict(self, data, nrow, contribs, contribs_original, intervals, verbose, /)" in text
    positions = [re.search(rf"\n *{name}: ", text).start() for name in PREDICT_ARGUMENTS]
    assert positions == sorted(positions)
    for words in ["one list (or other iterable) per feature", "None", "output_names()", "pred_contrib_names()"]:
        assert words in text


@pytest.mark.parametrize("name", METHODS + ["__init__"])
def test_every_method_has_a_docstring_and_positional_only_named_arguments(name):
    method = getattr(cppruvo.model, name)
    assert len(inspect.getdoc(method)) > 30
    arguments = parameters(method)
    assert all(argument.kind is inspect.Parameter.POSITIONAL_ONLY for argument in arguments)


def test_argument_names_are_shown_while_keywords_still_raise(make_archive):
    assert [p.name for p in parameters(cppruvo.model.predict)] == PREDICT_ARGUMENTS
    assert [p.name for p in parameters(cppruvo.model.__init__)] == ["archive_path", "lib_dir"]
    assert list(inspect.signature(cppruvo.model).parameters) == ["archive_path", "lib_dir"]
    from archive_writer import make_pipeline
    path = make_archive(make_pipeline(features=[("x", "float64")], outputs=[("x", "float64")]))
    with pytest.raises(TypeError, match="archive_path"):
        cppruvo.model(archive_path=path, lib_dir="")
    model = cppruvo.model(path, "")
    with pytest.raises(TypeError, match="nrow"):
        model.predict([[1.0]], nrow=1, contribs=False, contribs_original=False, intervals=False, verbose=False)
    assert model.predict([[1.0]], 1, False, False, False, False) == [[1.0]]


def stub_signatures():
    namespace = {}
    exec(compile(STUB.read_text(), str(STUB), "exec"), namespace)
    stub = namespace["model"]
    return {name: inspect.signature(value) for name, value in vars(stub).items()
            if callable(value) and (name == "__init__" or not name.startswith("_"))}


def test_the_stub_declares_exactly_the_methods_and_arguments_of_the_module():
    stubbed = stub_signatures()
    assert sorted(stubbed) == sorted(METHODS + ["__init__"])
    for name, signature in stubbed.items():
        declared = [(p.name, p.kind) for p in signature.parameters.values() if p.name != "self"]
        actual = [(p.name, p.kind) for p in parameters(getattr(cppruvo.model, name))]
        assert declared == actual, name


def test_mypy_checks_a_user_script_against_the_stub(tmp_path):
    mistaken = tmp_path / "mistaken.py"
    mistaken.write_text("import cppruvo\n"
                        "m = cppruvo.model('a.zip', '')\n"
                        "n: int = m.uuid()\n"
                        "m.predict([[1.0]], 1, contribs=True, contribs_original=False, intervals=False,\n"
                        "          verbose=False)\n")
    env = dict(os.environ, MYPYPATH=str(STUB.parent))

    def mypy(path):
        return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
                               str(path)], capture_output=True, text=True, env=env, cwd=tmp_path)

    good = mypy(pathlib.Path(__file__).parent / "typing_example.py")
    assert good.returncode == 0, good.stdout + good.stderr
    bad = mypy(mistaken)
    assert bad.returncode == 1
    assert "mistaken.py:3: error: Incompatible types in assignment" in bad.stdout
    assert "mistaken.py:4: error: Unexpected keyword argument" in bad.stdout
