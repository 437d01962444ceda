// Double-quoted texts with Go-style escapes, as option defaults and number
// parse errors show the text they are about.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(const std::string& text);

// A text that came from a peer or a file, made safe to show on a console or
// in the system log: control characters (C0, DEL and the UTF-8 forms of
// C1) are shown as \xNN; everything else is kept as it is.
std::string DisplayText(std::string_view text);

}  // namespace base
