// Small text helpers shared across the daemon.
#pragma once

#include <string_view>

namespace velk {

// True when a and b are equal but for the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace velk
