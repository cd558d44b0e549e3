// Starts a recording through the program's own start-up path and then waits to be killed, so
// the test can see what a crash mid-recording leaves on disk.

#include <unistd.h>

#include <cstdio>

#include "recorder/recorder_thread.h"
#include "sound_library_suppressions.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: record_until_killed FILE.wav\n", stderr);
    return 2;
  }
  auto recorder = quillet::start_recorder_thread();
  if (!recorder) {
    std::fprintf(stderr, "%s\n", recorder.error().c_str());
    return 1;
  }
  auto started = quillet::request_recorder_start(*recorder, argv[1], std::nullopt);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::puts("recording");
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
