/*
 * Produces the scripts sent to a shell page. The bridge is wrapped in a strict-mode function, with
 * the window label and the drag attribute defined ahead of the body as JSON string constants. An
 * event delivery is a single call to the bridge's __deliver.
 */
#include "bridge_script.hpp"

#include "kalo/shell/ipc.hpp"

namespace kalo::shell::gtk {
namespace {

// The native side answers every call with an envelope, {"ok": bool, "value": v},
// as JSON text: WebKit's own rejection carries an Error object, and a command's
// rejection must reach the page as the bare value. The script unwraps it here.
constexpr std::string_view kBridgeBody = R"js(
  if (location.protocol !== 'kalo:' || window.__KALO_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.kalo_ipc;
  if (!port) return;

  function send(message) {
    return port.postMessage(message).then(function (envelope) {
      const answer = JSON.parse(envelope);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  function invoke(command, args, options) {
    void options;
    const message = { cmd: String(command) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer
        ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message.raw = Array.from(bytes);
    } else {
      message.args = JSON.stringify(args === undefined ? {} : args);
    }
    return send(message);
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (!forEvent || !forEvent.delete(id)) return Promise.resolve();
    if (forEvent.size === 0) listeners.delete(event);
    return invoke('plugin:event|unlisten', { event: event, handler: id });
  }

  function listen(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () { return function () { return unlisten(event, id); }; },
      function (error) {
        const forEvent = listeners.get(event);
        if (forEvent) { forEvent.delete(id); if (forEvent.size === 0) listeners.delete(event); }
        throw error;
      });
  }

  function deliver(event, payloadText) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    const payload = JSON.parse(payloadText);
    for (const [id, handler] of Array.from(forEvent)) {
      try { handler({ event: event, id: id, payload: payload }); } catch (error) { console.error(error); }
    }
  }

  function currentWindow() {
    return {
      label: LABEL,
      show: function () { return invoke('plugin:window|show', {}); },
      hide: function () { return invoke('plugin:window|hide', {}); },
      startDragging: function () { return invoke('plugin:window|start_dragging', {}); },
      toggleMaximize: function () { return invoke('plugin:window|internal_toggle_maximize', {}); },
    };
  }

  Object.defineProperty(window, '__KALO_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, currentWindow: currentWindow,
                           __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });

  // Drag regions: a press on a marked element (not on its unmarked children)
  // drags the window, a double press toggles its maximised state.
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute(DRAG_ATTRIBUTE)) return;
    event.preventDefault();
    const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(command, {}).catch(function () {});
  });
)js";

}  // namespace

std::string bridge_script(std::string_view window_label) {
  // The body returns early when it is not on a kalo: page or when the bridge already exists; those
  // returns are legal only inside this function wrapper.
  std::string script = "(function () {\n  'use strict';\n  const LABEL = ";
  // json_string quotes the label, so any label text stays a string constant in the script.
  script += json_string(window_label);
  script += ";\n  const DRAG_ATTRIBUTE = ";
  // The same attribute name the header declares, so a page marks its drag regions with
  // data-kalo-drag-region.
  script += json_string(kDragRegionAttribute);
  script += ";";
  // In the body, listen records the handler before asking the native side, and takes it back out
  // if that call is rejected. unlisten tells the native side only when a local handler was
  // actually removed. deliver parses the payload once and calls the handlers from a copy of the
  // list, so a handler may unlisten during delivery; a handler that throws is only logged.
  script += kBridgeBody;
  script += "})();\n";
  return script;
}

// The leading check makes the expression do nothing on a page without the bridge. The payload
// travels as a string and deliver runs JSON.parse on it, so payload_json must itself be valid JSON
// or the parse throws in the page.
std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  // Both go in as string literals: nothing the sender passes can become code.
  return "window.__KALO_IPC__ && window.__KALO_IPC__.__deliver(" + json_string(event) + ", " +
         json_string(payload_json) + ");";
}

}  // namespace kalo::shell::gtk
