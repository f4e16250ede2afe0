/*
 * Tests the embedded asset table: entries are stored Brotli-compressed and looked up through a
 * seeded hash; unknown or damaged paths fall back to the page; a content-security policy is built
 * from directives and script hashes and inserted into the page head. A fixture builds a small
 * table by searching for a seed that gives every path its own slot, and the last test checks the
 * table the build produced from the UI's output.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <QCryptographicHash>
#include <QRegularExpression>

#include "framework/assets.h"
#include "manifest/context.h"

namespace {

// Compresses at quality 9 with a window of 22 bits; the buffer gets 64 bytes beyond the encoder's
// maximum size, and size is then updated to the actual compressed length, which the resize
// applies.
QByteArray brotli(const QByteArray& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(static_cast<std::size_t>(in.size())) + 64;
  QByteArray out(static_cast<qsizetype>(size), '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, static_cast<std::size_t>(in.size()),
                                    reinterpret_cast<const uint8_t*>(in.constData()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(static_cast<qsizetype>(size));
  return out;
}

// A small table built the way the build step builds one.
struct Fixture {
  // paths and data own the bytes that entries point into, so both are filled completely before any
  // entry is built.
  std::vector<std::string> paths;
  std::vector<QByteArray> data;
  std::vector<fw::AssetEntry> entries;
  // Maps each slot to the index of its entry, or -1 while the slot is still free.
  std::vector<int> slot_of;
  fw::AssetTable table{};

  explicit Fixture(std::vector<std::pair<std::string, QByteArray>> files) {
    for (auto& [p, d] : files) {
      paths.push_back(p);
      data.push_back(d);
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
      entries.push_back({paths[i], reinterpret_cast<const unsigned char*>(data[i].constData()), static_cast<std::size_t>(data[i].size())});
    // Tries seeds 0, 1, 2 and so on until hashing every path modulo the path count lands each one
    // in a different slot. With three paths, a seed that sends two paths to slot 1 is rejected,
    // and the next seed is tried.
    for (std::uint64_t seed = 0;; ++seed) {
      slot_of.assign(paths.size(), -1);
      bool ok = true;
      for (std::size_t i = 0; i < paths.size() && ok; ++i) {
        auto s = fw::asset_hash(seed, paths[i]) % paths.size();
        if (slot_of[s] >= 0) ok = false;
        else slot_of[s] = static_cast<int>(i);
      }
      if (ok) {
        // The table refers to the fixture's vectors by pointer and records the seed that worked;
        // the last two fields keep their defaults.
        table = fw::AssetTable{entries.data(), entries.size(), slot_of.data(), slot_of.size(), seed, {}, {}};
        break;
      }
    }
  }
};

const QByteArray kPage = "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"></head><body><div id=\"root\"></div></body></html>";
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(500, 'x');

// The third entry holds only the first half of valid Brotli output, so decompressing it must fail.
TEST(Assets, RequestPathsFallBackToThePage) {
  QByteArray corrupt = brotli(kPng);
  corrupt.truncate(corrupt.size() / 2);
  Fixture f({{"/index.html", brotli(kPage)}, {"/apps/alvik.png", brotli(kPng)}, {"/apps/corra.png", corrupt}});
  // Covers the root, a missing leading slash, a missing extension, a deep path and a missing icon;
  // each must be served as the page with the text/html type.
  for (const char* path : {"/", "/index.html", "index.html", "/index", "/nowhere/at/all", "/apps/nobody.png"}) {
    auto served = fw::asset_resolve(f.table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->bytes, kPage) << path;
    EXPECT_EQ(served->mime, "text/html");
  }
  auto icon = fw::asset_resolve(f.table, "/apps/alvik.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->bytes, kPng);
  EXPECT_EQ(icon->mime, "image/png");
  // A damaged entry is absent, never served partly.
  EXPECT_FALSE(fw::asset_get(f.table, "/apps/corra.png"));
  EXPECT_EQ(fw::asset_resolve(f.table, "/apps/corra.png")->key, "/index.html");
  // Garbage that is not Brotli at all.
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(fw::brotli_decompress(junk, sizeof junk));
}

TEST(Assets, PolicyGoesFirstInTheHeadWithTheScriptHashes) {
  // The directives come out in key order and are joined by "; ", and the hashes are appended to
  // script-src.
  std::map<std::string, std::string> policy{{"default-src", "'self'"}, {"script-src", "'self'"}};
  std::string text = fw::csp_text(policy, {"'sha256-abc='"});
  EXPECT_EQ(text, "default-src 'self'; script-src 'self' 'sha256-abc='");
  QByteArray html = fw::inject_csp_meta(kPage, text);
  // The policy meta goes directly after the head tag, ahead of the charset meta.
  EXPECT_TRUE(html.contains("<head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self' 'sha256-abc='\"><meta charset"));
}

// The table the build made from the UI's own output.
TEST(Assets, EmbeddedUiHasThePageItsBundleAndFourIcons) {
  const fw::AssetTable& t = qel::manifest::embedded_assets();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < t.entry_count; ++i) paths.emplace_back(t.entries[i].path);
  std::sort(paths.begin(), paths.end());
  // After sorting, the four icons come first, then the two "/assets/" files, since "p" sorts
  // before "s", then the page.
  ASSERT_EQ(paths.size(), 7u);
  EXPECT_EQ(paths[0], "/apps/alvik.png");
  EXPECT_EQ(paths[3], "/apps/dessa.png");
  EXPECT_EQ(paths[6], "/index.html");
  // The two hashed names sort either way: tell them apart by their endings.
  std::string css = paths[4], script = paths[5];
  if (QString::fromStdString(css).endsWith(".js")) std::swap(css, script);
  EXPECT_TRUE(QString::fromStdString(css).contains(QRegularExpression("^/assets/index-[^/]+\\.css$"))) << css;
  EXPECT_TRUE(QString::fromStdString(script).contains(QRegularExpression("^/assets/index-[^/]+\\.js$"))) << script;

  auto page = fw::asset_get(t, "/index.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->contains(QByteArray("src=\"") + script.c_str() + "\""));
  EXPECT_FALSE(page->contains("<script>"));  // no inline script

  auto js = fw::asset_get(t, script);
  ASSERT_TRUE(js);
  auto hashes = fw::asset_script_hashes(t, "/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "'sha256-" + QCryptographicHash::hash(*js, QCryptographicHash::Sha256).toBase64().toStdString() + "'");
  // A SHA-256 digest is 32 bytes, which is 44 characters of Base64; with "'sha256-" and the
  // closing quote, the total is 8 + 44 + 1 = 53.
  EXPECT_EQ(hashes[0].size(), 53u);

  for (const char* icon : {"/apps/alvik.png", "/apps/belvi.png", "/apps/corra.png", "/apps/dessa.png"}) {
    auto png = fw::asset_get(t, icon);
    ASSERT_TRUE(png) << icon;
    ASSERT_GT(png->size(), 24);
    EXPECT_TRUE(png->startsWith("\x89PNG"));
    // Reads a big-endian 32-bit value; offsets 16 and 20 hold a PNG's width and height, right
    // after the 8-byte signature and the IHDR chunk's length and type. The size check above
    // ensures that those bytes exist.
    auto be32 = [&](int at) { return (uchar(png->at(at)) << 24) | (uchar(png->at(at + 1)) << 16) | (uchar(png->at(at + 2)) << 8) | uchar(png->at(at + 3)); };
    EXPECT_EQ(be32(16), 192u) << icon;
    EXPECT_EQ(be32(20), 192u) << icon;
  }
}

}  // namespace
