/*
 * Reads what the X display shows and finds where a process's windows lie on it. The free readers
 * each open their own xcb connection to the default screen, fetch the root window's pixels in an
 * area as a Z-pixmap (4 bytes a pixel, blue, green, red) and turn them into shares or a luminance
 * spread. FrameWatch keeps one connection on a background thread. start subscribes to the root's
 * child events before the thread runs, run appends mappings and frames under the mutex, the
 * getters copy them under it, and stop joins. Window lookups go through xdotool: a search by
 * process id, then each window's geometry.
 */
#include "screen.h"

#include <QProcess>

#include <iostream>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

#include "tests/fixtures/waits.h"

namespace e2e {

// Counts, for each colour, the pixels within 8 of it on every channel, divided by all pixels: 4000
// hits in a 100x50 area give 0.8. Colours closer than 16 on every channel can both count the same
// pixel.
std::optional<std::vector<double>> colour_shares(const Rect& area, const std::vector<uint32_t>& colours) {
  int screen_no = 0;
  // A null display name takes DISPLAY. xcb_connect returns a connection object even on error, so
  // it is handed to xcb_disconnect on every return.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the default screen's root; a screen number past the roots listed gives nothing.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::nullopt;
  xcb_screen_t* screen = it.data;
  // Checked before the request because the sizes are cast to uint16_t.
  if (area.w <= 0 || area.h <= 0) return std::nullopt;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(area.x),
                    static_cast<int16_t>(area.y), static_cast<uint16_t>(area.w), static_cast<uint16_t>(area.h), ~0u),
      nullptr);
  if (!reply) return std::nullopt;
  // xcb allocates replies with malloc, hence std::free.
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> owned(reply, std::free);
  // A 24-bit display sends 32 bits a pixel, blue first.
  const int length = xcb_get_image_data_length(reply);
  // The loop reads 4 bytes for each pixel, so the data must hold at least w*h*4 bytes: 20000 for
  // 100x50.
  if (reply->depth < 24 || length < area.w * area.h * 4) return std::nullopt;
  const uint8_t* data = xcb_get_image_data(reply);
  std::vector<long> hits(colours.size(), 0);
  const long total = static_cast<long>(area.w) * area.h;
  for (long p = 0; p < total; ++p) {
    const int b = data[p * 4], g = data[p * 4 + 1], r = data[p * 4 + 2];
    for (std::size_t k = 0; k < colours.size(); ++k) {
      // Splits 0xRRGGBB, e.g. 0x20b040 gives r=0x20, g=0xb0, b=0x40.
      const int cr = (colours[k] >> 16) & 0xff, cg = (colours[k] >> 8) & 0xff, cb = colours[k] & 0xff;
      if (std::abs(r - cr) <= 8 && std::abs(g - cg) <= 8 && std::abs(b - cb) <= 8) ++hits[k];
    }
  }
  std::vector<double> shares;
  for (long h : hits) shares.push_back(static_cast<double>(h) / static_cast<double>(total));
  return shares;
}

namespace {

// Clips the area to the screen and measures only the visible part, while f.where keeps the
// unclipped area. An area at x=-100, w=600 on a 1920-wide screen reads x from 0 to 500, so w=500.
std::optional<FrameWatch::Frame> frame_on(xcb_connection_t* c, xcb_window_t root, Rect area) {
  // What lies off the screen cannot be read: only the part on it.
  std::unique_ptr<xcb_get_geometry_reply_t, void (*)(void*)> screen(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr), std::free);
  if (!screen) return std::nullopt;
  const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  const int x1 = std::min(area.x + area.w, int(screen->width)), y1 = std::min(area.y + area.h, int(screen->height));
  // A window all but off the screen (a corner pixel on it) shows nothing of itself there.
  if (x1 - x0 < 8 || y1 - y0 < 8) return std::nullopt;
  const int w = x1 - x0, h = y1 - y0;
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> reply(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x0), int16_t(y0), uint16_t(w),
                                        uint16_t(h), ~0u),
                          nullptr),
      std::free);
  if (!reply || reply->depth < 24 || xcb_get_image_data_length(reply.get()) < w * h * 4) return std::nullopt;
  const uint8_t* data = xcb_get_image_data(reply.get());
  long bright = 0, dark = 0, black = 0;
  const long total = long(w) * h;
  // Pixels come row by row, so the first w*min(h,40) indices are the top 40 rows.
  const long top = long(w) * std::min(h, 40);
  double sum = 0, squares = 0;
  long mid = 0, mid_bright = 0, mid_dark = 0;
  for (long p = 0; p < total; ++p) {
    const int b = data[p * 4], g = data[p * 4 + 1], r = data[p * 4 + 2];
    const int lo = std::min({r, g, b}), hi = std::max({r, g, b});
    if (lo >= 0xc8) ++bright;
    if (hi <= 0x40) ++dark;
    if (hi <= 8) ++black;
    if (p < top) {
      // Rec. 601 luma weights, giving 0..255.
      const double y = 0.299 * r + 0.587 * g + 0.114 * b;
      sum += y;
      squares += y * y;
    }
    const long row = p / w, col = p % w;
    // The middle band: rows from h/5 up to 2h/5, columns from 7w/20 up to 13w/20. For 600x400 that
    // is rows 80..159 and columns 210..389.
    if (row >= h / 5 && row < h * 2 / 5 && col >= w * 7 / 20 && col < w * 13 / 20) {
      ++mid;
      if (lo >= 0xc8) ++mid_bright;
      if (hi <= 0x40) ++mid_dark;
    }
  }
  FrameWatch::Frame f;
  f.where = area;
  f.bright = double(bright) / double(total);
  f.dark = double(dark) / double(total);
  f.black = double(black) / double(total);
  const double mean = sum / double(top);
  // Variance as mean of squares minus squared mean, clamped at 0 because rounding can push it just
  // below.
  f.top_spread = std::sqrt(std::max(squares / double(top) - mean * mean, 0.0));
  f.top_mean = mean;
  f.mid_bright = mid ? double(mid_bright) / double(mid) : 0;
  f.mid_dark = mid ? double(mid_dark) / double(mid) : 0;
  return f;
}

