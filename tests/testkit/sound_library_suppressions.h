#pragma once
// What the sanitizers are to overlook in the sound libraries, which are not built for them:
// RtAudio's PulseAudio backend leaks the libpulse operations of every device enumeration (a few
// hundred bytes each), and libpulse hands its objects between its own threads in ways the race
// detector cannot follow. Nothing of ours allocates or locks through libpulse.
//
// These are definitions: include this in exactly one source file of each program that talks to
// the sound server (the rig does it for every test that uses it).

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpulse.so\n";
}
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\nrace:libpulse.so\n";
}
