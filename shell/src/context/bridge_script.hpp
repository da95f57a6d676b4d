// The page-side half of the IPC bridge, put into the shell's own pages only.
#pragma once

#include <string>
#include <string_view>

namespace kalo::shell::gtk {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "kalo_ipc";
// Scheme of the shell's own pages: "kalo://localhost/<path>".
inline constexpr std::string_view kPageScheme = "kalo";
inline constexpr std::string_view kPageOrigin = "kalo://localhost";
// Attribute that marks an element as a window drag region.
inline constexpr std::string_view kDragRegionAttribute = "data-kalo-drag-region";

// The bridge script for the page of the window `window_label`. It defines
// window.__KALO_IPC__ with invoke(command, args), listen(event, handler),
// unlisten(event, id) and currentWindow(), and the drag-region handling.
std::string bridge_script(std::string_view window_label);

// A script expression that delivers one event to the page's listeners.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace kalo::shell::gtk
