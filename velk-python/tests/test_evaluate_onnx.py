"""evaluate() and import_onnx()."""

import numpy
import pytest

import velk


def encoder_values(graph, seed=7):
    """Deterministic values of every declared tensor of the graph."""
    generator = numpy.random.default_rng(seed)
    return {t.name: generator.standard_normal(t.shape).astype(numpy.float32) * 0.1
            for t in graph.tensors if t.producer is None}


def test_evaluation_is_bit_for_bit_velkcs(tmp_path, velkc, encoder):
    values = encoder_values(encoder)
    arguments = []
    for name, value in values.items():
        numpy.save(tmp_path / f"{name}.npy", value)
        arguments += ["--input", f"{name}={name}.npy"]
    velkc(tmp_path, "run", "--encoder", *arguments, "--out", "golden")
    outputs = velk.evaluate(encoder, values)
    assert list(outputs) == ["ffn_residual"]
    result = outputs["ffn_residual"]
    assert result.dtype == numpy.float32 and result.shape == (32, 64)
    assert result.tobytes() == numpy.load(tmp_path / "golden" / "ffn_residual.npy").tobytes()


def test_threads_never_change_a_bit():
    encoder = velk.encoder_graph()
    values = encoder_values(encoder)
    one = velk.evaluate(encoder, values, threads=1)["ffn_residual"]
    for threads in (None, 0, 16):
        assert velk.evaluate(encoder, values, threads=threads)["ffn_residual"].tobytes() == one.tobytes()


def test_values_are_converted_to_float32_in_c_order():
    graph = velk.Graph()
    x = graph.input("x", (2, 3))
    graph.mark_output(graph.transpose("t", x, (1, 0)))
    given = numpy.arange(6, dtype=numpy.float64).reshape(3, 2).T  # Fortran order, float64
    result = velk.evaluate(graph, {"x": given})["t"]
    numpy.testing.assert_array_equal(result, given.T.astype(numpy.float32))
    assert velk.evaluate(graph, {"x": [[0., 1., 2.], [3., 4., 5.]]})["t"].tolist() == [[0, 3], [1, 4], [2, 5]]


@pytest.mark.parametrize(
    "values, error, text",
    [
        ({}, velk.CompileError, "graph: x: no value given"),
        ({"x": numpy.zeros(5)}, ValueError, r"evaluate: x: an array of shape \[5\], the tensor's is \[2, 3\]"),
        ({"x": numpy.zeros(6)}, ValueError, r"evaluate: x: an array of shape \[6\], the tensor's is \[2, 3\]"),
        ({"x": numpy.zeros((3, 2))}, ValueError, r"evaluate: x: an array of shape \[3, 2\], the tensor's is \[2, 3\]"),
        ({"x": numpy.zeros((2, 3), numpy.complex64)}, TypeError,
         r"evaluate: x: an array of complex64, not of a real floating type \(float32, or float64 converted"),
        ({"x": numpy.zeros((2, 3), numpy.int32)}, TypeError, "evaluate: x: an array of int32, not of a real floating"),
        ({"x": numpy.zeros((2, 3), numpy.float16)}, TypeError, "evaluate: x: an array of float16, not of a real"),
        ({"x": [[0, 1, 2], [3, 4, 5]]}, TypeError, "evaluate: x: an array of int64, not of a real floating"),
        ({"x": numpy.zeros((2, 3)), "y": numpy.zeros(1)}, velk.CompileError,
         "graph: y: given but not an input or weight of the graph"),
        ({"x": "abc"}, TypeError, "evaluate: x is not an array of numbers"),
        ({1: numpy.zeros(6)}, TypeError, "evaluate: tensor names must be str, not int"),
    ],
)
def test_evaluation_refusals(values, error, text):
    graph = velk.Graph()
    graph.mark_output(graph.gelu("g", graph.input("x", (2, 3))))
    with pytest.raises(error, match=text):
        velk.evaluate(graph, values)


