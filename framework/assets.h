#pragma once
// Compressed files compiled into the program, served by the asset protocol.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct AssetEntry {
  std::string_view path;        // "/index.html"
  const unsigned char* data;    // Brotli stream
  std::size_t size;
};

struct ScriptHashes {
  std::string_view page;                 // "/index.html"
  std::vector<std::string_view> hashes;  // "'sha256-…'"
};

// A perfect-hash table made by the build: slot = hash(seed, key) % slot_count.
struct AssetTable {
  const AssetEntry* entries;
  std::size_t entry_count;
  const int* slot_table;  // entry index per slot, -1 for an empty slot
  std::size_t slot_count;
  std::uint64_t seed;
  std::vector<std::string_view> global_script_hashes;
  std::vector<ScriptHashes> page_script_hashes;
};

// The table's hash: FNV-1a over the key, started from the seed.
std::uint64_t asset_hash(std::uint64_t seed, std::string_view key);

// Plain bytes of one file, or nothing when absent or when its data does not decompress.
std::optional<QByteArray> asset_get(const AssetTable& table, std::string_view key);

// Decompresses a whole Brotli stream; nothing on any decoding error.
std::optional<QByteArray> brotli_decompress(const unsigned char* data, std::size_t size);

// The script hashes of a page: the every-page ones, then the page's own.
std::vector<std::string> asset_script_hashes(const AssetTable& table, std::string_view page);

struct ServedAsset {
  std::string key;
  QByteArray bytes;
  QByteArray mime;
};

// Maps a request path to a file: the path, path + ".html", path + "/index.html",
// then "index.html". Query and fragment must already be gone.
std::optional<ServedAsset> asset_resolve(const AssetTable& table, const QString& request_path);

// The policy text with the page's script hashes added to script-src.
std::string csp_text(const std::map<std::string, std::string>& policy, const std::vector<std::string>& script_hashes);

// Puts the policy into the page as the first element of its head.
QByteArray inject_csp_meta(const QByteArray& html, const std::string& policy);

QByteArray asset_mime(std::string_view key);

}  // namespace fw
