// What capturing costs the process: the recorder records a 48 kHz stereo virtual microphone for
// 10 s while speech plays into it, and the process's processor time over that stretch is taken
// from getrusage. The aim is under 1% of one core.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "pulse_rig.h"
#include "recorder/recorder.h"
#include "testkit.h"

namespace quillet {
namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void BM_Capture48kHzStereo(benchmark::State& state) {
  testkit::IsolatedUserDirs user_dirs;
  testkit::TempDir dir;
  testkit::PulseRig rig({.mic_rate = 48000, .mic_channels = 2});
  auto [sender, receiver] = runtime::channel<RecorderCommand>();
  std::thread thread(
      [receiver = std::move(receiver)]() mutable { recorder_thread_main(std::move(receiver)); });

  double cpu = 0, wall = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    if (auto started = request_recorder_start(sender, dir / "bench.wav", std::nullopt); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    auto player = rig.start_playing(testkit::jfk_wav());
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    cpu += cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto recording = request_recorder_stop(sender);
    if (!recording) {
      state.SkipWithError(recording.error().c_str());
      break;
    }
    frames += recording->duration_ms * 48;
  }
  state.counters["cpu_percent_of_one_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["frames_per_second"] = wall > 0 ? static_cast<double>(frames) / wall : 0;

  { auto last = std::move(sender); }
  thread.join();
}
BENCHMARK(BM_Capture48kHzStereo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillet
