// Detached sends against a fake server on 127.0.0.1: they run without the
// caller waiting, no more than the limit at a time; the oldest waiting one
// goes when the queue is full, and each keeps its deadline.
#include "http/detached_sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>

#include "http/fake_server.hpp"

namespace http {
namespace {

using http_test::FakeServer;
using http_test::reply;
using http_test::Seen;
using namespace std::chrono_literals;

// Builds a POST whose body serves as its label in the server's list. Requests that are meant to
// time out pass a shorter deadline than the default 5 seconds.
Request post(const FakeServer& srv, std::string body, std::chrono::milliseconds timeout = 5s) {
  Request r;
  r.method = Method::post;
  r.url = srv.url("/in");
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

// Drives the io_context on the calling thread, in slices of at most 10 ms, until done() holds or
// the limit passes. The sender's callbacks therefore run inside this call. The last done() also
// counts a condition met in the final slice.
template <class F>
bool run_until(boost::asio::io_context& io, F done, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
  return done();
}

TEST(DetachedSender, SendsAndReportsEachAnswer) {
  FakeServer srv([](const Seen& s) { return reply(s.body == "bad" ? 503 : 200, "ok"); });
  boost::asio::io_context io;
  auto sender = DetachedSender::create(io.get_executor(), std::make_shared<Client>(io.get_executor()), {});
  // Needs no lock: the callbacks run on this thread, inside run_until.
  std::vector<unsigned> statuses;
  for (const char* body : {"a", "bad", "c"}) {
    // 0 stands for an exchange that failed, which would break the comparison below. A 503 is an
    // answer and arrives as a status.
    sender->send(post(srv, body), [&](base::Result<Response> r) { statuses.push_back(r ? r->status : 0); });
  }
  ASSERT_TRUE(run_until(io, [&] { return statuses.size() == 3; }));
  // The requests may overlap and end in any order, so the statuses are sorted first.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 503}));
  EXPECT_EQ(sender->in_flight(), 0u);
  EXPECT_EQ(sender->dropped(), 0u);
}

// Two in flight that are never answered, two waiting: a fifth request drops
// the oldest waiting one, and once the two time out the rest go out in order.
TEST(DetachedSender, FullQueueDropsTheOldestWaiting) {
  // Atomic because the server's thread reads it while the test's thread sets it.
  std::atomic<bool> answer{false};
  FakeServer srv([&](const Seen&) -> std::optional<std::string> {
    if (!answer) return std::nullopt;
    return reply(200, "");
  });
  boost::asio::io_context io;
  auto sender = DetachedSender::create(io.get_executor(), std::make_shared<Client>(io.get_executor()),
                                       {.what = "test push", .max_in_flight = 2, .max_waiting = 2});
  std::atomic<int> ended{0};
  auto count = [&](base::Result<Response>) { ++ended; };
  // Only the first two get the short deadline; it is their timeouts that free the places for the
  // waiting ones.
  sender->send(post(srv, "1", 300ms), count);
  sender->send(post(srv, "2", 300ms), count);
  sender->send(post(srv, "3"), count);
  sender->send(post(srv, "4"), count);
  // The counts are right before the io_context has run at all: send itself decides between
  // starting and queueing.
  EXPECT_EQ(sender->in_flight(), 2u);
  EXPECT_EQ(sender->waiting(), 2u);
  // 3 and 4 are waiting, so 3 is dropped and 5 joins behind 4: still two waiting, one dropped.
  sender->send(post(srv, "5"), count);
  EXPECT_EQ(sender->waiting(), 2u);
  EXPECT_EQ(sender->dropped(), 1u);

  // Both must have reached the server before answer changes, or they would get a reply instead of
  // being held.
  ASSERT_TRUE(run_until(io, [&] { return srv.seen().size() == 2; })) << "the first two reach the server";
  answer = true;
  // Four ends for five sends: 1 and 2 time out, 4 and 5 are answered, and the count expects
  // nothing from the dropped 3.
  ASSERT_TRUE(run_until(io, [&] { return ended == 4; })) << "the two held ones time out, the rest are answered";
  std::vector<std::string> bodies;
  for (const auto& s : srv.seen()) bodies.push_back(s.body);
  ASSERT_EQ(bodies.size(), 4u);
  // The first two start together and may arrive in either order; the last two are compared in the
  // order of arrival.
  std::sort(bodies.begin(), bodies.begin() + 2);
  EXPECT_EQ(bodies, (std::vector<std::string>{"1", "2", "4", "5"})) << "3 was the oldest waiting";
  EXPECT_EQ(sender->in_flight(), 0u);
  EXPECT_EQ(sender->waiting(), 0u);
}

TEST(DetachedSender, SenderOutlivesItsOwnerUntilTheQueueIsServed) {
  FakeServer srv([](const Seen&) { return reply(204, ""); });
  boost::asio::io_context io;
  std::atomic<int> ended{0};
  {
    // With one place in flight and an io_context that has not run yet, two requests are still
    // queued when the block gives up its pointer. The pending work must keep the sender alive for
    // all three callbacks to come.
    auto sender = DetachedSender::create(io.get_executor(), std::make_shared<Client>(io.get_executor()),
                                         {.max_in_flight = 1});
    for (int i = 0; i < 3; ++i) sender->send(post(srv, std::to_string(i)), [&](base::Result<Response>) { ++ended; });
  }
  ASSERT_TRUE(run_until(io, [&] { return ended == 3; }));
  EXPECT_EQ(srv.seen().size(), 3u);
}

}  // namespace
}  // namespace http
