"""The graph builder, its records, the encoder workloads and graph files."""

import copy
import math
import re

import numpy as np
import pytest

import velk


def small_graph():
    graph = velk.Graph()
    x = graph.input("x", (4, 8))
    w = graph.weight("w", [8, 2])
    y = graph.matmul("y", x, w)
    graph.mark_output(graph.gelu("z", y))
    return graph


def test_builder_returns_the_appended_tensors():
    graph = velk.Graph()
    x = graph.input("x", (2, 3, 4))
    assert x.index == 0
    assert (x.name, x.shape, x.kind, x.producer) == ("x", (2, 3, 4), "input", None)
    scale = graph.weight("scale", (2, 3, 4))
    results = [
        graph.add("sum", x, scale),
        graph.mul("product", "sum", 1),
        graph.reshape("flat", "product", [6, 4]),
        graph.transpose("turned", "x", (2, 0, 1)),
        graph.layer_norm("norm", "turned", epsilon=1e-6),
        graph.softmax("soft", "norm", axis=2),
        graph.gelu("act", "soft"),
        graph.matmul("mm", "flat", graph.weight("w", (4, 5))),
    ]
    assert [(t.name, t.shape, t.kind) for t in results] == [
        ("sum", (2, 3, 4), "intermediate"),
        ("product", (2, 3, 4), "intermediate"),
        ("flat", (6, 4), "intermediate"),
        ("turned", (4, 2, 3), "intermediate"),
        ("norm", (4, 2, 3), "intermediate"),
        ("soft", (4, 2, 3), "intermediate"),
        ("act", (4, 2, 3), "intermediate"),
        ("mm", (6, 5), "intermediate"),
    ]
    graph.mark_output("mm")
    graph.validate()
    assert graph.outputs == [results[-1].index]
    assert graph.tensor("mm").kind == "output"
    operations = graph.operations
    assert [op.kind for op in operations] == [
        "add", "mul", "reshape", "transpose", "layer_norm", "softmax", "gelu", "matmul"]
    assert [op.attributes for op in operations[2:6]] == [
        {"shape": (6, 4)}, {"permutation": (2, 0, 1)}, {"epsilon": pytest.approx(1e-6)}, {"axis": 2}]
    assert operations[0].inputs == [0, 1] and operations[0].output == results[0].index
    assert graph.tensors[results[0].index].producer == operations[0].index


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda g: g.add("s", "x", "w"), "s: binary shapes differ"),
        (lambda g: g.mul("s", "x", 99), "s: unknown input"),
        (lambda g: g.matmul("m", "x", "x"), "m: incompatible matmul [4, 8] x [4, 8]"),
        (lambda g: g.reshape("r", "x", (5, 5)), "r: reshape changes the element count"),
        (lambda g: g.transpose("t", "x", (0, 0)), "t: invalid transpose permutation"),
        (lambda g: g.softmax("s", "x", axis=2), "s: softmax axis out of range"),
        (lambda g: g.gelu("g", 2**64 - 1), "g: unknown input"),
        (lambda g: g.sub("s", "x", "w"), "s: binary shapes differ"),
        (lambda g: g.div("d", "x", "w"), "d: binary shapes differ"),
        (lambda g: g.relu("r", 99), "r: unknown input"),
        (lambda g: g.gelu_erf("g", 99), "g: unknown input"),
        (lambda g: g.mark_output(7), "unknown output tensor 7"),
        (lambda g: g.validate(), "graph has no outputs"),
    ],
)
def test_builder_refusals_raise_the_compilers_message_and_leave_the_graph(build, message):
    graph = velk.Graph()
    graph.input("x", (4, 8))
    graph.weight("w", (8, 2))
    before = copy.copy(graph)
    with pytest.raises(velk.CompileError) as raised:
        build(graph)
    assert (raised.value.kind, raised.value.message, str(raised.value)) == ("graph", message, "graph: " + message)
    assert graph == before


