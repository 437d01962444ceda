#include <cctype>

#include "gi/gi.h"

namespace gi {

// The same test as kValidSerialPattern, without building a pattern matcher
// at start-up.
bool IsValidSerial(std::string_view serial) {
    if (serial.size() < 2) return false;
    for (char c : serial) {
        if (c != ':' && std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

}  // namespace gi
