#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo {

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);

// Accepts only what base64_encode writes: the standard alphabet, a length
// that is a multiple of four, "=" only as the last one or two characters.
// Anything else (blanks and line breaks included) throws
// std::invalid_argument.
std::string base64_decode(std::string_view text);

}  // namespace orvo
