#pragma once
// What the X display shows: the root window's pixels, read straight from the
// server (what a person sees, whatever drew it).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The share (0..1) of the rectangle's pixels within a small distance of each
// colour (0xRRGGBB); nothing when the display cannot be read.
std::optional<std::vector<double>> colour_shares(const Rect& area, const std::vector<uint32_t>& colours);

// The on-screen rectangle of the largest shown top-level window of that
// process (the main window), from xdotool.
std::optional<Rect> window_of(long long pid);
// The id of that window, for xdotool.
std::optional<std::string> window_id(long long pid);

// Runs xdotool with those arguments; whether it succeeded.
bool xdotool(const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace e2e
