/*
 * Parses minisign public keys and signatures and checks data against them with libsodium's
 * Ed25519. Both decoders pass their input through file_text, so a file's text or that text
 * base64-encoded is accepted, then pull fixed-size binary fields out of its base64 lines.
 * verify_bytes and verify_file keep one order: check_key, then the signature over the data or its
 * BLAKE2b digest, and only when that holds, check_global over the signature and trusted comment.
 */
#include "framework/minisign.h"

#include <sodium.h>

#include <QFile>

#include <cstring>
#include <vector>

namespace fw::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init runs once, on the first call, under thread-safe static initialisation; it returns 1
// when the library is already started, which still counts as ready.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The buffer is as long as the text, always enough since decoding shrinks it; the end check
// rejects text with anything left undecoded after the base64.
std::optional<std::vector<unsigned char>> base64(std::string_view text) {
  text = trim(text);
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Drops one carriage return per line, and a final line feed adds no empty line: "a\r\nb\n" gives
// "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Files travel base64-encoded in settings and release descriptions.
std::string file_text(std::string_view text) {
  // A text that starts with the untrusted comment is returned untrimmed; otherwise it is tried as
  // base64 of a file, and anything else, such as a lone key line, comes back unchanged.
  std::string_view t = trim(text);
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return std::string(text);
  if (auto bytes = base64(t)) {
    std::string decoded(bytes->begin(), bytes->end());
    if (std::string_view(decoded).substr(0, kUntrusted.size()) == kUntrusted) return decoded;
  }
  return std::string(text);
}

// The global signature covers the 64 signature bytes followed by the trusted comment, so an edited
// trusted comment fails here even when the data's signature holds.
std::optional<std::string> check_global(const Signature& sig, const PublicKey& key) {
  std::vector<unsigned char> signed_part(sig.sig.begin(), sig.sig.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_sig.data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return "the signature's trusted comment does not verify";
  return std::nullopt;
}

std::optional<std::string> check_key(const Signature& sig, const PublicKey& key) {
  if (!sodium_ready()) return "the signature library cannot start";
  if (sig.key_id != key.id) return "the package is signed by another key";
  return std::nullopt;
}

}  // namespace

std::optional<PublicKey> decode_public_key(std::string_view text, std::string* error) {
  std::string file = file_text(text);
  auto ls = lines(file);
  std::string_view key_line;
  // With a comment line the key is the second line; without one only a single-line text counts,
  // and a longer one leaves the key line empty, which fails below.
  if (!ls.empty() && trim(ls[0]).substr(0, kUntrusted.size()) == kUntrusted) {
    if (ls.size() >= 2) key_line = ls[1];
  } else if (ls.size() == 1) {
    key_line = ls[0];
  }
  auto bytes = base64(key_line);
  // 42 bytes: the two-byte tag "Ed", the 8-byte key id (bytes 2 to 9) and the 32-byte key (bytes
  // 10 to 41).
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    if (error) *error = "invalid update public key: it cannot be decoded";
    return std::nullopt;
  }
  PublicKey k;
  std::memcpy(k.id.data(), bytes->data() + 2, 8);
  std::memcpy(k.key.data(), bytes->data() + 10, 32);
  return k;
}

std::optional<Signature> decode_signature(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Signature> {
    if (error) *error = std::string("invalid package signature: ") + why;
    return std::nullopt;
  };
  std::string file = file_text(text);
  auto ls = lines(file);
  if (ls.size() < 4 || ls[0].substr(0, kUntrusted.size()) != kUntrusted) return fail("it cannot be decoded");
  auto sig = base64(ls[1]);
  // 74 bytes: a two-byte tag, the 8-byte key id and the 64-byte signature; "Ed" marks the form
  // over the data, "ED" the prehashed form.
  if (!sig || sig->size() != 74) return fail("it cannot be decoded");
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
  else return fail("unknown signature algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.sig.data(), sig->data() + 10, 64);
  if (ls[2].substr(0, kTrusted.size()) != kTrusted) return fail("no trusted comment");
  // Kept byte for byte after the prefix, since check_global verifies exactly this text.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64(ls[3]);
  if (!global || global->size() != 64) return fail("it cannot be decoded");
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

std::optional<std::string> verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key) {
  if (auto e = check_key(sig, key)) return e;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.sig.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.sig.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return "the package's signature does not verify";
  return check_global(sig, key);
}

std::optional<std::string> verify_file(const QString& path, const Signature& sig, const PublicKey& key) {
  if (auto e = check_key(sig, key)) return e;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "cannot read the package: " + f.errorString().toStdString();
  int rc;
  // The hash takes the file in 1 MiB blocks; a read error midway returns at once with the file's
  // error text.
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> block(1 << 20);
    for (;;) {
      qint64 n = f.read(block.data(), static_cast<qint64>(block.size()));
      if (n < 0) return "cannot read the package: " + f.errorString().toStdString();
      if (n == 0) break;
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), static_cast<size_t>(n));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    rc = crypto_sign_verify_detached(sig.sig.data(), digest, sizeof digest, key.key.data());
  } else {
    // The legacy form signs the whole file: map it rather than read it into memory.
    const qint64 size = f.size();
    // An empty file is not mapped; its signature is checked over zero bytes at a static byte, so
    // the pointer passed is never null.
    uchar* map = size > 0 ? f.map(0, size) : nullptr;
    if (size > 0 && !map) return "cannot read the package: " + f.errorString().toStdString();
    static const unsigned char empty = 0;
    rc = crypto_sign_verify_detached(sig.sig.data(), map ? map : &empty, static_cast<unsigned long long>(size),
                                     key.key.data());
    if (map) f.unmap(map);
  }
  if (rc != 0) return "the package's signature does not verify";
  return check_global(sig, key);
}

}  // namespace fw::minisign
