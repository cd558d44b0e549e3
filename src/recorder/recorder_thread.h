#pragma once
// Start-up's share of the recorder: the command channel and the "ql-recorder" thread on it.

#include "platform/result.h"
#include "recorder/recorder.h"

namespace quillet {

// Makes the command channel, starts "ql-recorder" on its receiving end, detached, and answers
// the sending end. Fails with "spawn recorder thread" when the thread cannot be created, which
// start-up treats as fatal.
Result<RecorderSender> start_recorder_thread(RecorderOptions options = {});

}  // namespace quillet
