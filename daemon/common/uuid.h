#pragma once

#include <string>

namespace velk {

// A version-4 UUID from the kernel's random source, lower-case, 36 characters. A failing random
// source ends the process: an identifier that is not random must never be handed out.
std::string newUUID();

}  // namespace velk
