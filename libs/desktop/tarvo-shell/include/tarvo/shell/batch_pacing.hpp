#pragma once
// When the pages get their next batch of events, and how many events it
// takes. Pure: the shell tells it when a batch went, how long each page
// spent on it by its own clock, and when the pages had run it, on one
// monotonic clock, and asks it how long to wait.
//
// The pages rest as long as they took to run the last batch before they get
// the next: under a flood of events a page spends at most half its time on
// them and keeps the other half for drawing and its user, and the CPU it
// leaves goes to the devices. What a page took is what the page itself
// spent on the batch: its deliver, the listeners and the promise reactions
// they queued before it handed back, timed by the page. The time from sending the batch
// to its end counts as well everything the page did before it got to the
// batch (a long layout, a large project text, a script of its own busy for
// seconds), and a page busy with its own work would be taken for a flooded
// one and kept waiting as long again: that time only bounds what the page
// says, and stands for it when no page said. What the page draws afterwards
// (in an animation frame) is not counted either: it comes at most once a
// frame however many batches came, and timing it would take in the page's
// own tasks that run before it. While fewer than kFloodBatch wait (a
// trickle: a record per device and tick) the rest is at least kLeastRest.
// Otherwise a trickle would go as batches of a few events each, and the
// batch, not the event, is what costs: a call into the page, a message to
// its process and back (through shared memory once it is a few kilobytes),
// and wake-ups of the main thread, of the messaging thread and of WebKit's
// memory scavenger, about 1.5 ms of CPU a batch on a virtual machine
// whatever its size. A trickle then reaches the page at most 5 times a
// second, each time with everything that came meanwhile (the devices'
// ticks of 100 ms come together, so two ticks of all of them a batch, which
// is why the batch after a trickle's rest takes as many events as the queue
// holds); a flood goes at the page's own pace, in batches of kFloodBatch,
// since a page runs a large batch more slowly for each event than several
// smaller ones.

#include <chrono>
#include <cstddef>
#include <optional>

namespace tarvo::shell {

class BatchPacing {
 public:
  // A point on the caller's monotonic clock (its epoch is the caller's).
  using Time = std::chrono::microseconds;

  // The most events a batch carries in a flood. Fewer than this waiting
  // when the pages have run a batch are a trickle.
  static constexpr std::size_t kFloodBatch = 1024;
  // The most events the batch after a trickle's rest carries: as many as
  // the queue towards the page holds (EventQueue::kDefaultCapacity), so
  // that what a trickle brings during one rest goes as one batch.
  static constexpr std::size_t kTrickleBatch = 4096;
  // The shortest rest between two batches of a trickle.
  static constexpr std::chrono::microseconds kLeastRest{200'000};
  // The step of a page's clock at its coarsest (WebKit's performance.now()
  // without cross-origin isolation): what a page says it took is counted a
  // step longer, so that a batch it ran in less than a step still rests.
  static constexpr std::chrono::microseconds kPageClockStep{1'000};

  // How long the next batch must still wait at `now`, rounded up to whole
  // milliseconds as timers count; zero when it may go. Before any batch
  // there is no rest. A full queue (`queue_full`) cuts a trickle's rest
  // short to as long as the page took: its emitters wait, and the channels
  // behind them fill. So do records about to be lost behind the queue
  // (`behind`: a channel the page listens to is half full), which at 20,000
  // records a second a trickle's least rest would let a channel overflow.
  // Neither cuts the rest of as long as the page took, a flood's: the page
  // keeps half its time for drawing and its user.
  std::chrono::milliseconds rest_left(Time now, bool queue_full = false, bool behind = false) const;
  // A batch went to the pages at `now`.
  void sent(Time now);
  // A page says it spent `ms` milliseconds of its own time on the batch
  // sent last (of several pages, the longest counts). What is not a time
  // (not finite, below zero) says nothing.
  void page_took(double ms);
  // The pages have all run the batch sent last, at `now`, and `waiting`
  // events are queued: the rest begins, as long as the pages said they took
  // (a clock step more), at most as long as from sent to now, and that long
  // when no page said.
  void ran(Time now, std::size_t waiting);
  // The most events the next batch takes: kTrickleBatch after a trickle's
  // rest (and before the first batch), kFloodBatch in a flood.
  std::size_t batch_limit() const noexcept { return trickle_ ? kTrickleBatch : kFloodBatch; }

 private:
  Time sent_{0};
  std::optional<Time> page_took_;  // the longest a page said, for the batch sent last
  Time next_{0};                   // no batch before this
  Time due_{0};                    // nor before this, even with a full queue
  bool trickle_ = true;
};

}  // namespace tarvo::shell
