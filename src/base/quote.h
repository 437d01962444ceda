// Double-quoted texts with Go-style escapes, as option defaults and number
// parse errors show the text they are about.
#pragma once

#include <string>

namespace base {

std::string Quote(const std::string& text);

}  // namespace base
