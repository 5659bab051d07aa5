// The README's API reference against the route table the program serves: an
// agent developer reads the README, not routes.cpp, so every route must be
// there with its method, path and tier, and every route written there must
// be served. The comparison reads the table the server is handed
// (api::route_table()), so a route added, moved to another tier or dropped
// fails here until the README says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "routes/routes.hpp"

namespace {

constexpr std::string_view kSection = "## Local API reference";
constexpr std::string_view kTiersHeading = "### Access tiers";
constexpr std::string_view kRoutesHeading = "### Routes";
constexpr std::string_view kStreamsHeading = "### Streams";

// The word the README's tier table gives each tier. No default: a new tier
// does not compile until it has a word, and so a row in the tier table.
std::string_view tier_word(api::Tier tier) {
  switch (tier) {
    case api::Tier::open: return "public";
    case api::Tier::read: return "read";
    case api::Tier::ws_read: return "read-ws";
    case api::Tier::master: return "master";
    case api::Tier::node_send: return "master-send";
    case api::Tier::hosted: return "hosted";
  }
  return "?";
}

std::string read_readme() {
  std::ifstream in(std::string(PELLUM_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '`')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '`')) s.remove_suffix(1);
  return s;
}

// The cells of a table line "| a | b | ... |", code marks and spaces trimmed.
std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> out;
  line = line.substr(1);
  while (!line.empty()) {
    auto bar = line.find('|');
    if (bar == std::string_view::npos) break;
    out.emplace_back(trim(line.substr(0, bar)));
    line = line.substr(bar + 1);
  }
  return out;
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::pair<int, std::vector<std::string>>> rows;  // line number (from 1), cells
};

// The first table under `heading` inside the API reference section.
std::expected<Table, std::string> table_under(std::string_view readme, std::string_view heading) {
  const auto lines = lines_of(readme);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != kSection) ++i;
  if (i == lines.size()) return std::unexpected("no \"" + std::string(kSection) + "\" section");
  for (++i; i < lines.size() && lines[i] != heading; ++i) {
    if (lines[i].starts_with("## ")) break;
  }
  if (i == lines.size() || lines[i] != heading) return std::unexpected("no \"" + std::string(heading) + "\" in the section");
  for (++i; i < lines.size() && !lines[i].starts_with("|"); ++i) {
    if (lines[i].starts_with("#")) return std::unexpected("no table under \"" + std::string(heading) + "\"");
  }
  if (i + 1 >= lines.size() || !lines[i + 1].starts_with("|---"))
    return std::unexpected("no table under \"" + std::string(heading) + "\"");
  Table table;
  table.header = cells_of(lines[i]);
  for (i += 2; i < lines.size() && lines[i].starts_with("|"); ++i) {
    table.rows.emplace_back(static_cast<int>(i + 1), cells_of(lines[i]));
  }
  return table;
}

// What differs between the README's route table and `routes`, one line a
// fault; empty when they agree.
std::vector<std::string> compare_routes(std::string_view readme, const std::vector<api::Route>& routes) {
  auto table = table_under(readme, kRoutesHeading);
  if (!table) return {table.error()};
  const std::vector<std::string> want_header = {"method", "path", "tier", "what it does"};
  if (table->header != want_header) return {"the route table's columns are not method | path | tier | what it does"};

  std::vector<std::string> faults;
  std::map<std::string, std::pair<std::string, int>> documented;  // "GET /peers" -> tier word, line
  for (const auto& [line, cells] : table->rows) {
    const std::string where = "README.md:" + std::to_string(line) + ": ";
    if (cells.size() != 4 || cells[3].empty()) {
      faults.push_back(where + "a row without its four cells");
      continue;
    }
    const std::string key = cells[0] + " " + cells[1];
    if (!documented.emplace(key, std::pair{cells[2], line}).second) faults.push_back(where + key + " is written twice");
  }
  std::set<std::string> served;
  for (const auto& route : routes) {
    const std::string key = std::string(route.method) + " " + std::string(route.path);
    served.insert(key);
    auto it = documented.find(key);
    if (it == documented.end()) {
      faults.push_back(key + " (tier " + std::string(tier_word(route.tier)) + ") is not in the README's route table");
    } else if (it->second.first != tier_word(route.tier)) {
      faults.push_back("README.md:" + std::to_string(it->second.second) + ": " + key + " is written with tier " +
                       it->second.first + ", the route's tier is " + std::string(tier_word(route.tier)));
    }
  }
  for (const auto& [key, doc] : documented) {
    if (!served.contains(key)) faults.push_back("README.md:" + std::to_string(doc.second) + ": " + key + " is no route of the API");
  }
  return faults;
}

std::string joined(const std::vector<std::string>& faults) {
  std::string out;
  for (const auto& f : faults) out += "  " + f + "\n";
  return out;
}

