// What capturing costs: our recorder against parecord (PulseAudio's own recorder, the peer) on
// the same virtual microphone of the tests' PulseAudio rig (48 kHz stereo; a 48 kHz mono 16-bit WAV
// on both sides), each recording about 10 s while speech plays into it. The figure is processor
// time per second of audio, the audio seconds counted from the frames each one wrote to its file
// (read back with our WAV reader), not from the wall clock. Rounds alternate which side goes first.
//
//   recorder_cpu_bench [rounds] [seconds]      (default 5 rounds of 10 s)
//
// Our side is this process's utime + stime (getrusage) from the start request to the stop's
// answer: the recorder thread and the audio library's stream thread, nothing else runs. The
// peer's is its whole life as a child (getrusage of the reaped child), so it also carries its
// exec and connection, a few milliseconds; the ratio is ours over the peer's.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "engine/wav_reader.h"
#include "pulse_rig.h"
#include "recorder/recorder.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned RATE = 48000;
constexpr unsigned CHANNELS = 2;
// What our recorder writes from it, and so what the peer is asked to write: mono.
constexpr unsigned FILE_CHANNELS = 1;

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

struct Take {
  double cpu_s = 0;
  double audio_s = 0;  // frames in the file over its rate
  double per_audio_second() const { return audio_s > 0 ? cpu_s / audio_s : 0; }
};

// The frames actually present in the file, over the rate its header declares.
double audio_seconds(const fs::path& wav) {
  auto reader = WavReader::open(wav);
  if (!reader) {
    throw std::runtime_error(wav.string() + ": " + reader.error());
  }
  const WavSpec spec = reader->layout();
  if (spec.sample_rate != RATE || spec.channels != FILE_CHANNELS || spec.bits_per_sample != 16) {
    throw std::runtime_error(wav.string() +
                             " is not 48 kHz mono 16-bit: " + std::to_string(spec.sample_rate) +
                             " Hz, " + std::to_string(spec.channels) + " channels, " +
                             std::to_string(spec.bits_per_sample) + " bits");
  }
  auto samples = reader->read_samples();
  if (!samples) {
    throw std::runtime_error(wav.string() + ": " + samples.error());
  }
  return static_cast<double>(samples->size() / spec.channels) / spec.sample_rate;
}

Take ours(const RecorderSender& recorder, testkit::PulseRig& rig, const fs::path& wav,
          std::chrono::seconds length) {
  auto player = rig.start_playing(testkit::jfk_wav());
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  if (auto started = request_recorder_start(recorder, wav, std::nullopt); !started) {
    throw std::runtime_error("our recorder did not start: " + started.error());
  }
  std::this_thread::sleep_for(length);
  auto recording = request_recorder_stop(recorder);
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  if (!recording) {
    throw std::runtime_error("our recorder did not stop: " + recording.error());
  }
  if (recording->error) {
    throw std::runtime_error("our recorder failed mid-recording: " + *recording->error);
  }
  return {cpu, audio_seconds(wav)};
}

Take peer(testkit::PulseRig& rig, const fs::path& wav, std::chrono::seconds length) {
  auto player = rig.start_playing(testkit::jfk_wav());
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  testkit::BackgroundProgram recorder(
      "parecord",
      {"--server=" + rig.server(), "--device=vmic", "--file-format=wav", "--format=s16le",
       "--rate=" + std::to_string(RATE), "--channels=" + std::to_string(FILE_CHANNELS),
       wav.string()},
      {}, "/dev/null", rig.dir() / "parecord.log");
  std::this_thread::sleep_for(length);
  // SIGTERM is one of parecord's orderly ends: it drains the stream and finishes the header.
  const int code = recorder.stop();
  // Only the recorder has been reaped since cpu0: the player is still running.
  const double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  if (code != 0) {
    throw std::runtime_error("parecord ended with " + std::to_string(code) + ":\n" +
                             testkit::read_file(rig.dir() / "parecord.log"));
  }
  return {cpu, audio_seconds(wav)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int rounds_against_peer(const RecorderSender& sender, testkit::PulseRig& rig,
                        const testkit::TempDir& dir, int rounds, int seconds);

int run(int rounds, int seconds) {
  testkit::IsolatedUserDirs user_dirs;
  testkit::TempDir dir;
  testkit::PulseRig rig({.mic_rate = RATE, .mic_channels = CHANNELS});
  auto [sender, receiver] = runtime::channel<RecorderCommand>();
  std::thread thread(
      [receiver = std::move(receiver)]() mutable { recorder_thread_main(std::move(receiver)); });
  // The recorder thread ends once its last sender is gone, also when a round fails.
  std::exception_ptr failed;
  int code = 1;
  try {
    code = rounds_against_peer(sender, rig, dir, rounds, seconds);
  } catch (...) {
    failed = std::current_exception();
  }
  { auto last = std::move(sender); }
  thread.join();
  if (failed) {
    std::rethrow_exception(failed);
  }
  return code;
}

int rounds_against_peer(const RecorderSender& sender, testkit::PulseRig& rig,
                        const testkit::TempDir& dir, int rounds, int seconds) {
  const auto length = std::chrono::seconds(seconds);
  std::vector<double> ratios;
  std::vector<double> our_costs;
  std::vector<double> peer_costs;
  for (int i = 0; i < rounds; ++i) {
    const fs::path our_wav = dir / ("ours-" + std::to_string(i) + ".wav");
    const fs::path peer_wav = dir / ("parecord-" + std::to_string(i) + ".wav");
    Take a;
    Take b;
    if (i % 2 == 0) {
      a = ours(sender, rig, our_wav, length);
      b = peer(rig, peer_wav, length);
    } else {
      b = peer(rig, peer_wav, length);
      a = ours(sender, rig, our_wav, length);
    }
    our_costs.push_back(1000 * a.per_audio_second());
    peer_costs.push_back(1000 * b.per_audio_second());
    ratios.push_back(b.per_audio_second() > 0 ? a.per_audio_second() / b.per_audio_second() : 0);
    std::printf(
        "round %d: ours %.3f s processor for %.3f s of audio (%.2f ms/s); parecord %.3f s for "
        "%.3f s (%.2f ms/s); ratio %.2f\n",
        i + 1, a.cpu_s, a.audio_s, our_costs.back(), b.cpu_s, b.audio_s, peer_costs.back(),
        ratios.back());
    std::fflush(stdout);
  }
  std::printf(
      "processor time per audio second, 48 kHz stereo microphone, %d rounds: ours median %.2f "
      "ms/s, "
      "parecord (the peer, same rig and format) median %.2f ms/s; ratio ours/parecord min %.2f, "
      "median %.2f\n",
      rounds, median(our_costs), median(peer_costs),
      *std::min_element(ratios.begin(), ratios.end()), median(ratios));
  return 0;
}

}  // namespace
}  // namespace quillet

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  try {
    return quillet::run(rounds, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recorder_cpu_bench: %s\n", e.what());
    return 1;
  }
}
