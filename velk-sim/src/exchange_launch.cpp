// One exchange launch, event by event: no loop runs over cycles, only over words and runs.
#include "exchange_launch.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "velk_compiler/exchange_lowering.hpp"
#include "velk_exchange/data_path.hpp"
#include "velk_exchange/instruction.hpp"
#include "velk_io/text_format.hpp"

namespace velk_sim {

// Builds both directions at once. It fills physical by logical index and grows a logical table up
// to the largest physical number seen, with -1 in the gaps. For example, tiles 0 and 1 at physical
// 4 and 9 give a logical table of size 10, with entries 4→0 and 9→1 and the rest -1. It stops at
// the first tile the topology cannot place.
std::expected<TileMap, std::uint16_t> map_tiles(const velk_exchange::Topology& topology, std::uint16_t count) {
  TileMap tiles;
  tiles.physical.resize(count);
  for (std::uint16_t t = 0; t < count; ++t) {
    const velk_exchange::Result<std::uint16_t> physical = topology.physical(t);
    if (!physical) return std::unexpected(t);
    tiles.physical[t] = *physical;
    // The table only grows, so gaps between physical numbers stay -1, and a later, smaller
    // physical number never shrinks it.
    if (tiles.logical.size() <= *physical) tiles.logical.resize(std::size_t{*physical} + 1, -1);
    tiles.logical[*physical] = t;
  }
  return tiles;
}
namespace {

using velk_io::hex;

// Idle rows take no part in the launch: they are skipped before reading, so they add no runs and
// no end cycle.
bool is_idle_row(const std::vector<std::uint32_t>& row) { return std::ranges::equal(row, velk_compiler::IDLE_ROW); }

// One decoded row of a tile that takes part in the launch. row_words keeps the row's length so
// that end-of-launch faults can name its last word.
struct TileRuns {
  std::uint16_t tile = 0;
  std::uint32_t physical = 0;
  std::size_t row_words = 0;
  velk_exchange::ExchangeRuns runs;
};

class Launch {
 public:
  Launch(std::size_t phase, std::size_t launch, const TileMap& tiles, std::vector<TileMemory>& memory,
         FaultSink& faults)
      : phase_(phase), launch_(launch), tiles_(tiles), memory_(memory), faults_(faults) {
    outcome_.record.phase = phase;
    outcome_.record.launch = launch;
  }

  // The steps run in a fixed order, each needing the ones before it. Sends are collected before
  // receives are met against them. Deliveries must exist, and be sorted by address, before
  // overlaps and relays are checked. Copying follows the relay order. Each step runs only while
  // the sink has not stopped.
  LaunchOutcome run(std::uint64_t planned_cycles, std::span<const std::vector<std::uint32_t>* const> rows) {
    outcome_.record.planned_cycles = planned_cycles;
    // The data path's faults come before the launch's end: a receive made late also ends its
    // row late, and the late receive is the fault to name.
    read_rows(rows);
    if (!faults_.stopped()) collect_sends();
    if (!faults_.stopped()) meet_receives();
    if (!faults_.stopped()) check_receive_overlaps();
    if (!faults_.stopped()) order_and_copy();
    if (!faults_.stopped()) check_ends(planned_cycles);
    // The Launch is a temporary built for one call in run_launch, so its outcome is moved out and
    // not used again.
    return std::move(outcome_);
  }

 private:
  // Every fault of the launch carries this launch's phase and number; only the tile, word, cycle
  // and text vary.
  void fault(FaultKind kind, std::uint16_t tile, std::uint32_t word, std::uint64_t cycle, std::string detail) {
    faults_.add(Fault{kind, phase_, launch_, tile, word, cycle, std::move(detail)});
  }

