// Lexical file-path helpers (no file system access).
#pragma once

#include <string>

namespace velk {

// Repeated separators collapsed, "." and ".." resolved lexically; "." for an empty result.
std::string CleanPath(const std::string& p);
// Everything before the last "/", cleaned; "." when there is no "/".
std::string DirOf(const std::string& p);

}  // namespace velk
