#pragma once
// What the X display shows: the root window's pixels, read straight from the
// server (what a person sees, whatever drew it).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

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
// The on-screen rectangles of every shown top-level window of that process.
std::vector<Rect> windows_of(long long pid);
// Where the first shown window whose name matches `name` (a pattern, as xdotool takes it) is.
std::optional<Rect> named_window(const std::string& name);

// Watches the display from before a program starts: every top-level window
// mapped from then on, and what the last large one mapped shows, frame after
// frame, from its MapNotify on (read straight from the server, as fast as it
// answers).
class FrameWatch {
 public:
  struct Mapping {
    unsigned window = 0;
    Rect where;  // at its MapNotify
  };
  // The frames are read from the area of the last large window mapped, and
  // go on being read there after it is unmapped.
  // The shares (0..1) of one frame's pixels.
  struct Frame {
    Rect where;
    double ms = 0;  // when it was read, from the watch's start
    double bright = 0;  // every channel at least 0xc8: white, a light theme's surfaces
    double dark = 0;    // every channel at most 0x40: black, a dark theme's surfaces
    double black = 0;   // every channel at most 8
    // How much the luminance of its top rows (a title bar's) varies: near 0
    // when the window shows a plain colour there, no picture.
    double top_spread = 0;
    double top_mean = 0;  // and their mean luminance (0..255)
    // The shares of bright and dark pixels in the middle of its upper half
    // (where a palette or a sheet over the window draws).
    double mid_bright = 0, mid_dark = 0;
  };
  // Windows smaller than this (tooltips, menus, Qt's helpers) are not watched.
  explicit FrameWatch(int min_w = 600, int min_h = 400) : min_w_(min_w), min_h_(min_h) {}
  ~FrameWatch() { stop(); }
  // Reads that window's area (an X id, as xdotool gives it) wherever it is
  // now, from the start on, in place of the windows mapped later. Before start.
  void follow(const std::string& window) { follow_ = std::stoul(window); }
  // Whether the display could be watched.
  bool start();
  void stop();
  std::vector<Mapping> mappings();
  std::vector<Frame> frames();
  std::size_t frame_count();

 private:
  void run(::xcb_connection_t* c, unsigned root);
  int min_w_, min_h_;
  unsigned follow_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Mapping> mappings_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

// How much the luminance of the pixels in that area varies (its standard
// deviation, 0..255): 0 for a plain colour, more the more detail it shows.
std::optional<double> luminance_spread(const Rect& area);

// Runs xdotool with those arguments; whether it succeeded.
bool xdotool(const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace e2e
