// The "ql-state" events, the remembered outcome, the delayed return to idle and the busy time.

#include "core/state_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core_rig.h"

namespace quillet::coretest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A number is used up even by an emission that the bridge refuses. A pending idle compares against
// this number, so a failed send must still count as something newer.
TEST(StateEvents, TheSequenceAdvancesWithEveryEmissionEvenWhenItFails) {
  CoreRig rig;
  EXPECT_EQ(emit_state(*rig.core, state("busy")), 1u);
  rig.bridge->fail_emits = true;
  EXPECT_EQ(emit_state(*rig.core, state("idle")), 2u);
  rig.bridge->fail_emits = false;
  EXPECT_EQ(emit_state(*rig.core, state("idle")), 3u);
  EXPECT_EQ(rig.core->state_seq.load(), 3u);
  // Two events arrived while the counter stands at 3: the refused "idle" took number 2 and left no
  // event behind.
  EXPECT_THAT(rig.states(), ElementsAre(state("busy"), state("idle")));
  for (const auto& e : rig.bridge->emitted()) {
    EXPECT_EQ(e.target, "widget");
    EXPECT_EQ(e.event, "ql-state");
  }
}

TEST(StateEvents, TheRememberedOutcomeIsTheLastOneWithItsOwnTime) {
  // Shared between the test and the clock lambda, which keeps its own copy of the pointer, so
  // moving the value here moves the core's wall clock too.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  CoreRig rig(Settings{}, [&](CoreOptions& o) {
    o.clocks.wall = [now] { return platform::WallTime(std::chrono::milliseconds(now->load())); };
  });
  EXPECT_EQ(rig.core->last_outcome(), json(nullptr));
  remember_state(*rig.core, error_state("first"));
  *now += 1234;
  // The atMs of 1 is there to be overwritten: the remembered copy must carry the wall clock's
  // 1'700'000'000'000 + 1234 instead.
  const json done = {{"phase", "done"}, {"atMs", 1}, {"text", "x"}};
  remember_state(*rig.core, done);
  EXPECT_EQ(rig.core->last_outcome(),
            json({{"phase", "done"}, {"atMs", 1'700'000'001'234}, {"text", "x"}}));
  // A value that is no object has no place for atMs and is stored as it is.
  remember_state(*rig.core, json("not an object"));
  EXPECT_EQ(rig.core->last_outcome(), json("not an object"));
}

// Only an idle scheduled after the latest event can fire, and only when nothing was sent since.
TEST(StateEvents, ADelayedIdleFiresOnlyIfNothingWasShownInBetween) {
  struct Case {
    std::string name;
    std::function<void(CoreRig&)> run;
    std::vector<json> states;
  };
  const std::vector<Case> cases{
      {"nothing in between",
       [](CoreRig& rig) {
         // The number returned by the emission is what ties the idle to it: the idle is sent if
         // that number is still the latest when the delay ends.
         const auto seq = emit_state(*rig.core, state("done"));
         schedule_idle(rig.core, seq, 60ms);
       },
       {state("done"), state("idle")}},
      {"a new recording in between",
       [](CoreRig& rig) {
         const auto seq = emit_state(*rig.core, state("done"));
         schedule_idle(rig.core, seq, 60ms);
         emit_state(*rig.core, state("recording"));
       },
       {state("done"), state("recording")}},
      {"two outcomes: the later one's idle only",
       [](CoreRig& rig) {
         // The first idle comes due at 40 ms, finds the error already emitted and stays silent.
         // The second, due at 80 ms, still matches the latest number and fires.
         schedule_idle(rig.core, emit_state(*rig.core, state("done")), 40ms);
         schedule_idle(rig.core, emit_state(*rig.core, error_state("x")), 80ms);
       },
       {state("done"), error_state("x"), state("idle")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    // Read before the case runs, so the time measured up to the idle includes the whole delay and
    // cannot come out too short.
    const auto before = Clock::now();
    c.run(rig);
    ASSERT_TRUE(rig.bridge->wait_for_states(c.states.size()));
    // A marker due on the same timers well after every delay of the case: an idle that should
    // not have fired would come before it.
    runtime::spawn([](CoreHandle core) -> asio::awaitable<void> {
      co_await runtime::sleep(200ms);
      emit_state(*core, state("marker"));
    }(rig.core));
    ASSERT_TRUE(rig.bridge->wait_for_states(c.states.size() + 1));
    auto expected = c.states;
    expected.push_back(state("marker"));
    EXPECT_EQ(rig.states(), expected);
    if (c.states.back() == state("idle")) {
      // The idle is the last expected state, hence the index. 60 ms is the shorter of the two
      // delays that end in an idle (60 and 80), so one bound serves both cases.
      EXPECT_GE(rig.bridge->stamped().at(c.states.size() - 1).at - before, 60ms);
    }
  }
}

// Seconds are cut, not rounded: 2'999 ms reads as 2 and one millisecond more as 3. Without a start
// time there is no value, which differs from 0.
TEST(StateEvents, BusyTimeIsWholeSecondsSinceTheTranscriptionBegan) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  CoreRig rig(Settings{}, [&](CoreOptions& o) {
    o.clocks.monotonic = [now] {
      return platform::Instant(std::chrono::milliseconds(now->load()));
    };
  });
  EXPECT_EQ(busy_elapsed(*rig.core), std::nullopt);
  rig.core->set_busy_since(platform::Instant(std::chrono::milliseconds(1'000'000)));
  *now += 2'999;
  EXPECT_EQ(busy_elapsed(*rig.core), 2u);
  *now += 1;
  EXPECT_EQ(busy_elapsed(*rig.core), 3u);
  *now = 10;  // the clock went backwards
  // 10 ms lies before the start at 1'000'000 ms. The result is held at 0, since a negative
  // difference turned unsigned would be a huge number.
  EXPECT_EQ(busy_elapsed(*rig.core), 0u);
}

// With the preview on, its seconds are held between 2 and 10, so 1 gives 2000 ms and 60 gives
// 10000 ms. With it off the setting does not count: 4 gives 6000 ms.
TEST(StateEvents, TheIdleDelayAfterADoneDictationFollowsThePreviewSettings) {
  struct Case {
    bool enabled;
    std::uint32_t seconds;
    std::chrono::milliseconds delay;
  };
  const std::vector<Case> cases{
      {true, 1, 2000ms},   {true, 2, 2000ms},   {true, 4, 4000ms},
      {true, 10, 10000ms}, {true, 60, 10000ms}, {false, 4, 6000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + (c.enabled ? " on" : " off"));
    Settings s;
    s.previewEnabled = c.enabled;
    s.previewSeconds = c.seconds;
    EXPECT_EQ(idle_delay_after_done(s, CoreTimings{}), c.delay);
  }
}

}  // namespace
}  // namespace quillet::coretest
