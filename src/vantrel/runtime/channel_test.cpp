// Tests of the channels' batched operations (taking or sending many items at once) and of
// their closer.
#include "vantrel/runtime/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "vantrel/runtime/runtime.h"

namespace vantrel::runtime {
namespace {

using boost::asio::awaitable;

TEST(TakeReady, MovesEveryQueuedItemInOrderAndTellsTheEnd) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::deque<int> out{0};
  EXPECT_FALSE(receiver.take_ready(out));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(sender.send(i));
  EXPECT_EQ(receiver.queued(), 3u);
  EXPECT_FALSE(receiver.take_ready(out));
  EXPECT_EQ(receiver.queued(), 0u);
  EXPECT_EQ(out, (std::deque<int>{0, 1, 2, 3}));
  EXPECT_TRUE(sender.send(4));
  { auto gone = std::move(sender); }
  EXPECT_TRUE(receiver.take_ready(out));
  EXPECT_EQ(out.back(), 4);
  EXPECT_TRUE(receiver.take_ready(out));
  EXPECT_EQ(out.size(), 5u);
}

TEST(TakeReady, MakesRoomForAWaitingSender) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  std::deque<int> out;
  bool sent = block_on([&]() -> awaitable<bool> {
    co_await sender.send(1);
    co_return true;
  }());
  ASSERT_TRUE(sent);
  // The second send waits for room until take_ready empties the channel.
  auto second = std::async(std::launch::async, [&] {
    return block_on([&]() -> awaitable<bool> { co_return co_await sender.send(2); }());
  });
  while (out.size() < 2) {
    receiver.take_ready(out);
    std::this_thread::yield();
  }
  EXPECT_TRUE(second.get());
  EXPECT_EQ(out, (std::deque<int>{1, 2}));
}

TEST(Channel, SendAllAndReceiveAllKeepOrderAndEndTheStream) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::vector<int> first{1, 2, 3}, second{4};
  EXPECT_TRUE(sender.send_all(first));
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(sender.send(5));
  EXPECT_TRUE(sender.send_all(second));
  { auto gone = std::move(sender); }
  auto all = block_on(receiver.receive_all());
  EXPECT_EQ(all, (std::deque<int>{1, 2, 3, 5, 4}));
  EXPECT_TRUE(block_on(receiver.receive_all()).empty()) << "ended";
}

TEST(Channel, SendAllToAClosedChannelQueuesNothing) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  { auto gone = std::move(receiver); }
  std::vector<int> items{1, 2};
  EXPECT_FALSE(sender.send_all(items));
  EXPECT_TRUE(items.empty());
}

