"""compile(), the Program it returns, verify() and the files velkc writes."""

import gc
import hashlib
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

import velk


def test_program_holds_the_whole_road(encoder_program):
    program = encoder_program
    assert (program.tiles, program.exchange_window, program.data_window) == (64, (0x50000, 0x58000), (0x58000, 0xE0000))
    schedule = program.schedule
    assert schedule.tile_count == 64
    kinds = [phase.kind for phase in schedule.phases]
    assert (len(kinds), kinds.count("compute"), kinds.count("exchange")) == (17, 15, 2)
    assert [i for i, kind in enumerate(kinds) if kind == "exchange"] == [7, 12]
    assert len(schedule.layouts) == len(program.graph.tensors)
    assert schedule.layouts[0].tiles == list(range(len(schedule.layouts[0].tiles)))
    transfer = schedule.phases[7].transfers[0]
    assert (transfer.source_tile, transfer.destination_tile, transfer.bytes) == (0, 4, 1024)
    command = schedule.phases[0].commands[0]
    assert (command.tile, command.specialization.operation, command.specialization.role) == (0, "layer_norm", "body")
    allocations = schedule.allocations
    assert {a.kind for a in allocations} == {"home", "exchange_staging"}
    assert all((a.staging_phase is None) == (a.kind == "home") for a in allocations)
    assert schedule.peak_sram[0] == 41984
    assert [lowered.phase for lowered in program.exchanges] == [7, 12]
    launch = program.exchanges[0].launches[0]
    assert launch.cost.estimated_cycles == 320 and len(launch.groups) == 4
    assert launch.groups[0].addressing == "absolute" and len(launch.groups[0].sender) == 9
    assert launch.row_for(63) == launch.tile_rows.get(63, [0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0])
    assert program.group_slots == [[0] * 4, [0] * 8]
    programs = program.tile_programs
    assert [p.tile for p in programs] == list(range(64))
    steps = programs[4].steps
    assert len(steps) == 15
    exchange = steps[10]
    assert (exchange.kind, exchange.phase, exchange.launch) == ("exchange", 12, 0)
    assert [hex(word) for word in exchange.row[:3]] == ["0x41800003", "0x40a00034", "0x7feb0003"]
    assert steps[0].kind == "compute" and steps[0].output_address == 0x59C00


def test_summary_is_the_compile_summary(encoder_program):
    summary = encoder_program.summary()
    assert {k: summary[k] for k in ("tensors", "operations", "outputs", "compute_phases", "exchange_phases")} == {
        "tensors": 22, "operations": 15, "outputs": 1, "compute_phases": 15, "exchange_phases": 2}
    assert summary["launches"] == [
        {"phase": 7, "launch": 0, "slots": 1, "groups": 4, "cycles": 320, "busiest_tile": 0, "busiest_words": 256},
        {"phase": 12, "launch": 0, "slots": 1, "groups": 8, "cycles": 344, "busiest_tile": 0, "busiest_words": 256},
    ]
    assert len(summary["peaks"]) == 64
    assert summary["peak_spread"]["maximum"] == {"tile": 0, "peak": 41984, "live_bytes": 9216}
    assert summary["peak_spread"]["minimum"] == {"tile": 32, "peak": 34816, "live_bytes": 2048}
    assert summary["data_offset"] == 32768
    assert summary["peaks"][0] == {"tile": 0, "peak": encoder_program.schedule.peak_sram[0], "live_bytes": 9216}


COMPILES = {
    "shipped graph, 64 tiles": (["--graph", "GRAPH", "--tiles", 64], dict(tiles=64)),
    "windows, 16 tiles": (["--encoder", "--tiles", 16, "--exchange-window", "0x50000:0x54000", "--data-window",
                           "0x60000:0xE0000"], dict(tiles=16, exchange_window=(0x50000, 0x54000),
                                                     data_window=(0x60000, 0xE0000))),
}


