// A hash index over the entries of a list map, so the domain walk finds the
// record of a key in constant time instead of searching the ordered map,
// whose cost grows with the list and touches a cold record at every level.
//
// The index holds pointers to the map's entries and finds exactly the entry
// `map.find(key)` finds: keys are compared byte by byte, case-sensitively,
// like the map compares them. The map stays the list's storage and its
// order; the index only answers lookups. Entries of a std::map keep their
// address until they are erased, so the owner rebuilds the index whenever
// the map is replaced and adds every key the map gains.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xel::relyingparty {

template <typename Record, typename Hash = std::hash<std::string_view>>
class HostIndex {
 public:
  using Map = std::map<std::string, Record>;
  using Entry = typename Map::value_type;

  HostIndex() = default;
  explicit HostIndex(Map& map) {
    Reserve(map.size());
    for (Entry& entry : map) Add(entry);
  }

  // Room for `count` keys, so that adding up to that many never allocates.
  void Reserve(std::size_t count) {
    // At most half the slots are used: a probe for a key that is absent then
    // ends after a couple of slots.
    if (count * 2 <= slots_.size()) return;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::bit_ceil(count * 2 + 2)));
    for (const Slot& slot : old) {
      if (slot.entry != nullptr) Place(slot);
    }
  }

  // Indexes an entry whose key the index does not hold yet.
  void Add(Entry& entry) {
    Reserve(size_ + 1);
    Place({Hash{}(std::string_view(entry.first)), &entry});
    ++size_;
  }

  // The entry whose key equals `key`, or null.
  Entry* Find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t hash = Hash{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) return nullptr;
      // The stored hash spares a visit to the record of every other key
      // on the probe path.
      if (slot.hash == hash && slot.entry->first == key) return slot.entry;
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::size_t hash = 0;
    Entry* entry = nullptr;
  };

  // Open addressing with linear probing; a free slot always exists because
  // at most half of them are used.
  void Place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].entry != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace xel::relyingparty
