"""Log events and progress forwarded to Python's logging."""

import logging
from concurrent.futures import ThreadPoolExecutor

import pytest

import velk


@pytest.fixture
def records():
    """Every record that reaches the loggers velk and velk.progress while a test runs."""
    class Keep(logging.Handler):
        def __init__(self):
            super().__init__(logging.NOTSET)
            self.kept = []

        def emit(self, record):
            self.kept.append(record)

    keep = Keep()
    loggers = [logging.getLogger("velk"), logging.getLogger("velk.progress")]
    levels = [logger.level for logger in loggers]
    loggers[0].addHandler(keep)
    yield keep.kept, loggers
    loggers[0].removeHandler(keep)
    for logger, level in zip(loggers, levels):
        logger.setLevel(level)


def test_nothing_is_forwarded_unless_logging_asks(records, encoder):
    kept, _ = records
    velk.compile(encoder, tiles=8)
    assert kept == []


def test_events_arrive_with_their_fields(records, encoder):
    kept, (events, _) = records
    events.setLevel(velk.TRACE)
    velk.compile(encoder, tiles=8)
    messages = [(r.levelname, r.getMessage()) for r in kept]
    assert messages[0] == ("INFO", "compiling graph")
    assert ("DEBUG", "planned tile SRAM") in messages and ("INFO", "lowered per-tile programs") in messages
    first = kept[0]
    assert (first.name, first.operations, first.tensors, first.tiles) == ("velk", 15, 22, 8)
    assert first.velk_fields == {"operations": 15, "tensors": 22, "tiles": 8}
    assert first.velk_target == "velk_compiler"
    multicast = next(r for r in kept if r.getMessage() == "assembled multicast exchange")
    assert multicast.velk_target == "velk_exchange" and multicast.levelno == logging.DEBUG
    assert not any(r.name == "velk.progress" for r in kept)


def test_the_level_is_respected(records, encoder):
    kept, (events, _) = records
    events.setLevel(logging.INFO)
    velk.compile(encoder, tiles=8)
    assert {r.levelno for r in kept} == {logging.INFO}


def test_progress_arrives_once_its_logger_asks(records, encoder):
    kept, (events, progress) = records
    events.setLevel(logging.WARNING)
    progress.setLevel(logging.INFO)
    velk.compile(velk.encoder_stack(2), tiles=8)
    assert kept and all(r.name == "velk.progress" and r.getMessage() == "progress" for r in kept)
    last = kept[-1]
    assert (last.stage, last.done, last.total, last.unit) == ("tile commands", 8, 8, "tiles")
    assert {r.stage for r in kept} >= {"phases", "memory plan", "exchange launches", "tile programs"}


def test_every_thread_forwards_its_own_events(records):
    kept, (events, _) = records
    events.setLevel(logging.INFO)
    tile_counts = [2, 4, 8, 16]
    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(lambda tiles: velk.compile(velk.encoder_graph(), tiles=tiles), tile_counts))
    started = sorted(r.tiles for r in kept if r.getMessage() == "compiling graph")
    assert started == tile_counts


def test_a_failing_filter_is_raised_after_the_call(records, encoder):
    _, (events, _) = records
    events.setLevel(logging.INFO)

    def refuse(record):
        raise RuntimeError("filter failed")

    events.addFilter(refuse)
    try:
        with pytest.raises(RuntimeError, match="filter failed"):
            velk.compile(encoder, tiles=8)
    finally:
        events.removeFilter(refuse)
