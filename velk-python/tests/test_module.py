"""The module as a whole: its documentation, its type stub and the example that uses it."""

import ast
import inspect
import pathlib
import subprocess
import sys

import velk

# The stub the build wrote beside the module from velk.pyi.in and the records' field lists.
STUB = pathlib.Path(velk.__file__).with_name("velk.pyi")


def public_names(namespace):
    return {name for name in vars(namespace) if not name.startswith("_")}


def described(method):
    """Whether the docstring says more than the signature line pybind11 writes first."""
    return len((method.__doc__ or "").strip().splitlines()) > 1


def test_every_function_class_and_method_is_described():
    undocumented = []
    for name in sorted(public_names(velk)):
        value = getattr(velk, name)
        if not callable(value):
            continue
        if not (value.__doc__ or "").strip():
            undocumented.append(name)
        if inspect.isclass(value) and not issubclass(value, BaseException):
            undocumented += [f"{name}.{member}" for member in sorted(public_names(value))
                             if callable(getattr(value, member)) and not described(getattr(value, member))]
    assert undocumented == []


def test_help_shows_the_signature_and_what_the_function_does():
    doc = velk.compile.__doc__
    assert doc.startswith("compile(graph: velk.Graph, tiles: int = 64, exchange_window: tuple[int, int] = "
                          "(0x50000, 0x58000), data_window: tuple[int, int] = (0x58000, 0xE0000), *, plan: str = 'shares') -> object\n")
    assert "Raises velk.CompileError" in doc
    assert velk.Graph.matmul.__doc__.startswith("matmul(self: velk.Graph, name: str, left: Tensor | int | str, "
                                                "right: Tensor | int | str) -> velk.Tensor")


def stub_names():
    """The module's names and each class's members, as the stub declares them (TypedDicts describe
    the dicts the module returns and are no names of it)."""
    tree = ast.parse(STUB.read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(getattr(base, "id", "") == "TypedDict" for base in node.bases):
            continue
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {item.name for item in node.body if isinstance(item, ast.FunctionDef)} | {
                item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, members


def test_the_stub_declares_exactly_what_the_module_offers():
    names, members = stub_names()
    assert names == public_names(velk)
    for name, declared in members.items():
        if issubclass(getattr(velk, name), BaseException):
            continue  # their attributes are set when they are raised
        assert declared - {"__init__", "__copy__", "__deepcopy__"} == public_names(getattr(velk, name)), name


def test_the_stub_describes_the_summary_as_it_is(encoder_program):
    fields = {node.name: [item.target.id for item in node.body if isinstance(item, ast.AnnAssign)]
              for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.ClassDef)}
    summary = encoder_program.summary()
    assert list(summary) == fields["Summary"]
    assert list(summary["launches"][0]) == fields["LaunchFigures"]
    assert list(summary["peaks"][0]) == fields["TilePeak"]
    assert list(summary["peak_spread"]) == fields["PeakSpread"]


def test_the_exploration_example_plots_its_figure(source, tmp_path):
    out = tmp_path / "explore.png"
    done = subprocess.run([sys.executable, source / "examples" / "explore.py", "--sequence", "16", "--hidden", "32",
                           "--heads", "2", "--feed-forward", "64", "--layers", "1,2", "--tiles", "1,2,8",
                           "--out", out], capture_output=True, text=True, check=True)
    assert done.stdout == f"wrote {out}\n"
    assert out.read_bytes().startswith(b"\x89PNG")