  void read_rows(std::span<const std::vector<std::uint32_t>* const> rows) {
    for (std::size_t t = 0; t < rows.size() && !faults_.stopped(); ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      // A null row means the tile has no step for this launch; like an idle row, it gives the tile
      // no role.
      if (rows[t] == nullptr || is_idle_row(*rows[t])) continue;
      // A row that fails to decode is reported and left out of active_, so none of the later steps
      // see it.
      auto runs = velk_exchange::read_exchange_runs(*rows[t], tiles_.physical[t]);
      if (!runs) {
        const velk_exchange::RowFault& error = runs.error();
        // Only the send-off kind keeps its own fault kind. Every other row fault becomes a
        // malformed row, carrying the data path's word and cycle.
        fault(error.kind == velk_exchange::RowFaultKind::SendOffWithoutSend ? FaultKind::SendOffWithoutSend
                                                                            : FaultKind::MalformedRow,
              tile, error.word, error.cycle, std::string(error.detail));
        continue;
      }
      active_.push_back(TileRuns{tile, tiles_.physical[t], rows[t]->size(), std::move(*runs)});
    }
  }

  // simulated_cycles becomes the latest end of any row. Every row that ends apart from the first
  // active tile's row is reported against that row. When rows end apart, the cost check is
  // skipped, since there is no single end to compare. For example, ends of 40, 40 and 41 give 41
  // and one RowsEndApart, on the tile ending at 41.
  void check_ends(std::uint64_t planned_cycles) {
    // A launch whose rows are all idle or absent has no runs; it passes only if its cost is zero.
    if (active_.empty()) {
      if (planned_cycles != 0) {
        fault(FaultKind::LaunchOffCost, 0, 0, 0,
              "no tile has a role, yet the launch's cost says " + std::to_string(planned_cycles) + " cycles");
      }
      return;
    }
    const TileRuns& first = active_.front();
    bool apart = false;
    for (const TileRuns& tile : active_) {
      outcome_.record.simulated_cycles = std::max(outcome_.record.simulated_cycles, tile.runs.cycles);
      if (tile.runs.cycles != first.runs.cycles) {
        apart = true;
        // The fault points at the row's last word.
        fault(FaultKind::RowsEndApart, tile.tile, static_cast<std::uint32_t>(tile.row_words - 1), tile.runs.cycles,
              "the row ends at cycle " + std::to_string(tile.runs.cycles) + ", tile " + std::to_string(first.tile) +
                  "'s at cycle " + std::to_string(first.runs.cycles));
        if (faults_.stopped()) return;
      }
    }
    if (!apart && first.runs.cycles != planned_cycles) {
      fault(FaultKind::LaunchOffCost, first.tile, static_cast<std::uint32_t>(first.row_words - 1), first.runs.cycles,
            "the launch ends at cycle " + std::to_string(first.runs.cycles) + ", its cost says " +
                std::to_string(planned_cycles));
    }
  }

  // Sends are kept in active_ order, which is ascending tile order because read_rows walks the
  // tiles upward; within a tile they follow run order. sends_of relies on this grouping. A send
  // whose bytes reach past TILE_MEMORY_LIMIT is reported and dropped, so any receive waiting on it
  // later finds no matching send.
  void collect_sends() {
    for (const TileRuns& tile : active_) {
      for (const velk_exchange::SendRun& run : tile.runs.sends) {
        // Computed in 64 bits, so an address near the top plus count × 4 cannot wrap around 2^32.
        const std::uint64_t end = std::uint64_t{run.address} + std::uint64_t{run.count} * 4;
        if (end > velk_exchange::TILE_MEMORY_LIMIT) {
          fault(FaultKind::SendOutsideMemory, tile.tile, run.word, run.cycle,
                "sends " + std::to_string(run.count) + " words from " + hex(run.address) +
                    ", past the end of memory at " + hex(velk_exchange::TILE_MEMORY_LIMIT));
          if (faults_.stopped()) return;
          continue;
        }
        outcome_.sends.push_back(SendRef{tile.tile, run.word, run.cycle, run.count, run.address});
      }
    }
    outcome_.record.sends = outcome_.sends.size();
  }