@pytest.mark.parametrize("arguments, options", COMPILES.values(), ids=COMPILES.keys())
def test_outputs_are_byte_for_byte_those_of_velkc(source, tmp_path, velkc, arguments, options):
    graph_file = source / "examples" / "encoder.json"
    arguments = [graph_file if a == "GRAPH" else a for a in arguments]
    done = velkc(tmp_path, "compile", *arguments, "--out", "velkc", "--trace", "velkc-trace.json", "--report",
                 "velkc-report.html")
    program = velk.compile(velk.read_graph(graph_file), **options)
    velk.verify(program)

    for tile in range(program.tiles):
        expected = (tmp_path / "velkc" / "tiles" / f"{tile:04d}.bin").read_bytes()
        assert program.tile_commands_bytes(tile) == expected
        commands = program.tile_commands(tile)
        assert commands.dtype == numpy.uint8 and commands.shape == (len(expected) // 32, 32)
        assert commands.tobytes() == expected

    assert program.write_files(tmp_path / "python") == program.tiles + 1
    written = sorted(p.relative_to(tmp_path / "python") for p in (tmp_path / "python").rglob("*") if p.is_file())
    assert written == sorted(p.relative_to(tmp_path / "velkc") for p in (tmp_path / "velkc").rglob("*") if p.is_file())
    for path in written:
        assert (tmp_path / "python" / path).read_bytes() == (tmp_path / "velkc" / path).read_bytes(), path

    size = program.write_trace(tmp_path / "trace.json")
    assert (tmp_path / "trace.json").read_bytes() == (tmp_path / "velkc-trace.json").read_bytes()
    assert size == (tmp_path / "trace.json").stat().st_size
    program.write_report(str(tmp_path / "report.html"))
    assert (tmp_path / "report.html").read_bytes() == (tmp_path / "velkc-report.html").read_bytes()
    assert done.stdout.endswith(program.summary_text())


def test_a_part_of_the_trace_is_velkcs_part(tmp_path, velkc, encoder_program):
    velkc(tmp_path, "compile", "--encoder", "--trace", "velkc.json", "--trace-tiles", "0-3,8", "--trace-phases", "5-9")
    encoder_program.write_trace(tmp_path / "part.json", tiles=[(0, 3), 8], phases=[(5, 9)])
    assert (tmp_path / "part.json").read_bytes() == (tmp_path / "velkc.json").read_bytes()


@pytest.mark.parametrize(
    "selection, error, text",
    [
        (dict(tiles=[(0, 64)]), ValueError, r"tiles\[0\] last: 64 is out of range \(0 to 63\)"),
        (dict(phases=[17]), ValueError, r"phases\[0\]: 17 is out of range \(0 to 16\)"),
        (dict(tiles=[(5, 2)]), ValueError, "the range ends before it starts"),
        (dict(tiles=[(1, 2, 3)]), ValueError, r"must be an int or a \(first, last\) pair"),
        (dict(tiles="0-3"), TypeError, "tiles must be a sequence"),
    ],
)
def test_trace_selections_are_checked(tmp_path, encoder_program, selection, error, text):
    with pytest.raises(error, match=text):
        encoder_program.write_trace(tmp_path / "trace.json", **selection)
    assert not (tmp_path / "trace.json").exists()


def test_files_that_cannot_be_written_raise_io_errors(tmp_path, encoder_program):
    (tmp_path / "file").write_text("")
    for write in (encoder_program.write_files, encoder_program.write_trace, encoder_program.write_report):
        with pytest.raises(velk.IoError) as raised:
            write(tmp_path / "file" / "below")
        assert raised.value.path == str(tmp_path / "file" / "below")


@pytest.mark.parametrize(
    "options, kind, message, explanation_ends",
    [
        (dict(tiles=0), "graph", "invalid compiler options", "\ntiles: no tiles: give at least 1"),
        (dict(tiles=1473), "graph", "exchange topology has too few tiles",
         "\ntiles: the R77 card has 1472 tiles, fewer than 1473"),
        (dict(exchange_window=(0x58000, 0x50000)), "graph", "invalid compiler options",
         "\nexchange_window: the window (0x58000:0x50000) is empty"),
        (dict(data_window=(0x58000, 0x58000)), "graph", "invalid compiler options",
         "\ndata_window: the window (0x58000:0x58000) is empty"),
        (dict(exchange_window=(0x40000, 0x58000)), "graph", "invalid compiler options",
         "\nexchange_window: "),
        (dict(data_window=(0x58000, 0x5A000)), "memory", "tile 0 exceeds data limit allocating q",
         "       7  norm1  home                  0x59C00          1024  0..3"),
    ],
)
def test_compile_errors_carry_the_compilers_kind_message_and_explanation(encoder, options, kind, message,
                                                                        explanation_ends):
    with pytest.raises(velk.CompileError) as raised:
        velk.compile(encoder, **options)
    error = raised.value
    assert (error.kind, error.message, str(error)) == (kind, message, f"{kind}: {message}")
    assert error.explanation.startswith(str(error)) and explanation_ends in error.explanation


@pytest.mark.parametrize("arguments, options", [
    (("--tiles", "0"), dict(tiles=0)),
    (("--tiles", "1473"), dict(tiles=1473)),
    (("--exchange-window", "0x58000:0x50000"), dict(exchange_window=(0x58000, 0x50000))),
])
def test_options_are_refused_as_velkc_refuses_them(tmp_path, velkc, encoder, arguments, options):
    done = velkc(tmp_path, "compile", "--encoder", *arguments, check=False)
    assert done.returncode == 2
    with pytest.raises(velk.CompileError) as raised:
        velk.compile(encoder, **options)
    first, why = raised.value.explanation.split("\n")
    assert done.stderr == f"velkc: {first}\n--{why.replace('_', '-')}\n"


def test_a_memory_failure_is_explained_as_velkc_explains_it(tmp_path, velkc, encoder):
    done = velkc(tmp_path, "compile", "--encoder", "--data-window", "0x58000:0x5A000", check=False)
    assert done.returncode == 1
    with pytest.raises(velk.CompileError) as raised:
        velk.compile(encoder, data_window=(0x58000, 0x5A000))
    assert "velkc: " + raised.value.explanation == done.stderr.rstrip("\n")


@pytest.mark.parametrize(
    "options, error, text",
    [
        (dict(tiles=70000), ValueError, r"tiles: 70000 is out of range \(0 to 65535\)"),
        (dict(tiles=-1), ValueError, r"tiles: -1 is out of range"),
        (dict(tiles=2**100), ValueError, r"tiles: 1267650600228229401496703205376 is out of range"),
        (dict(tiles="64"), TypeError, "tiles must be an int, not str"),
        (dict(tiles=64.0), TypeError, "tiles must be an int, not float"),
        (dict(tiles=True), TypeError, "tiles must be an int, not bool"),
        (dict(data_window=(False, 0x60000)), TypeError, "data_window base must be an int, not bool"),
        (dict(exchange_window=(0x50000,)), ValueError, r"exchange_window must be \(base, limit\)"),
        (dict(exchange_window=0x50000), TypeError, r"exchange_window must be a tuple \(base, limit\), not int"),
        (dict(data_window=(0x58000, 2**32)), ValueError, "data_window limit: 4294967296 is out of range"),
    ],
)
def test_wrong_options_raise_python_errors(encoder, options, error, text):
    with pytest.raises(error, match=text):
        velk.compile(encoder, **options)


def test_only_graphs_compile():
    with pytest.raises(TypeError):
        velk.compile("examples/encoder.json")
    with pytest.raises(TypeError, match="give a velk.Program or a velk.RunnableProgram"):
        velk.verify(velk.encoder_graph())
    with pytest.raises(TypeError, match="give a velk.Program or a velk.RunnableProgram"):
        velk.simulate(velk.encoder_graph())


@pytest.mark.parametrize("tile", [64, -1, 2**70, "3", None])
def test_tile_numbers_are_checked(encoder_program, tile):
    with pytest.raises((ValueError, TypeError)):
        encoder_program.tile_commands(tile)
    with pytest.raises((ValueError, TypeError)):
        encoder_program.tile_commands_bytes(tile)


def test_a_program_keeps_its_graph_whatever_happens_to_the_callers(encoder):
    program = velk.compile(encoder, tiles=8)
    commands = [program.tile_commands_bytes(tile) for tile in range(8)]
    extra = encoder.input("extra", (32, 64))
    encoder.mark_output(encoder.gelu("more", extra))
    assert program.graph == velk.encoder_graph() and program.graph != encoder
    assert [program.tile_commands_bytes(tile) for tile in range(8)] == commands
    velk.verify(program)
    again = program.graph
    again.input("changed", (1,))
    assert program.graph == velk.encoder_graph()


def test_records_keep_their_program_alive(encoder):
    schedule = velk.compile(encoder, tiles=8).schedule
    phases = schedule.phases
    steps = velk.compile(encoder, tiles=8).tile_programs[3].steps
    del schedule
    gc.collect()
    velk.compile(encoder, tiles=16)  # reuses freed memory, were any of it still read
    assert phases[7].kind == "exchange" and phases[0].commands[0].specialization.operation == "layer_norm"
    assert steps[0].specialization.shape == (32, 64)


def everything(program):
    return program.summary(), [program.tile_commands_bytes(tile) for tile in range(program.tiles)]


def test_threads_compile_at_once_and_give_what_one_thread_gives():
    configurations = [(velk.encoder_stack(layers, sequence=32, hidden=64, heads=4, feed_forward=128), tiles)
                      for layers in (1, 2) for tiles in (8, 32, 64)]
    alone = [everything(velk.compile(graph, tiles=tiles)) for graph, tiles in configurations]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda c: everything(velk.compile(c[0], tiles=c[1])), configurations))
    assert together == alone


