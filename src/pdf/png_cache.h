/*
 * Keeps a bounded number of shared images by key, with a list ordered from most to least recently
 * used and an index of iterators into it. Lookups and stores both move their entry to the front,
 * and a store that exceeds the capacity drops the entry at the back. One mutex guards both
 * structures, which must hold the same keys.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrin_pdf {

// A least-recently-used cache of rendered page images, keyed by a text that
// names the page and its rendering. Safe from any thread.
class PngCache {
 public:
  using Image = std::shared_ptr<const std::vector<std::uint8_t>>;

  explicit PngCache(std::size_t capacity = 64) : capacity_(capacity) {}

  Image get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing relinks the node without copying or invalidating iterators, so the one stored in
    // the index stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const std::string& key, Image image) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(image);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(image));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      // The index entry goes first, because its key is read from the node that the next line
      // destroys. With a capacity of 0 this removes the entry just added.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, Image>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Image>>::iterator> index_;
};

}  // namespace kestrin_pdf
