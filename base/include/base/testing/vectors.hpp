// Golden vectors for tests: files of tab-separated columns, one case a line,
// '#' lines for comments; the vectors were made by an independent
// implementation and are read by the tests that compare with it.
//
//   for (const auto& row : base::testing::read_vectors(dir + "/payloads.txt")) ...
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace base::testing {

// The rows of the file at `path`; an empty column stays, a missing file
// gives no rows (which the caller's count check reports).
inline std::vector<std::vector<std::string>> read_vectors(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (line.back() == '\t') cols.emplace_back();
    rows.push_back(std::move(cols));
  }
  return rows;
}

}  // namespace base::testing
