#pragma once

namespace quillet {

// Registers the native services, opens the main window and runs until it is closed; returns the exit
// status. A start failure is reported on standard error (and, on Windows, in a message box) with status 1.
int run();

}  // namespace quillet
