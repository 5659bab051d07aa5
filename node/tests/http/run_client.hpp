// Runs client exchanges to their end in a test, and a resolver that answers
// from a table (each lookup of a host takes its next answer, the last one
// repeating), as a DNS server that changes its mind would.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "support/run_coroutine.hpp"

namespace http_test {

// One exchange on a fresh context, bounded at 10 s of the test's own.
inline base::Result<http::Response> fetch(http::Request request, http::ClientOptions options = {}) {
  boost::asio::io_context io;
  http::Client client(io.get_executor(), std::move(options));
  auto done = test_support::run_for(io, client.send(std::move(request)), std::chrono::seconds(10));
  if (!done) return base::fail("the exchange did not end");
  return *std::move(done);
}

class TableResolver final : public http::Resolver {
 public:
  // Empty answers list: the lookup never answers.
  void answer(const std::string& host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lk(mu_);
    table_[host] = std::move(answers);
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

  boost::asio::awaitable<base::Result<http::Addresses>> resolve(std::string host, uint16_t port) override {
    std::vector<std::string> texts;
    bool known = false;
    bool hang = false;
    {
      std::lock_guard lk(mu_);
      asked_.push_back(host + ":" + std::to_string(port));
      auto it = table_.find(host);
      if (it != table_.end()) {
        known = true;
        auto& answers = it->second;
        size_t n = served_[host]++;
        if (answers.empty()) {
          hang = true;
        } else {
          texts = answers[std::min(n, answers.size() - 1)];
        }
      }
    }
    if (hang) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    if (!known) co_return base::fail("Name or service not known");
    http::Addresses out;
    for (const auto& t : texts) out.push_back(boost::asio::ip::make_address(t));
    co_return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::vector<std::string>>> table_;
  std::map<std::string, size_t> served_;
  std::vector<std::string> asked_;
};

}  // namespace http_test
