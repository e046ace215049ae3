/*
 * Makes and checks session tokens without storing them: SessionOfToken splits a token, recomputes
 * the MAC for the id it names and compares the two. Both directions trim the daemon token and go
 * through mac, so they must change together or issued tokens stop matching.
 */
#include "common/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "common/encoding.h"
#include "common/env.h"

namespace velk {

namespace {

constexpr std::string_view tokenVersion = "v1.";
constexpr std::string_view macContext = "agent-session:";

bool validSessionID(std::string_view id) {
  return !id.empty() && id.size() <= maxTokenSessionID &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

std::string mac(std::string_view key, std::string_view sessionID) {
  std::string message(macContext);
  message += sessionID;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A key of zero length is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const char empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n)) {
    return {};
  }
  return base64url(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace

std::string SessionToken(std::string_view daemonToken, std::string_view sessionID) {
  std::string token(tokenVersion);
  token += sessionID;
  token += '.';
  token += mac(TrimSpace(daemonToken), sessionID);
  return token;
}

std::optional<std::string> SessionOfToken(std::string_view daemonToken, std::string_view token) {
  std::string_view key = TrimSpace(daemonToken);
  // HMAC accepts an empty key, so without this test a token could be made without knowing any
  // secret.
  if (key.empty() || !token.starts_with(tokenVersion)) return std::nullopt;
  token.remove_prefix(tokenVersion.size());
  // Neither a valid id nor base64url contains a dot, so "v1.ab.XYZ" splits into "ab" and "XYZ"; a
  // further dot lands in the id and is refused there.
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view id = token.substr(0, dot);
  if (!validSessionID(id)) return std::nullopt;
  std::string want = mac(key, id);
  // mac returns an empty string when HMAC fails; unchecked, it would equal the empty MAC of a
  // token ending in ".".
  if (want.empty() || !ConstantTimeEqual(token.substr(dot + 1), want)) return std::nullopt;
  return std::string(id);
}

}  // namespace velk
