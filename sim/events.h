// What a simulation tells whoever watches it: a list of subscribers per kind of event, called in the order they
// subscribed, each holding a Subscription that ends its subscription when it goes.
//
// A publisher calls publish() once per event with its own lock held (the bus log's, the controller's, the debug
// lock, the platform lock), so the deliveries of one list never overlap. The list itself takes no lock: subscribe
// and unsubscribe on the thread that drives the simulation while no simulated thread runs (before a run, between
// runs, after one), or from a subscriber while it is being called. During a delivery a new subscriber is called
// from the next event on, and one that unsubscribed is not called again, not even for the event in hand; a
// subscriber may end its own subscription while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

namespace detail {

// The side of a list a subscription reaches back into to end itself.
class SubscriberList {
 public:
  virtual void cancel(std::uint64_t id) = 0;

 protected:
  ~SubscriberList() = default;
};

}  // namespace detail

// One subscription: it ends when the handle is destroyed or reset, or is left alone when its list went first.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  ~Subscription() { reset(); }
  Subscription(Subscription&& other) noexcept : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      list_ = std::move(other.list_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Unsubscribes now; nothing when it already has.
  void reset() {
    if (id_ == 0) return;
    if (auto list = list_.lock()) (*list)->cancel(id_);
    list_.reset();
    id_ = 0;
  }
  bool active() const { return id_ != 0 && !list_.expired(); }

 private:
  template <typename Event>
  friend class Subscribers;
  Subscription(std::weak_ptr<detail::SubscriberList*> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}

  std::weak_ptr<detail::SubscriberList*> list_;
  std::uint64_t id_ = 0;
};

template <typename Event>
class Subscribers final : private detail::SubscriberList {
 public:
  using Handler = std::function<void(const Event&)>;

  Subscribers() = default;
  ~Subscribers() = default;
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  Subscription subscribe(Handler handler) {
    const std::uint64_t id = ++last_id_;
    entries_.push_back(std::make_unique<Entry>(Entry{id, std::move(handler)}));
    return Subscription(anchor_, id);
  }

  // Calls every subscriber with the event, in the order they subscribed.
  void publish(const Event& event) {
    const std::size_t count = entries_.size();  // who subscribes now hears from the next event on
    if (count == 0) return;
    Delivery delivery(*this);
    for (std::size_t index = 0; index < count; ++index) {
      Entry& entry = *entries_[index];  // the entries stay where they are while a delivery is under way
      if (entry.id != 0) entry.handler(event);
    }
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size() - cancelled_; }

 private:
  struct Entry {
    std::uint64_t id;  // 0: cancelled during a delivery, removed once it ends
    Handler handler;
  };
  // Marks a delivery under way, and removes what was cancelled during it once the outermost one ends.
  struct Delivery {
    explicit Delivery(Subscribers& list) : list(list) { ++list.deliveries_; }
    ~Delivery() {
      if (--list.deliveries_ == 0 && list.cancelled_ != 0) list.sweep();
    }
    Subscribers& list;
  };

  void cancel(std::uint64_t id) override {
    for (std::size_t index = 0; index < entries_.size(); ++index) {
      if (entries_[index]->id != id) continue;
      if (deliveries_ == 0) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
      } else {
        // The handler may be the one running: it stays until the delivery ends.
        entries_[index]->id = 0;
        ++cancelled_;
      }
      return;
    }
  }

  void sweep() {
    std::erase_if(entries_, [](const std::unique_ptr<Entry>& entry) { return entry->id == 0; });
    cancelled_ = 0;
  }

  std::vector<std::unique_ptr<Entry>> entries_;
  std::uint64_t last_id_ = 0;
  int deliveries_ = 0;
  std::size_t cancelled_ = 0;
  // What subscriptions hold on to: they find the list through it while it lives.
  const std::shared_ptr<detail::SubscriberList*> anchor_ =
      std::make_shared<detail::SubscriberList*>(static_cast<detail::SubscriberList*>(this));
};

}  // namespace sim
