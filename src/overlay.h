#pragma once
// The overlay window laid over main's content: the palette and the shortcuts
// sheet of the UI show in it.

#include <string>

#include "framework/app.h"

namespace qel::overlay {

bool overlay_is_shown(fw::App& app);
// Puts the overlay exactly over main's content area.
void place_overlay(fw::App& app);
void show_overlay(fw::App& app, const std::string& view);
void hide_overlay(fw::App& app);
// The overlay's own window events: losing the focus hides it.
void on_overlay_window_event(fw::Window& window, fw::WindowEvent& event);

// Set when hiding the overlay hands the focus back to main, so that focus
// gain is not taken for the person coming back to the window. Taking it
// clears it. A flag older than the hand-back's grace period no longer
// counts: a window manager that refuses main the focus must not make the
// flag swallow a real focus gain later on.
void set_ignore_next_focus();
bool take_ignore_next_focus();
inline constexpr long long kIgnoreFocusGraceMs = 1500;

}  // namespace qel::overlay
