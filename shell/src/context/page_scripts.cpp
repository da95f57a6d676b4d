/*
 * Holds three page scripts that build on each other. The global object script needs the bridge's
 * window.__KALO_IPC__, and the notification and opener scripts need window.__KALO__, so they must
 * run after it. Each returns quietly when what it needs is missing or when it has already run, so
 * running one twice changes nothing.
 */
#include "kalo/shell/page_scripts.hpp"

namespace kalo::shell {
namespace {

// __KALO__ is made non-writable and non-configurable, but the api object itself is not frozen;
// that is what lets the later scripts add notification and opener to it. emit and emitTo turn the
// event and target into strings and send an undefined payload as null.
constexpr std::string_view kGlobalObjectScript = R"js((function () {
  'use strict';
  const ipc = window.__KALO_IPC__;
  if (!ipc || window.__KALO__) return;
  const invoke = ipc.invoke;
  const api = {
    core: { invoke: invoke },
    event: {
      listen: ipc.listen,
      unlisten: ipc.unlisten,
      emit: function (event, payload) {
        return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke('plugin:event|emit_to',
                      { target: String(target), event: String(event), payload: payload === undefined ? null : payload });
      },
    },
    window: { getCurrentWindow: ipc.currentWindow },
    app: {
      getName: function () { return invoke('plugin:app|name', {}); },
      getVersion: function () { return invoke('plugin:app|version', {}); },
      getIdentifier: function () { return invoke('plugin:app|identifier', {}); },
      getShellVersion: function () { return invoke('plugin:app|shell_version', {}); },
    },
  };
  Object.defineProperty(window, '__KALO__', { value: api, writable: false, configurable: false, enumerable: false });
})();
)js";

// A plain string given to sendNotification or schedule becomes the notification's title, and a
// missing value becomes an empty options object. A command with no arguments is sent {}, and
// removeChannel sends delete_channel.
constexpr std::string_view kNotificationScript = R"js((function () {
  'use strict';
  const api = window.__KALO__;
  if (!api || api.notification) return;
  function call(command, args) { return api.core.invoke('plugin:notification|' + command, args || {}); }
  function options(value) { return typeof value === 'string' ? { title: value } : (value || {}); }
  api.notification = Object.freeze({
    isPermissionGranted: function () { return call('is_permission_granted'); },
    requestPermission: function () { return call('request_permission'); },
    sendNotification: function (value) { return call('send', { options: options(value) }); },
    schedule: function (value, at) { return call('schedule', { options: options(value), at: at }); },
    cancel: function (ids) { return call('cancel', { ids: ids }); },
    cancelAll: function () { return call('cancel_all'); },
    pending: function () { return call('list_pending'); },
    delivered: function () { return call('list_delivered'); },
    removeDelivered: function (ids) { return call('remove_delivered', { ids: ids }); },
    removeAllDelivered: function () { return call('remove_all_delivered'); },
    registerActionTypes: function (types) { return call('register_action_types', { types: types }); },
    registerListener: function (event) { return call('register_listener', { event: event }); },
    removeListener: function (event) { return call('remove_listener', { event: event }); },
    createChannel: function (channel) { return call('create_channel', { channel: channel }); },
    removeChannel: function (id) { return call('delete_channel', { id: id }); },
    channels: function () { return call('list_channels'); },
  });
})();
)js";

// Unlike the notification helper, call passes its arguments through unchanged; every method
// supplies an object, and the url and path are turned into strings.
constexpr std::string_view kOpenerScript = R"js((function () {
  'use strict';
  const api = window.__KALO__;
  if (!api || api.opener) return;
  function call(command, args) { return api.core.invoke('plugin:opener|' + command, args); }
  api.opener = Object.freeze({
    openUrl: function (url, openWith) { return call('open_url', { url: String(url), with: openWith }); },
    openPath: function (path, openWith) { return call('open_path', { path: String(path), with: openWith }); },
    revealItemInDir: function (path) { return call('reveal_item_in_dir', { path: path }); },
  });
})();
)js";

}  // namespace

// Each returns a view of a constant that stays valid for the whole program.
std::string_view global_object_script() { return kGlobalObjectScript; }
std::string_view notification_page_script() { return kNotificationScript; }
std::string_view opener_page_script() { return kOpenerScript; }

}  // namespace kalo::shell
