// A port where a hostile peer sends our dials: it accepts TCP connections on
// one port of every local address, notes the address each was made to, and
// closes it, so the dial fails at once and the next one comes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace p2p::testing {

class DialCounter {
 public:
  using OnHit = std::function<void(const boost::asio::ip::address_v4&)>;
  // Without `on_hit` the addresses are kept in `hits`; with it, each is
  // handed on and nothing is kept (a peer that runs on keeps no growing list).
  explicit DialCounter(boost::asio::io_context& io, OnHit on_hit = {})
      : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0)), on_hit_(std::move(on_hit)) {
    accept();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<boost::asio::ip::address_v4> hits;

 private:
  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      boost::system::error_code ignored;
      auto to = s.local_endpoint(ignored);
      if (!ignored) {
        if (on_hit_) on_hit_(to.address().to_v4());
        else hits.push_back(to.address().to_v4());
      }
      s.close(ignored);
      accept();
    });
  }
  boost::asio::ip::tcp::acceptor acceptor_;
  OnHit on_hit_;
};

}  // namespace p2p::testing
