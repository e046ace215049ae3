/*
 * Cleans paths purely as text by keeping a stack of elements and joining it again. The URL and
 * directory variants prepare their input, pass it through CleanPath and return or adjust the
 * result.
 */
#include "common/path.h"

#include <vector>

#include "common/text.h"

namespace velk {

std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  ForEachPart(p, '/', [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      // A kept ".." must not be cancelled by the next one: "../../a" stays as it is, "a/../../b"
      // gives "../b" and "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      return;
    }
    parts.push_back(seg);
  });
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string CleanUrlPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out = CleanPath(p.front() == '/' ? std::string(p) : "/" + std::string(p));
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string DirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the substring so that "/a" gives "/" and not ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

}  // namespace velk
