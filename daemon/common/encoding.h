// Byte-to-text encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Standard base64 ("+", "/"), padded with "=".
std::string base64(std::string_view data);
// URL- and file-name-safe base64 ("-", "_"), without padding: safe in a query, a header and an
// environment variable as it stands.
std::string base64url(std::string_view data);
// Decodes standard base64 (padding optional); nullopt for any other character or a length no
// encoding gives. For credentials a client sends (HTTP Basic).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace velk