  // The sends of `tile`, in time order (the tiles are taken in order, each program's sends in
  // program order).
  std::span<const SendRef> sends_of(std::uint16_t tile) const {
    // A binary search by tile, which holds only because outcome_.sends is grouped by ascending
    // tile.
    const auto found = std::ranges::equal_range(outcome_.sends, tile, {}, &SendRef::tile);
    return {found.begin(), found.end()};
  }

  // record.receives counts only the receives that met a send; a receive that faulted adds no
  // Delivery.
  void meet_receives() {
    for (const TileRuns& tile : active_) {
      for (const velk_exchange::ReceiveRun& run : tile.runs.receives) {
        meet(tile, run);
        if (faults_.stopped()) return;
      }
    }
    outcome_.record.receives = outcome_.deliveries.size();
  }

  // The checks run in order. The receive must lie within the window, and its sender must name a
  // tile of the program. That tile must have a send starting exactly at the cycle
  // matching_send_cycle derives from the receive and the receiver's physical tile. Finally, the
  // word counts must agree. Only then is a Delivery recorded, holding the send's index in
  // outcome_.sends.
  void meet(const TileRuns& tile, const velk_exchange::ReceiveRun& run) {
    const std::uint64_t end = std::uint64_t{run.address} + std::uint64_t{run.count} * 4;
    // The byte range [address, address + 4 × count) must start at or after the base; its end may
    // equal the limit but not pass it.
    if (run.address < velk_exchange::RECEIVE_WINDOW_BASE || end > velk_exchange::RECEIVE_WINDOW_LIMIT) {
      fault(FaultKind::ReceiveOutsideWindow, tile.tile, run.word, run.arrival,
            "receives " + std::to_string(run.count) + " words at " + hex(run.address) + ", outside the window " +
                hex(velk_exchange::RECEIVE_WINDOW_BASE) + ":" + hex(velk_exchange::RECEIVE_WINDOW_LIMIT));
      return;
    }
    // The sender is named by physical tile. -1 means no logical tile sits there, which includes
    // numbers beyond the logical table.
    const std::int32_t sender = tiles_.logical_of(run.sender_physical);
    if (sender < 0) {
      fault(FaultKind::NoMatchingSend, tile.tile, run.word, run.arrival,
            "the receive names physical tile " + std::to_string(run.sender_physical) +
                ", which no tile of the program has");
      return;
    }
    const auto sender_tile = static_cast<std::uint16_t>(sender);
    const std::int64_t expected = velk_exchange::matching_send_cycle(run, tile.physical);
    const std::span<const SendRef> candidates = sends_of(sender_tile);
    const std::string from =
        "tile " + std::to_string(sender_tile) + " (physical " + std::to_string(run.sender_physical) + ")";
    if (candidates.empty()) {
      fault(FaultKind::NoMatchingSend, tile.tile, run.word, run.arrival,
            "the receive waits for " + from + ", which sends nothing in this launch");
      return;
    }
    // The sender's sends are in time order, so the lower bound is the first send starting at or
    // after the expected cycle.
    const auto at =
        std::lower_bound(candidates.begin(), candidates.end(), expected,
                         [](const SendRef& s, std::int64_t c) { return static_cast<std::int64_t>(s.cycle) < c; });
    if (at == candidates.end() || static_cast<std::int64_t>(at->cycle) != expected) {
      // The nearest send tells how far off the receive is.
      const SendRef* nearest = at == candidates.end() ? &*(at - 1) : &*at;
      if (at != candidates.begin() && at != candidates.end() &&
          expected - static_cast<std::int64_t>((at - 1)->cycle) < static_cast<std::int64_t>(at->cycle) - expected) {
        nearest = &*(at - 1);
      }
      const std::int64_t off = static_cast<std::int64_t>(nearest->cycle) - expected;
      fault(FaultKind::NoMatchingSend, tile.tile, run.word, run.arrival,
            "the receive meets a send of " + from + " starting at cycle " + std::to_string(expected) +
                ", and there is none; its nearest send starts at cycle " + std::to_string(nearest->cycle) +
                ", so the receive is " + std::to_string(off > 0 ? off : -off) +
                (off == 1 || off == -1 ? " cycle " : " cycles ") + (off > 0 ? "early" : "late"));
      return;
    }
    if (at->count != run.count) {
      fault(FaultKind::CountMismatch, tile.tile, run.word, run.arrival,
            "receives " + std::to_string(run.count) + " words; the send of " + from + " at cycle " +
                std::to_string(at->cycle) + " moves " + std::to_string(at->count));
      return;
    }
    // candidates is a view into outcome_.sends, so the send's index is its distance from the
    // vector's start.
    const auto send = static_cast<std::size_t>(&*at - outcome_.sends.data());
    outcome_.deliveries.push_back(Delivery{send, tile.tile, run.word, run.arrival, run.count, run.address});
  }

