"""The installed type stubs: they describe the runtime module, and mypy --strict
accepts the examples and correct calls and rejects misuse."""

import ast
import importlib.metadata
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import zelvane_encoders

REPOSITORY = Path(__file__).resolve().parents[2]
EXAMPLES = sorted((REPOSITORY / "examples").glob("*.py"))
DTYPES = {"TargetEncoder_f64": np.float64, "TargetEncoder_f32": np.float32}

SNIPPET_PRELUDE = textwrap.dedent(
    """\
    import numpy as np
    from numpy.typing import NDArray
    from typing_extensions import assert_type
    from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64

    data64: NDArray[np.float64] = np.zeros((4, 2))
    target64: NDArray[np.float64] = np.zeros(4)
    data32: NDArray[np.float32] = np.zeros((4, 2), dtype=np.float32)
    target32: NDArray[np.float32] = np.zeros(4, dtype=np.float32)
    """
)
SNIPPET_LINE = SNIPPET_PRELUDE.count("\n") + 1

# One statement each, after the prelude, and the error code mypy must give
# on it (None: no error at all).
SNIPPETS = {
    "positional_arguments": ("assert_type(TargetEncoder_f64.fit(data64, target64, 2.0, 3), TargetEncoder_f64)", None),
    "keyword_arguments": (
        "assert_type(TargetEncoder_f32.fit(data=data32, target=target32, smoothing=0.5, min_samples_leaf=0),"
        " TargetEncoder_f32)",
        None,
    ),
    "numpy_scalar_parameters": (
        "TargetEncoder_f64.fit(data64, target64, smoothing=np.float32(2), min_samples_leaf=np.int64(4))",
        None,
    ),
    "f64_result": ("assert_type(TargetEncoder_f64.fit(data64, target64).transform(data64), NDArray[np.float64])", None),
    "f32_result": (
        "assert_type(TargetEncoder_f32.fit(data32, target32).transform(data=data32), NDArray[np.float32])",
        None,
    ),
    "list_for_data": ("TargetEncoder_f64.fit([[1.0, 2.0]], target64)", "arg-type"),
    "f32_data_for_f64": ("TargetEncoder_f64.fit(data32, target64)", "arg-type"),
    "f64_target_for_f32": ("TargetEncoder_f32.fit(data32, target64)", "arg-type"),
    "f64_data_to_f32_transform": ("TargetEncoder_f32.fit(data32, target32).transform(data64)", "arg-type"),
    "f64_result_as_f32": (
        "result: NDArray[np.float32] = TargetEncoder_f64.fit(data64, target64).transform(data64)",
        "assignment",
    ),
    "text_smoothing": ('TargetEncoder_f64.fit(data64, target64, smoothing="1.0")', "arg-type"),
    "float_min_samples_leaf": ("TargetEncoder_f64.fit(data64, target64, min_samples_leaf=2.0)", "arg-type"),
    "unknown_keyword": ("TargetEncoder_f64.fit(data64, target64, alpha=1.0)", "call-arg"),
    "missing_target": ("TargetEncoder_f64.fit(data64)", "call-arg"),
    "subclass": ("class Custom(TargetEncoder_f64): ...", "misc"),
}

MYPY_ERROR = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: (?P<message>.*?)  \[(?P<code>[a-z-]+)\]$")


def has_distribution(name):
    try:
        importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


def run_mypy_tool(arguments, directory):
    # Run away from the source tree, so that only installed stubs are found.
    return subprocess.run(
        [sys.executable, "-m", *arguments], cwd=directory, capture_output=True, text=True, timeout=600
    )


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """mypy --strict's errors, by file name, on every snippet and (with pandas-stubs) every example."""
    pytest.importorskip("mypy")
    directory = tmp_path_factory.mktemp("mypy")
    files = []
    for name, (statement, _) in SNIPPETS.items():
        snippet = directory / f"snippet_{name}.py"
        snippet.write_text(SNIPPET_PRELUDE + statement + "\n")
        files.append(snippet)
    if has_distribution("pandas-stubs"):
        files.extend(EXAMPLES)
    run = run_mypy_tool(
        [
            "mypy",
            "--strict",
            "--config-file",
            str(REPOSITORY / "pyproject.toml"),
            "--cache-dir",
            str(directory / "cache"),
            "--no-error-summary",
            *map(str, files),
        ],
        directory,
    )
    assert run.returncode in (0, 1), run.stdout + run.stderr
    errors = {file.name: [] for file in files}
    for line in run.stdout.splitlines():
        error = MYPY_ERROR.match(line)
        if error:
            errors.setdefault(Path(error["path"]).name, []).append(
                (int(error["line"]), error["code"], error["message"])
            )
    return errors


@pytest.mark.parametrize(
    ("name", "expected_code"), [pytest.param(name, code, id=name) for name, (_, code) in SNIPPETS.items()]
)
def test_mypy_judges_snippet(mypy_errors, name, expected_code):
    found = [(line, code) for line, code, _ in mypy_errors[f"snippet_{name}.py"]]
    expected = [] if expected_code is None else [(SNIPPET_LINE, expected_code)]
    assert found == expected, mypy_errors[f"snippet_{name}.py"]


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_example_passes_strict_mypy(mypy_errors, example):
    if example.name not in mypy_errors:
        pytest.skip("the examples' pandas calls need pandas-stubs")
    assert mypy_errors[example.name] == []


def test_stubs_agree_with_runtime_module(tmp_path):
    pytest.importorskip("mypy")
    run = run_mypy_tool(["mypy.stubtest", "zelvane_encoders"], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def installed_stub():
    stub = importlib.metadata.distribution("zelvane_encoders").locate_file("zelvane_encoders-stubs/__init__.pyi")
    return ast.parse(Path(stub).read_text())


def stub_methods():
    return [
        pytest.param(node.name, method, id=f"{node.name}.{method.name}")
        for node in installed_stub().body
        if isinstance(node, ast.ClassDef)
        for method in node.body
        if isinstance(method, ast.FunctionDef)
    ]


# stubtest cannot see the parameters of methods written in C, so each method
# is called with every parameter the stub declares, by keyword and at the
# stub's default, and must agree with a call that leaves the defaults to the
# runtime.
@pytest.mark.parametrize(("class_name", "method"), stub_methods())
def test_stub_parameters_are_the_runtime_keywords_and_defaults(class_name, method):
    encoder_class = getattr(zelvane_encoders, class_name)
    dtype = DTYPES[class_name]
    rng = np.random.default_rng(7)
    # About ten rows in each category: few enough that both fit parameters change the encodings.
    values = {"data": rng.integers(0, 30, size=(300, 2)).astype(dtype), "target": rng.random(300).astype(dtype)}
    names = [argument.arg for argument in method.args.args if argument.arg != "self"]
    defaults = dict(zip(names[len(names) - len(method.args.defaults) :], map(ast.literal_eval, method.args.defaults)))
    every_by_keyword = {name: defaults[name] if name in defaults else values[name] for name in names}
    required_by_position = [values[name] for name in names if name not in defaults]

    is_static = any(
        isinstance(decorator, ast.Name) and decorator.id == "staticmethod" for decorator in method.decorator_list
    )
    owner = encoder_class if is_static else encoder_class.fit(values["data"], values["target"])
    call = getattr(owner, method.name)
    results = [call(**every_by_keyword), call(*required_by_position)]
    encoded = [result.transform(values["data"]) if isinstance(result, encoder_class) else result for result in results]
    np.testing.assert_array_equal(*encoded)
