#pragma once
// A page's own full screen (requestFullscreen). The engine grants it but
// leaves the way out to the host: here Escape or F11 in the page's window
// takes the page out, wherever the focus is in that window.

#include <functional>

namespace fw {

class WebView;

// Lets the view's page go full screen while the person sees it: the view shown
// in a window that is shown and not minimised, and `seen` (when set) agreeing.
// Hiding the view takes the page out. on_left runs once each time the page
// leaves it, whatever the cause (its own exit, Escape, a navigation, the host,
// the view hidden).
void allow_page_fullscreen(WebView& view, std::function<void(WebView&)> on_left,
                           std::function<bool(WebView&)> seen = {});

// Whether the engine holds the view's page in full screen now.
bool page_fullscreen(const WebView& view);

// Takes the page out of its full screen (on_left follows at once).
void leave_page_fullscreen(WebView& view);

}  // namespace fw