def test_values_that_are_not_finite_are_warned_of_as_velkc_run_warns(tmp_path, velkc):
    graph = velk.Graph()
    graph.mark_output(graph.gelu("g", graph.input("x", (2, 3))))
    given = numpy.array([[0, 1, 2], [3, numpy.nan, -numpy.inf]], numpy.float32)
    with pytest.warns(RuntimeWarning) as warned:
        velk.evaluate(graph, {"x": given})
    messages = [str(w.message) for w in warned]
    assert messages == [
        'input "x": 2 of 6 values are not finite (NaN or infinity), the first at [1, 1]',
        'output "g": 2 of 6 values are not finite (NaN or infinity), the first at [1, 1]',
    ]
    velk.write_graph(graph, tmp_path / "g.json")
    numpy.save(tmp_path / "x.npy", given)
    done = velkc(tmp_path, "run", "--graph", "g.json", "--input", "x=x.npy", "--out", "out")
    assert done.stderr == "".join(f"velkc: warning: {m}\n" for m in messages)


FIXTURES = "tests/fixtures/onnx"


def test_the_pytorch_block_imports_as_the_built_in_block_and_reproduces_pytorch(source):
    model = velk.import_onnx(source / FIXTURES / "encoder_block.onnx")
    block = velk.encoder_graph(sequence=16, hidden=32, heads=1, feed_forward=64)
    assert [(t.shape, t.kind) for t in model.graph.tensors] == [(t.shape, t.kind) for t in block.tensors]
    assert [(op.kind, op.inputs) for op in model.graph.operations] == [(op.kind, op.inputs) for op in block.operations]
    assert model.notes == []
    assert sorted(model.weights) == sorted(t.name for t in model.graph.tensors if t.kind == "weight")
    assert all(model.weights[t.name].shape == t.shape for t in model.graph.tensors if t.kind == "weight")
    assert velk.compile(model.graph).schedule.allocations == velk.compile(block).schedule.allocations
    values = dict(model.weights, input=numpy.load(source / FIXTURES / "encoder_block_input.npy"))
    result = velk.evaluate(model.graph, values)["ffn_residual"]
    numpy.testing.assert_allclose(result, numpy.load(source / FIXTURES / "encoder_block_output.npy"), atol=1e-4)


def test_the_erf_gelu_imports_exactly_or_as_tanh_when_asked(source):
    path = source / FIXTURES / "encoder_block_erf.onnx"
    exact = velk.import_onnx(path)
    assert exact.notes == []
    assert [op.kind for op in exact.graph.operations].count("gelu_erf") == 1
    model = velk.import_onnx(path, gelu_erf_as_tanh=True)
    assert model.notes == ['GELU in the erf form imported as the tanh form at node 23 "/gelu/Mul_1" (Mul); '
                           "they differ by at most 4.7e-04 (at x = 2.701)"]


def test_import_refusals_name_the_file_and_node(source, tmp_path):
    unsupported = source / FIXTURES / "unsupported_hardswish.onnx"
    with pytest.raises(velk.OnnxError) as raised:
        velk.import_onnx(unsupported)
    assert raised.value.kind == "unsupported"
    assert raised.value.message.startswith('node 1 "/act/HardSwish" (HardSwish): op type HardSwish is not imported')
    not_a_model = source / FIXTURES / "encoder_block_input.npy"
    with pytest.raises(velk.OnnxError) as raised:
        velk.import_onnx(not_a_model)
    assert raised.value.kind == "unreadable"
    assert str(raised.value) == f"{not_a_model}: not an ONNX model: the bytes do not parse as a ModelProto"
    with pytest.raises(velk.OnnxError, match="cannot open"):
        velk.import_onnx(tmp_path / "missing.onnx")
    with pytest.raises(velk.OnnxError, match="input"):
        velk.import_onnx(source / FIXTURES / "encoder_block.onnx", drop_batch=True)
