/*
 * Reads the build's compiled-in asset table and readies pages for serving. A key hashes with the
 * table's seed to one slot, the slot names at most one entry, and that entry's path must equal the
 * key before its Brotli data is decompressed. asset_resolve tries several keys per request path,
 * while csp_text and inject_csp_meta turn a page's policy and script hashes into a meta tag.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <QRegularExpression>

namespace fw {

std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) {
  // The seed is mixed into the starting value, so one key lands in different slots under different
  // seeds.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<QByteArray> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  QByteArray out;
  constexpr std::size_t kBlock = 4096;
  unsigned char buf[kBlock];
  std::size_t offset = 0;
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // Input goes in blocks of at most 4096 bytes; offset follows what the decoder consumed, so
    // unread input is offered again.
    std::size_t avail_in = std::min(kBlock, size - offset);
    const uint8_t* next_in = data + offset;
    std::size_t avail_out = kBlock;
    uint8_t* next_out = buf;
    res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    offset = static_cast<std::size_t>(next_in - data);
    // Output is drained every round: kBlock - avail_out is what the decoder wrote into buf this
    // time.
    out.append(reinterpret_cast<const char*>(buf), static_cast<qsizetype>(kBlock - avail_out));
    if (res == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (res == BROTLI_DECODER_RESULT_ERROR) break;
    // All input is used yet the decoder wants more, so the stream ended early.
    if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset >= size) {
      res = BROTLI_DECODER_RESULT_ERROR;  // truncated stream
      break;
    }
  }
  BrotliDecoderDestroyInstance(st);
  if (res != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<QByteArray> asset_get(const AssetTable& table, std::string_view key) {
  if (table.slot_count == 0) return std::nullopt;
  // Every key hashes to some slot, so only the path check below rejects keys the build never
  // stored.
  int idx = table.slot_table[asset_hash(table.seed, key) % table.slot_count];
  if (idx < 0 || static_cast<std::size_t>(idx) >= table.entry_count) return std::nullopt;
  const AssetEntry& e = table.entries[idx];
  if (e.path != key) return std::nullopt;
  return brotli_decompress(e.data, e.size);
}

std::vector<std::string> asset_script_hashes(const AssetTable& table, std::string_view page) {
  std::vector<std::string> out(table.global_script_hashes.begin(), table.global_script_hashes.end());
  for (const auto& p : table.page_script_hashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

QByteArray asset_mime(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<ServedAsset> asset_resolve(const AssetTable& table, const QString& request_path) {
  std::string path = request_path.toStdString();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  // An empty path becomes "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html"; the last try
  // means any unknown path gets the root page.
  std::string tries[] = {path, path + ".html", (path == "/" ? std::string() : path) + "/index.html", "/index.html"};
  for (const auto& key : tries) {
    if (auto bytes = asset_get(table, key)) return ServedAsset{key, std::move(*bytes), asset_mime(key)};
  }
  return std::nullopt;
}

// The map yields directives sorted by name. Policy {default-src: 'self', script-src: 'self'} with
// hash 'sha256-A' gives "default-src 'self'; script-src 'self' 'sha256-A'"; without a script-src
// entry, one holding only the hashes is added last.
std::string csp_text(const std::map<std::string, std::string>& policy, const std::vector<std::string>& script_hashes) {
  std::string out;
  bool has_script_src = policy.count("script-src") > 0;
  for (const auto& [directive, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += directive;
    // A directive with no sources is written alone.
    if (!sources.empty()) out += " " + sources;
    if (directive == "script-src")
      for (const auto& h : script_hashes) out += " " + h;
  }
  if (!has_script_src && !script_hashes.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src";
    for (const auto& h : script_hashes) out += " " + h;
  }
  return out;
}

QByteArray inject_csp_meta(const QByteArray& html, const std::string& policy) {
  // '&' is replaced first so the entities added after it are not escaped again.
  QByteArray escaped = QByteArray::fromStdString(policy).replace('&', "&amp;").replace('"', "&quot;").replace('<', "&lt;");
  QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped + "\">";
  static const QRegularExpression head("<head(\\s[^>]*)?>", QRegularExpression::CaseInsensitiveOption);
  // Latin-1 maps each byte to one character, so the match offsets index html directly.
  auto m = head.match(QString::fromLatin1(html));  // tags are ASCII; offsets stay byte offsets
  if (m.hasMatch()) {
    QByteArray out = html;
    // Right after the head tag's closing '>'.
    out.insert(m.capturedEnd(), meta);
    return out;
  }
  // No head: put it first so it still comes before any script.
  return meta + html;
}

}  // namespace fw