  // Deliveries by tile, and within a tile by address.
  void check_receive_overlaps() {
    // by_address_ holds indices, not copies, so deliveries keep their order and the Delivery::send
    // indices stay valid. order_and_copy reuses this ordering. Arrival as the last key orders
    // receives at equal addresses, so the earlier arrival is the one named as already filling the
    // bytes.
    by_address_.resize(outcome_.deliveries.size());
    for (std::size_t i = 0; i < by_address_.size(); ++i) by_address_[i] = i;
    std::ranges::sort(by_address_, [this](std::size_t a, std::size_t b) {
      const Delivery& x = outcome_.deliveries[a];
      const Delivery& y = outcome_.deliveries[b];
      return std::tie(x.tile, x.address, x.arrival) < std::tie(y.tile, y.address, y.arrival);
    });
    for (std::size_t k = 1; k < by_address_.size(); ++k) {
      const Delivery& before = outcome_.deliveries[by_address_[k - 1]];
      const Delivery& next = outcome_.deliveries[by_address_[k]];
      // Neighbours on one tile overlap when the lower one ends past the next one's start. For
      // example, 8 words at 0x100 end at 0x120, so a receive at 0x11c overlaps them.
      if (before.tile == next.tile && std::uint64_t{before.address} + std::uint64_t{before.count} * 4 > next.address) {
        fault(FaultKind::OverlappingReceives, next.tile, next.word, next.arrival,
              "receives at " + hex(next.address) + " into bytes the receive at word " + std::to_string(before.word) +
                  " fills (" + hex(before.address) + ", " + std::to_string(before.count) + " words)");
        if (faults_.stopped()) return;
      }
    }
  }

