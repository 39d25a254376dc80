#pragma once

#include <string>
#include <string_view>

namespace quillet {

// The page's bridge object, window.__quilletBridge: invoke(operation, args) → Promise, settled by the
// native reply with the same id, rejecting with a plain description text. Defined once, before any page
// script runs. `transport` is a JavaScript function expression, run first, that returns
// { send(text), listen(deliver) } for the back end's channel, or null where the page gets no bridge.
std::string bridgeObjectScript(std::string_view transport);

}  // namespace quillet
