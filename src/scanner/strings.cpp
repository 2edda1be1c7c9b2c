/*
 * Byte-level text helpers that need no Unicode library. TrimSpace and Fields decode UTF-8 one
 * character at a time and return views into their argument, so the caller must keep that text
 * alive. CollapseSpace and LowerASCII look at ASCII bytes only and, like JoinWords, return new
 * strings.
 */
#include "scanner/strings.h"

namespace orvo::scanner {
namespace {

// Decodes the UTF-8 sequence at s[i]; sets len to its byte length (1 for an invalid byte, which
// then decodes to 0xFFFD and never counts as white space).
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E3 80 80 gives 3, then 0xC0, then 0x3000, the ideographic space.
  char32_t c = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  // Set only once every continuation byte has passed, so a broken sequence is stepped over one
  // byte at a time.
  len = n;
  return c;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of the white-space character that ends at s[end-1], or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  // Steps back over at most four bytes to reach a lead byte; end must be above 0.
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t len = 0;
  char32_t c = DecodeAt(s, start, len);
  // The character must end exactly at end. With a stray continuation byte after "a", decoding
  // starts at "a" and stops one byte short, so the result is 0.
  return start + len == end && IsSpace(c) ? len : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!IsSpace(DecodeAt(s, i, len))) break;
    i += len;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    std::size_t len = SpaceBefore(s, s.size());
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos between words and the word's first byte inside one.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    bool space = IsSpace(DecodeAt(s, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so testing single bytes cannot
  // split one. A run at either end also becomes one space rather than vanishing.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (space(s[i])) {
      while (i < s.size() && space(s[i])) ++i;
      out += ' ';
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinWords(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace orvo::scanner
