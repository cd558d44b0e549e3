// The decoding state made while the user speaks, as the dictation asks for it: once the recorder
// runs, for the model of the settings; taken by the dictation's own transcription; and dropped
// once the road has ended, whichever way, so that no state outlives its recording.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dictation.h"
#include "core/recovery.h"
#include "core_rig.h"

namespace quillet::coretest {
namespace {

using ::testing::ElementsAreArray;

TEST(DictationEngineState, IsAskedForOnceTheRecorderRunsAndNeverOutlivesTheRoad) {
  struct Case {
    std::string name;
    std::function<void(CoreRig&)> arrange;
    std::function<void(CoreRig&)> act;  // from idle
    std::vector<std::string> seams;
  };
  const auto dictate = [](CoreRig& rig) {
    ASSERT_EQ(rig.toggle().at("ok"), true);
    rig.toggle();
  };
  const std::vector<Case> cases{
      {"a dictation runs on the state made while it recorded",
       {},
       dictate,
       {"prepare small.en", "transcribe on the prepared state", "drop"}},
      {"the recorder refuses the start: nothing is made",
       [](CoreRig& rig) {
         rig.recorder.script([](auto& s) { s.starts.push_back(make_error("no microphone")); });
       },
       [](CoreRig& rig) { EXPECT_EQ(rig.toggle().at("ok"), false); },
       {}},
      {"the stream failed: no transcription, the state is dropped",
       [](CoreRig& rig) {
         rig.recorder.script([](auto& s) {
           Recording r;
           r.duration_ms = 2500;
           r.error = "the microphone stream failed mid-recording: server died";
           s.stops.push_back(r);
         });
       },
       dictate,
       {"prepare small.en", "drop"}},
      {"the engine fails: the state is dropped",
       [](CoreRig& rig) { rig.fakes->transcripts.push_back(make_error("loading failed")); },
       dictate,
       {"prepare small.en", "transcribe on the prepared state", "drop"}},
      {"a recovery during the recording drops it",
       {},
       [](CoreRig& rig) {
         ASSERT_EQ(rig.toggle().at("ok"), true);
         EXPECT_EQ(rig.run(recover_now(rig.core)).at("ok"), true);
       },
       {"prepare small.en", "drop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.model = "small.en";
    CoreRig rig(settings);
    if (c.arrange) {
      c.arrange(rig);
    }
    c.act(rig);
    std::lock_guard lock(rig.fakes->mutex);
    EXPECT_THAT(rig.fakes->engine_states, ElementsAreArray(c.seams));
  }
}

}  // namespace
}  // namespace quillet::coretest
