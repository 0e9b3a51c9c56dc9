// A state as results hand it out: (name, value) pairs in slot order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dsl/value.h"

namespace qv {

using NamedState = std::vector<std::pair<std::string, Value>>;

}  // namespace qv
