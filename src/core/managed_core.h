#pragma once
// The app's managed state: the one Core, registered by the setup step, for the code that is
// handed only the application (a rebuilt widget laid out from the live settings). Before
// registration there is none; the first registration is kept for the life of the process.

#include "core/core.h"

namespace quillet {

// Later calls change nothing.
void register_managed_core(CoreHandle core);
// Null before registration.
CoreHandle managed_core();

}  // namespace quillet
