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

inline void report_setting(const char* variable, const char* value, std::string_view answer) {
  std::string line = std::string("tarnu_vec: ") + variable + "=" + value;
  line += answer;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace tarnu_vec
