#pragma once

namespace quillet {

// Registers the native services, opens the main window and runs until it is closed; returns the exit
// status. A start failure is reported on standard error, never in a dialog.
int run();

}  // namespace quillet
