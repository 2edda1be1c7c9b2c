/*
 * Turns bytes into text and back by moving bits through a small integer accumulator. Both base64
 * variants share one encoder and one decoder that differ only in alphabet and padding; the
 * standard decoder first removes line breaks and padding, because the shared one accepts alphabet
 * characters alone. Base32 and query escaping only encode.
 */
#include "base/encoding.h"

#include <array>
#include <cctype>

namespace orvo::base {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    // One leftover byte gives two characters and "==", two give three characters and "=".
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Decodes a sequence of alphabet characters without padding (length 4n, 4n+2 or 4n+3).
std::optional<std::string> decode64(std::string_view text, std::string_view alphabet) {
  std::array<int8_t, 256> index;
  index.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) index[uint8_t(alphabet[k])] = int8_t(k);
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = index[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared: they shift out of the unsigned value, and the 0xFF mask below
    // hides the rest.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode64(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode64(data, kURL, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Checked before the padding is stripped, so "Zg" fails while "Zg==" decodes to "f".
  if (clean.size() % 4 != 0) return std::nullopt;
  // At most two "=" are removed; a third, or one further inside, stays and fails in decode64 as a
  // foreign character.
  std::size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  return decode64(std::string_view(clean).substr(0, clean.size() - pad), kStd);
}

std::optional<std::string> Base64URLDecode(std::string_view text) { return decode64(text, kURL); }

std::string Base32LowerEncode(std::string_view data) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = acc << 8 | uint8_t(c);
    bits += 8;
    // Up to 4 bits may be waiting when 8 more arrive, so one byte can yield two characters.
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // The last bits are padded with zeros on the right: the byte 0xFF gives "7", then 111 becomes
  // 11100, which is "4".
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, since a negative char would be invalid for isalnum and would index outside hex; the
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace orvo::base