def golden_digest(source, name):
    for line in (source / "tests" / "golden" / "velkc_outputs.sha256").read_text().splitlines():
        digest, output = line.split("  ", 1)
        if output == name:
            return digest
    raise LookupError(name)


def test_the_bert_base_stack_gives_velkcs_command_streams_on_the_whole_card(source):
    graph = velk.read_graph(source / "examples" / "bert-base-12.json")
    assert graph == velk.encoder_stack(12, sequence=128, hidden=768, heads=12, feed_forward=3072)
    program = velk.compile(graph, tiles=1472)
    # The golden test's digest of velkc's tile folder: the digest of its files' digests and names.
    listing = "".join(f"{hashlib.sha256(program.tile_commands_bytes(tile)).hexdigest()}  out-bert/tiles/{tile:04d}.bin\n"
                      for tile in range(1472))
    assert hashlib.sha256(listing.encode()).hexdigest() == golden_digest(source, "out-bert/tiles/ (1472 files)")
    summary = program.summary()
    assert (summary["operations"], summary["compute_phases"], summary["exchange_phases"]) == (180, 180, 24)
    assert len(summary["peaks"]) == 1472


def test_the_benchmarks_cpp_timing_runs_the_same_call(encoder):
    seconds = velk._time_build_program(encoder, tiles=8, repeats=3)
    assert len(seconds) == 3 and all(s > 0 for s in seconds)
    with pytest.raises(velk.CompileError, match="invalid compiler options"):
        velk._time_build_program(encoder, tiles=0, repeats=1)