@pytest.mark.parametrize(
    "build, error, text",
    [
        (lambda g: g.input("y", (4, -1)), ValueError, "shape[1]: -1 is out of range"),
        (lambda g: g.input("y", (4, 2**64)), ValueError, "shape[1]: 18446744073709551616 is out of range"),
        (lambda g: g.input("y", "48"), TypeError, "shape must be a sequence of ints, not str"),
        (lambda g: g.input("y", (4, 2.5)), TypeError, "shape[1] must be an int, not float"),
        (lambda g: g.input(7, (4,)), TypeError, "incompatible function arguments"),
        (lambda g: g.gelu("g", 1.0), TypeError, "input must be a Tensor, an int or a str, not float"),
        (lambda g: g.gelu("g", -1), ValueError, "input: -1 is out of range"),
        (lambda g: g.gelu("g", "nothing"), ValueError, 'input: no tensor is named "nothing"'),
        (lambda g: g.gelu("g", "twice"), ValueError, '2 tensors are named "twice"'),
        (lambda g: g.softmax("s", "x", axis=-1), ValueError, "axis: -1 is out of range"),
        (lambda g: g.layer_norm("n", "x", epsilon="small"), TypeError, "incompatible function arguments"),
        (lambda g: g.tensor(5), IndexError, "tensor 5 is not in the graph"),
    ],
)
def test_wrong_arguments_raise_python_errors(build, error, text):
    graph = velk.Graph()
    graph.input("x", (4, 8))
    graph.input("twice", (1,))
    graph.input("twice", (1,))
    before = copy.copy(graph)
    with pytest.raises(error, match=re.escape(text)):
        build(graph)
    assert graph == before


def test_the_element_functions_and_differences_evaluate():
    graph = velk.Graph()
    x = graph.input("x", (4,))
    y = graph.input("y", (4,))
    results = [graph.sub("d", x, y), graph.div("q", x, y), graph.relu("r", x), graph.gelu_erf("e", x)]
    for result in results:
        graph.mark_output(result)
    assert [op.kind for op in graph.operations] == ["sub", "div", "relu", "gelu_erf"]
    assert [op.attributes for op in graph.operations] == [{}, {}, {}, {}]
    values = velk.evaluate(graph, {"x": np.array([1.5, -2.0, 0.0, 3.0], np.float32),
                                   "y": np.array([0.5, 4.0, 2.0, -1.5], np.float32)})
    assert values["d"].tolist() == [1.0, -6.0, -2.0, 4.5]
    assert values["q"].tolist() == [3.0, -0.5, 0.0, -2.0]
    assert values["r"].tolist() == [1.5, 0.0, 0.0, 3.0]
    assert values["e"][3] == pytest.approx(3.0 * 0.5 * (1 + math.erf(3.0 / math.sqrt(2))), rel=1e-6)


def test_any_kind_by_its_name_with_its_attribute():
    graph = velk.Graph()
    x = graph.input("x", (2, 3))
    sliced = graph.operation("slice", "s", [x], [1, 0, 3, 2])
    mean = graph.operation("reduce_mean", "m", ["x"], (1,))
    wide = graph.operation("expand", "w", [mean], [2, 2])
    joined = graph.operation("concat", "j", [sliced, wide], 1)
    result = graph.operation("exp", "e", [joined])
    graph.mark_output(result)
    assert [op.kind for op in graph.operations] == ["slice", "reduce_mean", "expand", "concat", "exp"]
    assert [op.attributes for op in graph.operations] == [
        {"slice": (1, 0, 3, 2)}, {"axes": (1,)}, {"shape": (2, 2)}, {"axis": 1}, {}]
    values = velk.evaluate(graph, {"x": np.array([[0, 1, 2], [3, 4, 5]], np.float32)})
    assert np.log(values["e"]).ravel().tolist() == pytest.approx([0, 2, 1, 1, 3, 5, 4, 4], rel=1e-6, abs=1e-6)
    refusals = [
        (lambda: graph.operation("conv", "c", [x]), ValueError, 'kind: unknown operation kind "conv" (expected one of'),
        (lambda: graph.operation("exp", "c", [x], 1), ValueError, "attribute: exp takes none"),
        (lambda: graph.operation("softmax", "c", [x]), ValueError, "attribute: softmax takes its axis"),
        (lambda: graph.operation("slice", "c", [x], [0, 1]), ValueError, "attribute: expected [axis, start, end, step]"),
        (lambda: graph.operation("slice", "c", [x], [0, 0, 9, 1]), velk.CompileError,
         "c: slice [0:9:1] along axis 0 is outside [2, 3]"),
    ]
    for build, error, text in refusals:
        with pytest.raises(error, match=re.escape(text)):
            build()


def test_numpy_integers_are_ints():
    numpy = pytest.importorskip("numpy")
    graph = velk.Graph()
    x = graph.input("x", numpy.array([4, 8]))
    assert x.shape == (4, 8)
    assert graph.softmax("s", x, axis=numpy.int64(1)).shape == (4, 8)


