/*
 * Wraps OpenSSL's EVP functions for SHA-256, base64 and Ed25519. Sha256 hashes incrementally, and
 * sha256_hex and digest_file hash a string or a whole file with it. A private key is the base64 of
 * a 32-byte seed, a public key the base64 of the 32 raw public bytes, and a signature the base64
 * of 64 bytes. generate_key_pair, public_key_of and sign_message all rebuild the key from the seed
 * through private_key. verify_signature checks both sizes before asking OpenSSL.
 */
#include "kalo/updates/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <fstream>
#include <vector>

namespace kalo::updates {

namespace {

// The raw sizes of an Ed25519 key and signature.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The decoded seed must be exactly 32 bytes before OpenSSL is asked to build a key from it.
Result<Pkey> private_key(std::string_view base64) {
  auto seed = base64_decode(base64);
  if (!seed || seed->size() != kKeyBytes) return fail("The private key is not a base64 Ed25519 key");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(*seed), seed->size()));
  if (!key) return fail("The private key is not a base64 Ed25519 key");
  return key;
}

}  // namespace

// Owns the digest context, which is freed along with the Sha256.
struct Sha256::State {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->ctx.get(), data, size); }

// The digest is finalised here, so hex belongs after the last update. Each byte becomes two
// lowercase digits, high half first: 0xa5 gives "a5", and 32 bytes give 64 characters.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read " + path.string());
  Sha256 h;
  FileDigest d;
  std::vector<char> buffer(1 << 16);
  // The last read of a file fails with a partial count, which is still hashed and counted. The end
  // of the file sets the fail bit, so only bad() means a read error.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    h.update(buffer.data(), n);
    d.size += n;
  }
  if (in.bad()) return fail("Cannot read " + path.string());
  d.sha256 = h.hex();
  return d;
}

std::string base64_encode(std::string_view bytes) {
  // Every 3 bytes, rounded up, take 4 characters: 5 bytes take 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() % 4 != 0) return fail("not base64");
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return fail("not base64");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                static_cast<int>(text.size()));
  if (n < 0) return fail("not base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

// The new seed goes through the same key building as a stored private key, so the returned pair is
// one that public_key_of and sign_message accept.
Result<KeyPair> generate_key_pair() {
  std::string seed(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1)
    return fail("No random bytes for a new key");
  KeyPair pair{base64_encode(seed), {}};
  auto pub = public_key_of(pair.private_key);
  if (!pub) return fail(pub.error());
  pair.public_key = std::move(*pub);
  return pair;
}

Result<std::string> public_key_of(std::string_view private_key_base64) {
  auto key = private_key(private_key_base64);
  if (!key) return fail(key.error());
  std::string raw(kKeyBytes, '\0');
  std::size_t length = raw.size();
  // length goes in as the buffer's room and comes back as the key's size.
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1)
    return fail("The private key is not a base64 Ed25519 key");
  raw.resize(length);
  return base64_encode(raw);
}

Result<std::string> sign_message(std::string_view private_key_base64, std::string_view message) {
  auto key = private_key(private_key_base64);
  if (!key) return fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  std::size_t length = signature.size();
  // Ed25519 signs in one pass with no separate digest, so no digest is given to the init and the
  // whole message goes to EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes_of(message),
                     message.size()) != 1)
    return fail("Signing failed");
  signature.resize(length);
  return base64_encode(signature);
}

// Three failures are told apart: a public key that is not 32 bytes, a signature that is not 64
// bytes, and a signature that does not match.
Status verify_signature(std::string_view public_key_base64, std::string_view message,
                        std::string_view signature_base64) {
  auto raw_key = base64_decode(public_key_base64);
  if (!raw_key || raw_key->size() != kKeyBytes) return fail("The update key is not a base64 Ed25519 public key");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*raw_key), raw_key->size()));
  if (!key) return fail("The update key is not a base64 Ed25519 public key");
  auto signature = base64_decode(signature_base64);
  if (!signature || signature->size() != kSignatureBytes) return fail("The feed's signature is malformed");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), bytes_of(*signature), signature->size(), bytes_of(message), message.size()) != 1)
    return fail("The feed's signature does not match the update key");
  return success();
}

}  // namespace kalo::updates