TEST(Channel, SendSomeFillsABoundedChannelAndWaitsForRoom) {
  auto [sender, receiver] = make_bounded_channel<int>(4);
  std::deque<int> items{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_TRUE(block_on(sender.send_some(items)));
  EXPECT_EQ(items.size(), 6u) << "as many as there was room for";
  // The rest goes in while a reader on another thread takes items out one at a time.
  std::vector<int> received;
  std::thread reader([&, &receiver = receiver] {
    while (auto item = block_on(receiver.receive())) received.push_back(*item);
  });
  while (!items.empty()) EXPECT_TRUE(block_on(sender.send_some(items)));
  { auto done = std::move(sender); }
  reader.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Channel, SendSomeStopsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  block_on([&, &sender = sender, &receiver = receiver]() -> awaitable<void> {
    std::deque<int> items{1, 2};
    EXPECT_TRUE(co_await sender.send_some(items));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(co_await sender.send_some(items));
  }());
}

// A thread blocked in take_when_ready is woken by the sender itself, whichever way it sends.
TEST(TakeWhenReady, EverySendWakesTheBlockedThread) {
  using Send = std::function<void(BoundedSender<int>&)>;
  const std::vector<std::pair<const char*, Send>> sends{
      {"try_send_some",
       [](BoundedSender<int>& sender) {
         std::deque<int> items{7};
         EXPECT_TRUE(sender.try_send_some(items));
       }},
      {"send", [](BoundedSender<int>& sender) { EXPECT_TRUE(block_on(sender.send(7))); }},
      {"send_some",
       [](BoundedSender<int>& sender) {
         std::deque<int> items{7};
         EXPECT_TRUE(block_on(sender.send_some(items)));
       }},
  };
  for (const auto& [name, send] : sends) {
    auto [sender, receiver] = make_bounded_channel<int>(4);
    auto taken = std::async(std::launch::async, [&receiver = receiver] {
      std::deque<int> out;
      bool ended = receiver.take_when_ready(out);
      return std::make_pair(out, ended);
    });
    // Likely blocked by now; taken at once otherwise, which must read the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    send(sender);
    EXPECT_EQ(taken.get(), std::make_pair(std::deque<int>{7}, false)) << name;
  }
}

TEST(TakeWhenReady, TheLastSenderGoneEndsTheWaitWithWhatIsQueued) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  auto taken = std::async(std::launch::async, [&receiver = receiver] {
    std::deque<int> out;
    while (!receiver.take_when_ready(out)) {
    }
    return out;
  });
  {
    auto other = sender;
    EXPECT_TRUE(other.send(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sender.send(2));
  { auto gone = std::move(sender); }
  EXPECT_EQ(taken.get(), (std::deque<int>{1, 2}));
}

TEST(TakeWhenReady, ALimitWithNothingSentTakesNothing) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::deque<int> out;
  EXPECT_FALSE(receiver.take_when_ready(out, std::chrono::milliseconds(1)));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(sender.send(3));
  EXPECT_FALSE(receiver.take_when_ready(out, std::chrono::milliseconds(1)));
  EXPECT_EQ(out, (std::deque<int>{3}));
}

// The run's forwarder waits on a full stream; a blocked reader's take makes room for it.
TEST(TakeWhenReady, MakesRoomForAWaitingSender) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  auto sent = std::async(std::launch::async, [&sender = sender] {
    std::deque<int> items{1, 2, 3};
    while (!items.empty())
      if (!block_on(sender.send_some(items))) return false;
    auto gone = std::move(sender);
    return true;
  });
  std::deque<int> out;
  while (!receiver.take_when_ready(out)) {
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(out, (std::deque<int>{1, 2, 3}));
}

// A closer ends the stream from the sending side while senders still live: a thread blocked on
// the empty stream wakes to its end; a sender waiting for room, and every later send, fails; the
// reader gets what was queued, then the end. It is no sender: the last sender gone still ends
// the stream while a closer lives.
TEST(ChannelCloser, EndsTheStreamWhileSendersLive) {
  {
    auto [sender, receiver] = make_bounded_channel<int>(1);
    auto blocked = std::async(std::launch::async, [&receiver = receiver] {
      std::deque<int> out;
      return receiver.take_when_ready(out) && out.empty();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sender.closer().close();
    EXPECT_TRUE(blocked.get());
  }
  {
    auto [sender, receiver] = make_bounded_channel<int>(1);
    EXPECT_TRUE(block_on(sender.send(1)));
    auto waiting =
        std::async(std::launch::async, [&sender = sender] { return block_on(sender.send(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sender.closer().close();
    EXPECT_FALSE(waiting.get());
    std::deque<int> more{3};
    EXPECT_FALSE(sender.try_send_some(more));
    std::deque<int> out;
    EXPECT_TRUE(receiver.take_when_ready(out));
    EXPECT_EQ(out, (std::deque<int>{1}));
  }
  {
    auto [sender, receiver] = make_unbounded_channel<int>();
    auto closer = sender.closer();
    { auto gone = std::move(sender); }
    std::deque<int> out;
    EXPECT_TRUE(receiver.take_ready(out));
  }
}

}  // namespace
}  // namespace vantrel::runtime