// Where that window lies on the root window now.
std::optional<Rect> area_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  // Geometry gives the size; x and y there are relative to the parent, so the position comes from
  // translating the window's origin into root coordinates.
  std::unique_ptr<xcb_get_geometry_reply_t, void (*)(void*)> g(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), std::free);
  std::unique_ptr<xcb_translate_coordinates_reply_t, void (*)(void*)> at(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr), std::free);
  if (!g || !at) return std::nullopt;
  return Rect{at->dst_x, at->dst_y, g->width, g->height};
}

}  // namespace

// Same measure as Frame::top_spread, over the whole area and with no clipping, so an area reaching
// off the screen can fail the image request and give nothing.
std::optional<double> luminance_spread(const Rect& area) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(c, xcb_disconnect);
  if (xcb_connection_has_error(c) || area.w <= 0 || area.h <= 0) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::nullopt;
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> reply(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, int16_t(area.x), int16_t(area.y),
                                        uint16_t(area.w), uint16_t(area.h), ~0u),
                          nullptr),
      std::free);
  if (!reply || reply->depth < 24 || xcb_get_image_data_length(reply.get()) < area.w * area.h * 4) return std::nullopt;
  const uint8_t* data = xcb_get_image_data(reply.get());
  const long total = long(area.w) * area.h;
  double sum = 0, squares = 0;
  for (long p = 0; p < total; ++p) {
    const double y = 0.299 * data[p * 4 + 2] + 0.587 * data[p * 4 + 1] + 0.114 * data[p * 4];
    sum += y;
    squares += y * y;
  }
  const double mean = sum / double(total);
  return std::sqrt(std::max(squares / double(total) - mean * mean, 0.0));
}

// The connection is not wrapped here: each failure path disconnects it by hand, and on success the
// thread owns it and disconnects after run returns.
bool FrameWatch::start() {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_window_t root = it.data->root;
  // Substructure events on the root report MapNotify and ConfigureNotify for top-level windows.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Checked: the watch must be in place before the program starts.
  std::unique_ptr<xcb_generic_error_t, void (*)(void*)> error(
      xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask)), std::free);
  if (error) {
    xcb_disconnect(c);
    return false;
  }
  // The thread captures this; the destructor calls stop, which joins before members go.
  thread_ = std::thread([this, c, root] {
    run(c, root);
    xcb_disconnect(c);
  });
  return true;
}

