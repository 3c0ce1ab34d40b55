#include "orvo_leave_back_support/cloud/utf8_decode.h"

#include <cstdint>

namespace orvo {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the sequence a lead byte opens, and the range its second byte must
// fall in (the ranges of the well-formed byte sequences table); 0 for a byte
// that cannot open a sequence.
struct Lead {
  int length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

Lead lead_of(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte >= 0xE1 && byte <= 0xEC) return {3, 0x80, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};  // above 9F would be a surrogate
  if (byte >= 0xEE && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};  // above 8F would pass U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const Lead lead = lead_of(byte);
    if (lead.length == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; the first that does not fit is
    // not consumed and starts the next round.
    std::size_t taken = 1;
    bool complete = true;
    for (int k = 1; k < lead.length; ++k) {
      if (i + taken >= n) {
        complete = false;
        break;
      }
      const auto next = static_cast<std::uint8_t>(bytes[i + taken]);
      const std::uint8_t low = k == 1 ? lead.second_low : 0x80;
      const std::uint8_t high = k == 1 ? lead.second_high : 0xBF;
      if (next < low || next > high) {
        complete = false;
        break;
      }
      ++taken;
    }
    if (complete) {
      out.append(bytes.substr(i, taken));
    } else {
      out.append(REPLACEMENT);
    }
    i += taken;
  }
  return out;
}

}  // namespace orvo
