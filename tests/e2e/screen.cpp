#include "screen.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

#include "tests/fixtures/waits.h"

namespace e2e {

std::optional<std::vector<double>> colour_shares(const Rect& area, const std::vector<uint32_t>& colours) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::nullopt;
  xcb_screen_t* screen = it.data;
  if (area.w <= 0 || area.h <= 0) return std::nullopt;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(area.x),
                    static_cast<int16_t>(area.y), static_cast<uint16_t>(area.w), static_cast<uint16_t>(area.h), ~0u),
      nullptr);
  if (!reply) return std::nullopt;
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> owned(reply, std::free);
  // A 24-bit display sends 32 bits a pixel, blue first.
  const int length = xcb_get_image_data_length(reply);
  if (reply->depth < 24 || length < area.w * area.h * 4) return std::nullopt;
  const uint8_t* data = xcb_get_image_data(reply);
  std::vector<long> hits(colours.size(), 0);
  const long total = static_cast<long>(area.w) * area.h;
  for (long p = 0; p < total; ++p) {
    const int b = data[p * 4], g = data[p * 4 + 1], r = data[p * 4 + 2];
    for (std::size_t k = 0; k < colours.size(); ++k) {
      const int cr = (colours[k] >> 16) & 0xff, cg = (colours[k] >> 8) & 0xff, cb = colours[k] & 0xff;
      if (std::abs(r - cr) <= 8 && std::abs(g - cg) <= 8 && std::abs(b - cb) <= 8) ++hits[k];
    }
  }
  std::vector<double> shares;
  for (long h : hits) shares.push_back(static_cast<double>(h) / static_cast<double>(total));
  return shares;
}

bool xdotool(const std::vector<std::string>& args, std::string* out) {
  const QString tool = QStandardPaths::findExecutable("xdotool");
  if (tool.isEmpty()) return false;
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  QProcess p;
  p.start(tool, list);
  if (!p.waitForFinished(waits::kStepMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
  if (out) *out = p.readAllStandardOutput().toStdString();
  return true;
}

namespace {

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

std::optional<Rect> window_of(long long pid) {
  std::optional<std::string> id = window_id(pid);
  return id ? geometry(*id) : std::nullopt;
}

}  // namespace e2e
