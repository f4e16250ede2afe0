#pragma once
// Minisign signatures (Ed25519; the legacy form over the file, the prehashed
// form over its BLAKE2b-512 digest), checked with libsodium.

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fw::minisign {

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_sig{};
};

// A public key given as the base64 text of a public-key file, as the file's
// text, or as its key line alone.
std::optional<PublicKey> decode_public_key(std::string_view text, std::string* error);
// A signature given as the base64 text of a signature file, or as the file's text.
std::optional<Signature> decode_signature(std::string_view text, std::string* error);

// The file's contents checked against the signature, then the trusted
// comment's own signature. The file is read in blocks (the legacy form maps
// it), never loaded whole. Nothing on success, else why not.
std::optional<std::string> verify_file(const QString& path, const Signature& sig, const PublicKey& key);
std::optional<std::string> verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key);

}  // namespace fw::minisign
