/*
 * Builds the page's half of the bridge: invoke numbers each call, parks its promise under that id
 * and sends the message, and the listener settles the promise when a reply with the same id
 * arrives.
 */
#include "core/bridge_script.hpp"

namespace quillet {

// The transport is pasted in as JavaScript source and called at once, so it must be a function
// expression. It returns an object with listen and send, or something falsy, in which case no
// bridge object is defined.
std::string bridgeObjectScript(std::string_view transport) {
  return R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__quilletBridge')) return;
  const channel = ()JS" +
         std::string(transport) + R"JS()();
  if (!channel) return;
  const pending = new Map();
  let nextId = 1;
  channel.listen((text) => {
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      return;
    }
    const waiting = reply && pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok) waiting.resolve(reply.value);
    else waiting.reject(typeof reply.error === 'string' ? reply.error : 'native operation failed');
  });
  const invoke = (operation, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      let message;
      try {
        // The id leads, so that even a message too large to read can be answered.
        message = JSON.stringify({ id, operation: String(operation), args: args === undefined ? {} : args });
      } catch (error) {
        reject('arguments cannot be sent: ' + (error && error.message));
        return;
      }
      pending.set(id, { resolve, reject });
      channel.send(message);
    });
  Object.defineProperty(window, '__quilletBridge', { value: Object.freeze({ invoke }) });
})();
)JS";
}

}  // namespace quillet
