#pragma once
// The desktop app's start: the processor gate, the thread-count defaults, the application context
// built on a thread with a large stack, the framework's app with its plugins, the setup step, and
// the window event loop, whose exit code becomes the process's.

namespace quillet {

// Runs the desktop app to its end and answers the process's exit code: 0 after the processor
// refusal, 101 when start-up failed fatally, else the event loop's code.
int run_desktop_app(int argc, char** argv);

}  // namespace quillet
