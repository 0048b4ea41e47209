#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lines of a text whose lines are joined by CR LF (the last line has no break).
inline std::vector<std::string> SplitCrLfLines(std::string_view Text) {
  std::vector<std::string> Result;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t Break = Text.find("\r\n", Start);
    Result.emplace_back(Text.substr(Start, Break == std::string_view::npos ? std::string_view::npos : Break - Start));
    if (Break == std::string_view::npos) return Result;
    Start = Break + 2;
  }
}
