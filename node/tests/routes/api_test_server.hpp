// The over-the-wire server of api/api_test_server.hpp serving the API's own
// route table, with the routes a case adds after it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/api_test_server.hpp"
#include "routes/routes.hpp"

namespace api_test {

class ApiServer : public TestServer {
 public:
  explicit ApiServer(api::ApiStateOptions options, std::vector<std::string> origins = {},
                     std::vector<api::Route> extra_routes = {}, api::ServerLimits limits = {})
      : TestServer(std::move(options), std::move(origins), table_and(std::move(extra_routes)), limits) {}

 private:
  static std::vector<api::Route> table_and(std::vector<api::Route> extra) {
    auto routes = api::route_table();
    routes.insert(routes.end(), extra.begin(), extra.end());
    return routes;
  }
};

}  // namespace api_test