// Drains every queued event without blocking, then reads one frame, so frames come as fast as the
// server answers; it sleeps 1 ms only while there is no area to read.
void FrameWatch::run(xcb_connection_t* c, unsigned root) {
  const auto began = std::chrono::steady_clock::now();
  std::optional<xcb_window_t> shown;  // the large window mapped last
  std::optional<Rect> where;
  while (!stop_) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      std::unique_ptr<xcb_generic_event_t, void (*)(void*)> owned(e, std::free);
      // Masking with 0x7f drops the bit set on events sent by clients.
      switch (e->response_type & 0x7f) {
        case XCB_MAP_NOTIFY: {
          const auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
          std::unique_ptr<xcb_get_geometry_reply_t, void (*)(void*)> g(
              xcb_get_geometry_reply(c, xcb_get_geometry(c, m->window), nullptr), std::free);
          // A window below min_w_ or min_h_ neither changes shown nor is recorded.
          if (!g || g->width < min_w_ || g->height < min_h_) break;
          // While following a window, mappings are still recorded but never move the area read.
          if (!follow_) where = Rect{g->x, g->y, g->width, g->height};
          shown = m->window;
          std::lock_guard lock(mutex_);
          mappings_.push_back({m->window, Rect{g->x, g->y, g->width, g->height}});
          break;
        }
        case XCB_CONFIGURE_NOTIFY: {
          const auto* n = reinterpret_cast<xcb_configure_notify_event_t*>(e);
          // Only moves and resizes of the last large window mapped change the area.
          if (shown && n->window == *shown && !follow_) where = Rect{n->x, n->y, n->width, n->height};
          break;
        }
        default:
          break;
      }
    }
    // A broken connection ends the loop; the thread then disconnects.
    if (xcb_connection_has_error(c)) return;
    // Queried on each pass so a followed window is tracked as it moves; a failed query leaves no
    // area and the loop waits.
    if (follow_) where = area_of(c, root, follow_);
    if (!where) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (std::optional<Frame> f = frame_on(c, root, *where)) {
      f->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      std::lock_guard lock(mutex_);
      frames_.push_back(*f);
    }
  }
}

// The loop checks stop_ once a pass, so the join waits at most for one frame read. Calling stop
// again is harmless: the thread is no longer joinable.
void FrameWatch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Returns a copy so the caller's snapshot is not changed as the thread appends.
std::vector<FrameWatch::Mapping> FrameWatch::mappings() {
  std::lock_guard lock(mutex_);
  return mappings_;
}

std::vector<FrameWatch::Frame> FrameWatch::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t FrameWatch::frame_count() {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

// Fails when xdotool is not on PATH, does not finish within waits::kStepMs, crashes or exits
// non-zero; then stderr is printed and out is left untouched.
bool xdotool(const std::vector<std::string>& args, std::string* out) {
  const QString tool = QStandardPaths::findExecutable("xdotool");
  if (tool.isEmpty()) return false;
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  QProcess p;
  p.start(tool, list);
  if (!p.waitForFinished(waits::kStepMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::cerr << "xdotool " << list.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString() << "\n";
    return false;
  }
  if (out) *out = p.readAllStandardOutput().toStdString();
  return true;
}

namespace {

// Parses the KEY=VALUE lines of --shell output; other keys are skipped and missing ones stay 0.
// The result is empty only when xdotool fails.
std::optional<Rect> geometry(const std::string& id) {
  std::string text;
  if (!xdotool({"getwindowgeometry", "--shell", id}, &text)) return std::nullopt;
  Rect r;
  for (const QString& line : QString::fromStdString(text).split('\n')) {
    const QStringList kv = line.split('=');
    if (kv.size() != 2) continue;
    const int v = kv[1].toInt();
    if (kv[0] == "X") r.x = v;
    else if (kv[0] == "Y") r.y = v;
    else if (kv[0] == "WIDTH") r.w = v;
    else if (kv[0] == "HEIGHT") r.h = v;
  }
  return r;
}

}  // namespace

// Keeps the visible window of largest area, the first on a tie: 1280x800 (1024000) beats 300x200
// (60000). Zero-area windows are never chosen, and none found gives nothing.
std::optional<std::string> window_id(long long pid) {
  std::string ids;
  if (!xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, &ids))
    return std::nullopt;
  std::optional<std::string> best;
  long best_area = 0;
  for (const QString& id : QString::fromStdString(ids).split('\n', Qt::SkipEmptyParts)) {
    std::optional<Rect> r = geometry(id.toStdString());
    if (r && long(r->w) * r->h > best_area) {
      best_area = long(r->w) * r->h;
      best = id.toStdString();
    }
  }
  return best;
}

std::vector<Rect> windows_of(long long pid) {
  std::string ids;
  std::vector<Rect> shown;
  // When xdotool fails the list is empty, the same as for a process with no shown windows.
  if (!xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, &ids)) return shown;
  for (const QString& id : QString::fromStdString(ids).split('\n', Qt::SkipEmptyParts))
    if (std::optional<Rect> r = geometry(id.toStdString())) shown.push_back(*r);
  return shown;
}

std::optional<Rect> named_window(const std::string& name) {
  std::string ids;
  if (!xdotool({"search", "--onlyvisible", "--name", name}, &ids) || ids.empty()) return std::nullopt;
  // Only the first id in xdotool's output is used.
  return geometry(ids.substr(0, ids.find('\n')));
}

std::optional<Rect> window_of(long long pid) {
  std::optional<std::string> id = window_id(pid);
  return id ? geometry(*id) : std::nullopt;
}

}  // namespace e2e