def test_simulate_runs_a_program_clean_and_matches_velkc(encoder_program, tmp_path):
    run = velk.simulate(encoder_program)
    assert run["clean"] and run["faults"] == []
    assert [list(launch) for launch in run["launches"][:1]] == [
        ["phase", "launch", "planned_cycles", "simulated_cycles", "sends", "receives", "words"]]
    assert all(launch["simulated_cycles"] == launch["planned_cycles"] for launch in run["launches"])
    assert run["simulated_cycles"] == sum(launch["planned_cycles"] for launch in run["launches"])
    with pytest.raises(TypeError):
        velk.simulate(encoder_program, True)


def test_a_runnable_program_computes_what_evaluate_computes(tmp_path):
    graph = velk.Graph()
    x = graph.input("x", (3, 5))
    w = graph.weight("w", (5, 7))
    graph.mark_output(graph.softmax("p", graph.matmul("y", x, w), 1))
    program = velk.compile(graph, tiles=3, plan="runnable")
    assert repr(program).startswith("<velk.RunnableProgram: ") and program.tiles == 3
    assert program.summary()["rounds"] >= 2
    values = {"x": numpy.linspace(-2, 2, 15, dtype=numpy.float32).reshape(3, 5),
              "w": numpy.linspace(1, -1, 35, dtype=numpy.float32).reshape(5, 7)}
    run = velk.simulate(program, values=values)
    assert run["clean"]
    assert run["outputs"]["p"].shape == (3, 7)
    assert run["outputs"]["p"].tobytes() == velk.evaluate(graph, values)["p"].tobytes()
    velk.verify(program)
    one_thread = velk.simulate(program, values=values, threads=1)
    assert one_thread["outputs"]["p"].tobytes() == run["outputs"]["p"].tobytes()
    program.write_files(tmp_path / "out")
    assert (tmp_path / "out" / "io_map.json").exists() and (tmp_path / "out" / "tiles" / "0002.bin").exists()
    with pytest.raises(TypeError, match="needs values"):
        velk.simulate(program)
    with pytest.raises(ValueError, match="neither"):
        velk.compile(graph, plan="fast")
    with pytest.raises(velk.CompileError, match="x: no value given"):
        velk.simulate(program, values={"w": values["w"]})
