// Agent tokens: a credential for one spawned session, derived from the daemon token.
//
// A session token reads "v1." + session id + "." + base64url(HMAC-SHA256(daemon token,
// "agent-session:" + session id)), the daemon token taken without its surrounding white space.
// It names its own session, so the agent channel knows at the handshake which session the
// connection may write to, and it is recomputed from the daemon token alone: nothing is stored,
// a restart gives the same token, and changing the daemon token revokes every session token.
// Holding one proves nothing beyond that one session; the daemon token cannot be recovered
// from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// The longest session id a session token may name; spawned sessions have 36-byte UUIDs.
inline constexpr size_t maxTokenSessionID = 64;  // bytes

// The token of session sessionID (ASCII letters, digits, "-" and "_", at most
// maxTokenSessionID bytes; another id gives a token that SessionOfToken refuses). Any thread.
std::string SessionToken(std::string_view daemonToken, std::string_view sessionID);

// The session that token is good for, or nullopt when it is not a session token made from
// daemonToken (also when daemonToken is empty after trimming). Time depends only on the
// lengths, not on where a forged MAC differs. Any thread.
std::optional<std::string> SessionOfToken(std::string_view daemonToken, std::string_view token);

}  // namespace velk
