// Lexical file-path helpers (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace velk {

// Repeated "/" collapsed, "." elements removed, ".." resolved against the element before it
// (dropped at the root, kept at the front of a relative path), no trailing "/"; "." for an empty
// result.
std::string CleanPath(std::string_view p);
// A URL path: made rooted ("/" for an empty one) and cleaned as CleanPath does, except that a
// trailing "/" is kept, since in a URL it names a directory.
std::string CleanUrlPath(std::string_view p);
// Everything before the last "/", cleaned; "." when there is no "/".
std::string DirOf(std::string_view p);

}  // namespace velk