def test_records_compare_by_value_and_show_their_fields():
    graph = small_graph()
    assert graph == small_graph() and graph.tensors == small_graph().tensors
    assert graph != velk.Graph()
    assert repr(graph.tensors[0]) == "Tensor(index=0, name='x', shape=(4, 8), kind='input', producer=None)"
    assert repr(graph.operations[0]) == (
        "Operation(index=0, name='y', kind='matmul', inputs=[0, 1], output=2, attributes={})")
    assert repr(graph) == "<velk.Graph: 4 tensors, 2 operations, 1 output>"
    assert graph.tensors[0] != graph.tensors[1]
    with pytest.raises(AttributeError):
        graph.tensors[0].name = "renamed"


def test_copies_are_independent():
    graph = small_graph()
    twin = copy.deepcopy(graph)
    twin.input("extra", (1,))
    assert len(graph.tensors) == 4 and len(twin.tensors) == 5


def test_encoder_stack_of_one_layer_is_the_block_and_layers_are_prefixed():
    assert velk.encoder_stack(1) == velk.encoder_graph()
    stack = velk.encoder_stack(3, sequence=16, hidden=32, heads=2, feed_forward=64)
    names = [t.name for t in stack.tensors]
    assert names[0] == "l0_input" and "l2_ffn_residual" in names
    assert [stack.tensors[i].name for i in stack.outputs] == ["l2_ffn_residual"]
    assert stack.tensor("l0_input").shape == (16, 32)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: velk.encoder_graph(hidden=30, heads=4), velk.CompileError, "graph: invalid encoder dimensions"),
        (lambda: velk.encoder_graph(sequence=0), velk.CompileError, "graph: invalid encoder dimensions"),
        (lambda: velk.encoder_stack(0), velk.CompileError, "graph: invalid encoder layer count"),
        (lambda: velk.encoder_stack(1025), velk.CompileError, "graph: invalid encoder layer count"),
        (lambda: velk.encoder_stack(-3), ValueError, "layers: -3 is out of range"),
        (lambda: velk.encoder_graph(hidden=None), TypeError, "hidden must be an int, not NoneType"),
    ],
)
def test_encoder_refusals(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize(
    "call, explanation",
    [
        (lambda: velk.encoder_graph(heads=5), "graph: invalid encoder dimensions\nheads: 5 does not divide the hidden width 64"),
        (lambda: velk.encoder_graph(heads=0), "graph: invalid encoder dimensions\nheads: 0: give at least 1"),
        (lambda: velk.encoder_stack(0), "graph: invalid encoder layer count\nlayers: 0: give at least 1"),
    ],
)
def test_encoder_refusals_explain_the_rule(call, explanation):
    with pytest.raises(velk.CompileError) as raised:
        call()
    assert raised.value.explanation == explanation


def test_graph_files_read_and_write_as_velkc_does(source, tmp_path, velkc):
    shipped = source / "examples" / "encoder.json"
    assert velk.read_graph(shipped) == velk.encoder_graph()
    velk.write_graph(velk.encoder_graph(), tmp_path / "encoder.json")
    assert (tmp_path / "encoder.json").read_bytes() == shipped.read_bytes()
    stack = velk.encoder_stack(2, sequence=8, hidden=16, heads=2, feed_forward=32)
    velk.write_graph(stack, str(tmp_path / "stack.json"))
    velkc(tmp_path, "graph", "--encoder", "--sequence", 8, "--hidden", 16, "--heads", 2, "--feed-forward", 32,
          "--layers", 2, "--out", "velkc.json")
    assert (tmp_path / "stack.json").read_bytes() == (tmp_path / "velkc.json").read_bytes()
    assert velk.read_graph(tmp_path / "stack.json") == stack


@pytest.mark.parametrize(
    "text, place",
    [
        ("{", "line 1, column 2"),
        ('{"version": 1, "tensors": [{"name": "x", "shape": [2, -1], "kind": "input"}], "operations": [],'
         ' "outputs": ["x"]}', "tensors[0].shape[1]"),
    ],
)
def test_graph_file_errors_name_the_file_and_place(tmp_path, text, place):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(velk.IoError) as raised:
        velk.read_graph(path)
    error = raised.value
    assert error.place == place and error.path == str(path)
    assert str(error) == f"{path}: {place}: {error.message}"
    assert isinstance(error, velk.Error)


def test_missing_files_and_folders_raise_io_errors(tmp_path):
    with pytest.raises(velk.IoError) as raised:
        velk.read_graph(tmp_path / "absent.json")
    assert raised.value.place == str(tmp_path / "absent.json")
    with pytest.raises(velk.IoError):
        velk.write_graph(velk.encoder_graph(), tmp_path / "no" / "such" / "folder.json")
