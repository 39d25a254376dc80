#include "core/services.hpp"

namespace quillet {

// Runs on window clicks after the page's own handlers: a link the page left alone but that asks for a
// new browsing context (target "_blank", or Ctrl/Shift held) goes to the system's handler when its
// scheme is one the opener accepts; anything else stays with the web view.
std::string linkInterceptionScript(std::span<const std::string_view> schemes) {
  std::string list;
  for (auto scheme : schemes) list += (list.empty() ? "'" : ", '") + std::string(scheme) + ":'";
  return R"JS((() => {
  'use strict';
  const bridge = window.__quilletBridge;
  if (!bridge || typeof bridge.invoke !== 'function') return;
  const schemes = new Set([)JS" + list + R"JS(]);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    const link = path.find((node) => node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement);
    if (!link || !link.hasAttribute('href') || !link.href) return;
    if (link.target.toLowerCase() !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    event.preventDefault();
    bridge.invoke('opener.openUrl', { url: url.href }).catch(() => {});
  });
})();
)JS";
}

namespace {

// Reads a text argument; a wrong shape answers the page instead of reaching native code.
const std::string* textArgument(const nlohmann::json& args, const char* name, const Reply& reply) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    reply(Outcome::failure(std::string("needs a text argument \"") + name + "\""));
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

}  // namespace

NativeService urlOpener(NativeCapabilities& native, std::span<const std::string_view> schemes) {
  return NativeService{
      "opener",
      {{"opener.openUrl",
        [&native](const nlohmann::json& args, Reply reply) {
          if (const auto* url = textArgument(args, "url", reply)) native.openUrl(*url, reply);
        }}},
      {linkInterceptionScript(schemes)},
  };
}

NativeService clipboardText(NativeCapabilities& native) {
  return NativeService{
      "clipboard",
      {
          {"clipboard.readText", [&native](const nlohmann::json&, Reply reply) { native.readClipboardText(reply); }},
          {"clipboard.writeText",
           [&native](const nlohmann::json& args, Reply reply) {
             if (const auto* text = textArgument(args, "text", reply)) reply(native.writeClipboardText(*text));
           }},
      },
      {},
  };
}

}  // namespace quillet
