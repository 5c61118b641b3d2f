// Answers to settings read from environment variables.
//
// A setting that is refused, or that takes effect other than as written, is
// answered on standard error with one line, "tarnu_vec: NAME=value" and what the
// process does instead, written in one call so that it stays whole beside other
// threads' output. Each setting is read once per process, so its line appears
// once.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnu_vec {

// The value as it may stand in one line of a terminal: printable ASCII as it
// is, any other byte as \xNN, and no more than 64 bytes of it.
inline std::string printable_value(std::string_view value) {
  constexpr std::size_t SHOWN = 64;
  std::string shown;
  for (const char c : value.substr(0, SHOWN)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      constexpr const char* HEX = "0123456789abcdef";
      shown += {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]};
    }
  }
  if (value.size() > SHOWN) shown += "...";
  return shown;
}

inline void report_setting(const char* variable, const char* value, std::string_view answer) {
  std::string line = std::string("tarnu_vec: ") + variable + "=" + printable_value(value);
  line += answer;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace tarnu_vec