  // Every send copies after the sends whose receives fill the bytes it reads (a relay), and a
  // relayed word must have arrived before the cycle it is sent on.
  void order_and_copy() {
    const std::size_t n = outcome_.sends.size();
    // feeds[s] lists the sends whose deliveries land in bytes that send s reads on its own tile;
    // those sends must be copied first.
    std::vector<std::vector<std::size_t>> feeds(n);  // sends whose receives a send reads
    receivers_.assign(n, {});
    // receivers_[s] lists the deliveries of send s, in delivery order.
    for (std::size_t d = 0; d < outcome_.deliveries.size(); ++d) receivers_[outcome_.deliveries[d].send].push_back(d);
    for (std::size_t s = 0; s < n; ++s) {
      const SendRef& send = outcome_.sends[s];
      const std::uint64_t send_end = std::uint64_t{send.address} + std::uint64_t{send.count} * 4;
      // The deliveries on the send's tile are found by a binary search over by_address_, which is
      // sorted by tile first.
      const auto first = std::ranges::lower_bound(by_address_, send.tile, {},
                                                  [this](std::size_t d) { return outcome_.deliveries[d].tile; });
      for (auto it = first; it != by_address_.end() && outcome_.deliveries[*it].tile == send.tile; ++it) {
        const Delivery& in = outcome_.deliveries[*it];
        const std::uint64_t in_end = std::uint64_t{in.address} + std::uint64_t{in.count} * 4;
        // Skips deliveries whose bytes do not intersect the send's range.
        if (in.address >= send_end || in_end <= send.address) continue;
        feeds[s].push_back(in.send);
        // Timing is checked at the first shared word, counting one word per cycle from each run's
        // start. For example, take a receive at 0x100 arriving at cycle 10 and a send from 0x108
        // at cycle 11. They share 0x108, which arrives at cycle 12 and is sent at cycle 11, so the
        // fault is raised.
        const std::uint64_t shared = std::max<std::uint64_t>(in.address, send.address);
        const std::uint64_t arrives = in.arrival + (shared - in.address) / 4;
        const std::uint64_t sent = send.cycle + (shared - send.address) / 4;
        // A word that arrives on the very cycle it is sent also faults; it must arrive strictly
        // earlier.
        if (arrives >= sent) {
          fault(FaultKind::RelayBeforeArrival, send.tile, send.word, sent,
                "sends the word at " + hex(shared) + " at cycle " + std::to_string(sent) + ", which arrives at cycle " +
                    std::to_string(arrives));
          if (faults_.stopped()) return;
        }
      }
    }
    // A depth-first walk over feeds, with an explicit stack instead of recursion, copies each send
    // only after all the sends that feed it. A relay therefore forwards the bytes that arrived in
    // this launch. A feed already in progress, as in a cycle of relays, is not entered again, so
    // the walk ends and each send is copied exactly once.
    std::vector<std::uint8_t> state(n, 0);                   // 0 waiting, 1 in progress, 2 copied
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // (send, next feed to look at)
    for (std::size_t root = 0; root < n; ++root) {
      if (state[root] != 0) continue;
      stack.emplace_back(root, 0);
      state[root] = 1;
      while (!stack.empty()) {
        // The structured binding refers into stack, so it is read and next is bumped before
        // emplace_back can reallocate; the loop then continues and binds again.
        auto& [s, next] = stack.back();
        if (next < feeds[s].size()) {
          const std::size_t feed = feeds[s][next++];
          if (state[feed] == 0) {
            state[feed] = 1;
            stack.emplace_back(feed, 0);
          }
          continue;
        }
        copy(s);
        state[s] = 2;
        stack.pop_back();
      }
    }
  }

  // Reads the send's bytes once into buffer_, then writes them to each receiver; a send that no
  // receive met moves nothing. record.words adds each receiver's count, so a send landing on two
  // tiles counts its words twice.
  void copy(std::size_t s) {
    const SendRef& send = outcome_.sends[s];
    if (receivers_[s].empty()) return;
    // The receivers' counts equal the send's, since meet refused any mismatch, so one buffer fits
    // every write.
    buffer_.resize(std::size_t{send.count} * 4);
    memory_[send.tile].read(send.address, buffer_);
    for (const std::size_t d : receivers_[s]) {
      const Delivery& delivery = outcome_.deliveries[d];
      memory_[delivery.tile].write(delivery.address, buffer_);
      outcome_.record.words += delivery.count;
    }
  }

  std::size_t phase_;
  std::size_t launch_;
  const TileMap& tiles_;
  std::vector<TileMemory>& memory_;
  FaultSink& faults_;
  // The tiles whose rows decoded, in ascending tile order.
  std::vector<TileRuns> active_;
  // Indices into outcome_.deliveries, sorted by tile, then address, then arrival.
  std::vector<std::size_t> by_address_;
  std::vector<std::vector<std::size_t>> receivers_;
  // Scratch space reused across copies, resized to each send.
  std::vector<std::byte> buffer_;
  LaunchOutcome outcome_;
};

}  // namespace

// A fresh Launch serves each call, so nothing but the tile memories and the fault sink carries
// from one launch to the next.
LaunchOutcome run_launch(std::size_t phase, std::size_t launch, std::uint64_t planned_cycles,
                         std::span<const std::vector<std::uint32_t>* const> rows, const TileMap& tiles,
                         std::vector<TileMemory>& memory, FaultSink& faults) {
  return Launch(phase, launch, tiles, memory, faults).run(planned_cycles, rows);
}

}  // namespace velk_sim
