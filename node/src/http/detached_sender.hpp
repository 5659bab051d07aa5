// DetachedSender: requests sent without waiting for their answer, for
// pushes that nobody awaits (aggregator records, app webhook posts).
//
// `send` returns at once. At most `max_in_flight` exchanges run at a time;
// further requests wait in order, at most `max_waiting` of them. When that
// queue is full the oldest waiting request is dropped: a receiver that has
// stopped answering costs a bounded number of sockets and bytes, however
// much the node has to report, and what goes out once it answers again is
// the newest. The first drop of a stretch is logged as a warning and every
// drop is counted; when every request has ended again an info line says
// how many were lost. Each request keeps its own deadline (`Request::timeout`).
//
//   auto pushes = http::DetachedSender::create(ex, client, {.what = "Aggregator push"});
//   pushes->send(std::move(request), [](base::Result<http::Response> r) { ... });
//
// Safe to call from any thread; the callback runs on a thread of the
// executor once the exchange has ended (never for a dropped request).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "http/client.hpp"

namespace http {

class DetachedSender : public std::enable_shared_from_this<DetachedSender> {
 public:
  using Done = std::function<void(base::Result<Response>)>;

  struct Options {
    std::string what = "Outbound request";  // names the requests in the drop lines
    size_t max_in_flight = 16;
    size_t max_waiting = 256;
    const base::Logger* log = nullptr;  // none: the http module's target
  };

  static std::shared_ptr<DetachedSender> create(boost::asio::any_io_executor ex, std::shared_ptr<const Client> client,
                                                Options options);

  void send(Request request, Done done = {});

  size_t in_flight() const;
  size_t waiting() const;
  // Requests dropped since the sender was made.
  uint64_t dropped() const;

 private:
  struct Item {
    Request request;
    Done done;
  };

  DetachedSender(boost::asio::any_io_executor ex, std::shared_ptr<const Client> client, Options options);
  boost::asio::awaitable<void> drain(std::shared_ptr<DetachedSender> self, Item first);
  const base::Logger& log() const;

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Client> client_;
  Options options_;
  mutable std::mutex mu_;
  std::deque<Item> waiting_;
  size_t in_flight_ = 0;
  uint64_t dropped_ = 0;
  uint64_t dropped_in_stretch_ = 0;
};

}  // namespace http
