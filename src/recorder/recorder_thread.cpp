/*
 * Moves the receiving end of a new command channel into a detached thread running
 * recorder_thread_main, and returns the sending end, through which the caller then reaches that
 * thread.
 */
#include "recorder/recorder_thread.h"

#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace quillet {

Result<RecorderSender> start_recorder_thread(RecorderOptions options) {
  auto [sender, receiver] = runtime::channel<RecorderCommand>();
  try {
    std::thread thread([receiver = std::move(receiver), options]() mutable {
      platform::set_current_thread_name("ql-recorder");
      recorder_thread_main(std::move(receiver), options);
    });
    thread.detach();
  } catch (const std::system_error&) {
    return make_error("spawn recorder thread");
  }
  return std::move(sender);
}

}  // namespace quillet
