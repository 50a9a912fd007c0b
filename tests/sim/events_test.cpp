// The lists of subscribers the simulation publishes its events to: every subscriber hears every event, in the
// order they subscribed; a subscription ends with its handle, also in the middle of a delivery.
#include "sim/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using sim::Subscribers;
using sim::Subscription;

// Who heard which event, in the order they heard it.
struct Heard {
  std::string who;
  int event = 0;
  friend bool operator==(const Heard&, const Heard&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Heard& heard) {
    return out << heard.who << ":" << heard.event;
  }
};

class EventList : public ::testing::Test {
 protected:
  Subscription listen(const std::string& who) {
    return list_.subscribe([this, who](const int& event) { heard_.push_back({who, event}); });
  }

  Subscribers<int> list_;
  std::vector<Heard> heard_;
};

TEST_F(EventList, EverySubscriberHearsEveryEventInTheOrderTheySubscribed) {
  Subscription b = listen("b");
  Subscription a = listen("a");
  Subscription c = listen("c");
  EXPECT_EQ(list_.size(), 3u);
  list_.publish(1);
  list_.publish(2);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"b", 1}, {"a", 1}, {"c", 1}, {"b", 2}, {"a", 2}, {"c", 2}}));
}

TEST_F(EventList, ASubscriptionEndsWithItsHandleAndLeavesTheOthers) {
  Subscription a = listen("a");
  std::optional<Subscription> b = listen("b");
  Subscription c = listen("c");
  list_.publish(1);
  b.reset();  // destroyed
  list_.publish(2);
  a.reset();  // reset by hand
  EXPECT_FALSE(a.active());
  list_.publish(3);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"a", 1}, {"b", 1}, {"c", 1}, {"a", 2}, {"c", 2}, {"c", 3}}));
  EXPECT_EQ(list_.size(), 1u);
  c.reset();
  EXPECT_TRUE(list_.empty()) << "nobody left: a publisher need not describe its events";
}

TEST_F(EventList, AMovedSubscriptionStaysAndOneMovedOverEnds) {
  Subscription a = listen("a");
  Subscription moved = std::move(a);
  EXPECT_FALSE(a.active());  // NOLINT(bugprone-use-after-move): a moved-from handle holds nothing
  EXPECT_TRUE(moved.active());
  list_.publish(1);
  moved = listen("b");  // "a" ends here
  list_.publish(2);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"a", 1}, {"b", 2}}));
}

TEST_F(EventList, UnsubscribingDuringADeliveryStopsItAtOnce) {
  Subscription later;
  Subscription first = list_.subscribe([&](const int& event) {
    heard_.push_back({"first", event});
    later.reset();  // a subscriber after this one: not called for this event already
  });
  later = listen("later");
  Subscription last = listen("last");
  list_.publish(1);
  list_.publish(2);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"first", 1}, {"last", 1}, {"first", 2}, {"last", 2}}));
  EXPECT_EQ(list_.size(), 2u);
}

TEST_F(EventList, ASubscriberMayEndItsOwnSubscriptionWhileItRuns) {
  // What the handler holds must last until its call returns, and go once the delivery is over.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  Subscription self;
  self = list_.subscribe([this, held, &watch, &self](const int& event) {
    self.reset();
    heard_.push_back({watch.expired() ? "self, freed while running" : "self", event});
  });
  held.reset();
  Subscription other = listen("other");
  list_.publish(1);
  EXPECT_TRUE(watch.expired()) << "the ended handler is let go after the delivery";
  list_.publish(2);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"self", 1}, {"other", 1}, {"other", 2}}));
}

TEST_F(EventList, ASubscriberAddedDuringADeliveryHearsFromTheNextEventOn) {
  std::vector<Subscription> added;
  Subscription adder = list_.subscribe([&](const int& event) {
    heard_.push_back({"adder", event});
    // Enough of them that the list's storage moves while this handler runs.
    if (event == 1) {
      for (int index = 0; index < 20; ++index) added.push_back(listen("added" + std::to_string(index)));
    }
  });
  list_.publish(1);
  ASSERT_EQ(heard_, (std::vector<Heard>{{"adder", 1}}));
  list_.publish(2);
  ASSERT_EQ(heard_.size(), 22u);
  EXPECT_EQ(heard_[1], (Heard{"adder", 2}));
  EXPECT_EQ(heard_[2], (Heard{"added0", 2}));
  EXPECT_EQ(heard_[21], (Heard{"added19", 2}));
}

TEST(EventListLifetime, ASubscriptionThatOutlivesItsListEndsQuietly) {
  Subscription kept;
  {
    Subscribers<int> list;
    kept = list.subscribe([](const int&) {});
    EXPECT_TRUE(kept.active());
  }
  EXPECT_FALSE(kept.active());
  kept.reset();
}

}  // namespace
