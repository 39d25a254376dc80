#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/bridge.hpp"

namespace quillet {

// What each back end does natively for the services; results are checked by the caller.
class NativeCapabilities {
 public:
  virtual ~NativeCapabilities() = default;
  // Answers with the clipboard's plain text, or fails when it holds no text at all.
  virtual void readClipboardText(Reply reply) = 0;
  // Afterwards the clipboard holds exactly this text as plain text.
  virtual Outcome writeClipboardText(const std::string& text) = 0;
  // Hands an already checked address to the system's handler, without waiting for what it opens; answers
  // once it was handed over or refused, possibly later (a back end may first let the current event return).
  virtual void openUrl(const std::string& url, Reply reply) = 0;
};

// Opens URLs with the system's handler; places the link-interception script, which hands over links of
// the given schemes, into every packaged page.
NativeService urlOpener(NativeCapabilities& native, std::span<const std::string_view> schemes);

// Reads and writes plain text on the system clipboard.
NativeService clipboardText(NativeCapabilities& native);

std::string linkInterceptionScript(std::span<const std::string_view> schemes);

}  // namespace quillet
