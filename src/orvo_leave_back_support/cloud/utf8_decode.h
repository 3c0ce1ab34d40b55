#pragma once

#include <string>
#include <string_view>

namespace orvo {

// Turns bytes that should be UTF-8 into valid UTF-8. Every ill-formed
// sequence becomes U+FFFD: one replacement for each maximal subpart (the
// longest prefix of a well-formed sequence, or a single byte that cannot start
// one), as the Unicode standard recommends and as common decoders do, so
// "\xE2\x82" gives one U+FFFD and "\xFF\xFE" gives two. Surrogates (ED A0..BF),
// overlong forms and values above U+10FFFF count as ill-formed. Never fails.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace orvo
