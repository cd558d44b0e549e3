#pragma once
// What a relaunched copy of this program needs free the moment it starts, held by parts the app
// framework does not know of (the control endpoint's listening port). A holder keeps a
// BeforeRelaunch while it holds the thing; a restart runs every release before it starts the new
// process, so that the new copy never waits for the old one to finish ending.

#include <functional>

namespace quillet::platform {

class BeforeRelaunch {
 public:
  // `release` lets go of the thing and returns once it is free; it runs on the restarting thread.
  explicit BeforeRelaunch(std::function<void()> release);
  // Waits for a release of its own that is running meanwhile.
  ~BeforeRelaunch();
  BeforeRelaunch(const BeforeRelaunch&) = delete;
  BeforeRelaunch& operator=(const BeforeRelaunch&) = delete;

 private:
  unsigned long id_;
};

// Runs every release registered now, newest first, each once; returns when all are done.
void release_before_relaunch();

}  // namespace quillet::platform