TEST(ApiReference, ReadmeRouteTableIsTheProgramsTable) {
  const std::string readme = read_readme();
  ASSERT_FALSE(readme.empty()) << "README.md not read from " << PELLUM_SOURCE_DIR;
  const auto faults = compare_routes(readme, api::route_table());
  EXPECT_TRUE(faults.empty()) << "README.md's route table differs from api::route_table():\n" << joined(faults);
}

// Every tier a route has is explained in the tier table, and every stream is
// described, by its path, under the streams heading.
TEST(ApiReference, ReadmeExplainsEveryTierAndStream) {
  const std::string readme = read_readme();
  auto tiers = table_under(readme, kTiersHeading);
  ASSERT_TRUE(tiers) << tiers.error();
  std::set<std::string> explained;
  for (const auto& row : tiers->rows) {
    if (!row.second.empty()) explained.insert(row.second[0]);
  }
  const auto lines = lines_of(readme);
  auto streams_at = std::find(lines.begin(), lines.end(), kStreamsHeading);
  ASSERT_NE(streams_at, lines.end()) << "no \"" << kStreamsHeading << "\"";
  std::set<std::string> described;
  for (auto it = streams_at + 1; it != lines.end() && !it->starts_with("#"); ++it) {
    if (!it->starts_with("- `/ws/")) continue;
    const std::string_view item(*it);
    const auto end = item.find_first_of("?`", 3);
    described.emplace(item.substr(3, end - 3));
  }
  int streams = 0;
  for (const auto& route : api::route_table()) {
    const std::string key = std::string(route.method) + " " + std::string(route.path);
    EXPECT_TRUE(explained.contains(std::string(tier_word(route.tier))))
        << key << ": tier " << tier_word(route.tier) << " is not in the README's tier table";
    if (!route.path.starts_with("/ws/")) continue;
    ++streams;
    EXPECT_TRUE(described.contains(std::string(route.path))) << key << " is not described under " << kStreamsHeading;
  }
  EXPECT_EQ(described.size(), static_cast<std::size_t>(streams)) << "a stream described that the API does not serve";
}

// The comparison itself: each way a row can be wrong, made by editing one
// line of the real README, is found and named.
TEST(ApiReference, EachWrongRowIsFound) {
  const std::string readme = read_readme();
  ASSERT_TRUE(compare_routes(readme, api::route_table()).empty());
  const std::string peers = "| GET | `/peers` | read |";
  const std::string shared = "| PATCH | `/tasks/log/{id}/shared` | read |";
  const std::string remove = "| DELETE | `/admin/exempt/{agent_id}` | master |";
  const std::string inbox = "| GET | `/ws/inbox` | read-ws |";
  const struct {
    const char* what;
    std::string row;          // the start of the line edited
    std::string replacement;  // of that start; "-" drops the line, "+" writes it twice
    std::vector<std::string> found;
  } cases[] = {
      {"a row missing", peers, "-", {"GET /peers (tier read) is not in the README's route table"}},
      {"another tier", shared, "| PATCH | `/tasks/log/{id}/shared` | master |",
       {"PATCH /tasks/log/{id}/shared is written with tier master, the route's tier is read"}},
      {"another method", remove, "| GET | `/admin/exempt/{agent_id}` | master |",
       {"DELETE /admin/exempt/{agent_id} (tier master) is not in the README's route table",
        "GET /admin/exempt/{agent_id} is no route of the API"}},
      {"another path", inbox, "| GET | `/ws/inbox/` | read-ws |",
       {"GET /ws/inbox (tier read-ws) is not in the README's route table", "GET /ws/inbox/ is no route of the API"}},
      {"a route that is not served", peers, "| GET | `/health` | public | liveness |\n" + peers,
       {"GET /health is no route of the API"}},
      {"a row twice", peers, "+", {"GET /peers is written twice"}},
      {"a row without its description", peers, "| GET | `/peers` | read | |\n" + peers,
       {"a row without its four cells"}},
      {"the table moved out of the section", "### Routes", "### Route list", {"no \"### Routes\" in the section"}},
  };
  for (const auto& c : cases) {
    std::string edited = readme;
    const auto at = edited.find("\n" + c.row);
    ASSERT_NE(at, std::string::npos) << c.what << ": no line starting " << c.row;
    const auto start = at + 1;
    const auto end = edited.find('\n', start) + 1;
    if (c.replacement == "-") {
      edited.erase(start, end - start);
    } else if (c.replacement == "+") {
      edited.insert(start, edited.substr(start, end - start));
    } else {
      edited.replace(start, c.row.size(), c.replacement);
    }
    const auto faults = compare_routes(edited, api::route_table());
    EXPECT_EQ(faults.size(), c.found.size()) << c.what << ":\n" << joined(faults);
    for (const auto& want : c.found) {
      const bool named = std::any_of(faults.begin(), faults.end(), [&](const std::string& f) { return f.ends_with(want); });
      EXPECT_TRUE(named) << c.what << ": \"" << want << "\" not among:\n" << joined(faults);
    }
  }
}

}  // namespace
