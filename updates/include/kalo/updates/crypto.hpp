// SHA-256 and Ed25519 over OpenSSL, and the base64 form of keys and signatures.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::updates {

// Incremental SHA-256; hex() gives the lower-case digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
// Size and SHA-256 of a file, read in pieces.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
Result<FileDigest> digest_file(const std::filesystem::path& path);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

struct KeyPair {
  std::string private_key;  // base64 of the 32-byte seed
  std::string public_key;   // base64 of the 32-byte public key
};
Result<KeyPair> generate_key_pair();
Result<std::string> public_key_of(std::string_view private_key_base64);
// The base64 signature of message.
Result<std::string> sign_message(std::string_view private_key_base64, std::string_view message);
// Success only when signature_base64 is a valid signature of message by the key.
Status verify_signature(std::string_view public_key_base64, std::string_view message,
                        std::string_view signature_base64);

}  // namespace kalo::updates
