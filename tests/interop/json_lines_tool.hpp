// The main loop of the cross-check tools: a JSON document a line on standard
// input, and for each the answer of the mode named on the command line, a
// line on standard output. An exception thrown for a line becomes that line's
// answer, so one bad input never ends the run.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

namespace interop {

using Mode = std::function<nlohmann::json(const nlohmann::json&)>;

inline int run_json_lines(int argc, char** argv, std::string_view usage, const std::map<std::string, Mode>& modes,
                          const std::function<nlohmann::json(const std::exception&)>& refused) {
  if (argc != 2) {
    std::cerr << "usage: " << usage << " < json-lines\n";
    return 2;
  }
  auto mode = modes.find(argv[1]);
  if (mode == modes.end()) {
    std::cerr << "unknown mode " << argv[1] << "\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json out;
    try {
      out = mode->second(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      out = refused(e);
    }
    std::cout << out.dump() << "\n";
  }
  return 0;
}

}  // namespace interop
