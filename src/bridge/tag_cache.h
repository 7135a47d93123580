// The last value of every tag the runtime has sent, in the order the tags first appeared.
// Values are kept as the raw JSON text they arrived in, so a frame costs one validating pass
// and no built values; they are written by the wire rules only when a snapshot asks for them.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace kc::bridge {

class TagCache {
  public:
    // `raw` must be one valid JSON value (as the wire reader accepts it).
    void set(std::string_view key, std::string_view raw);
    void clear();
    std::size_t size() const { return _entries.size(); }
    // Appends the cache as a JSON object in the wire form: the same bytes as the object of the
    // values read one by one and written.
    void write_to(std::string& out) const;

  private:
    struct Entry {
        std::string key;
        std::string raw;
        // The entry set right after this one last time: a runtime sends the same tags in the
        // same order frame after frame, so this mostly names the next one without a look-up.
        Entry* after = nullptr;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept;
    };
    // A deque never moves its elements, so the index can view their keys and point at them.
    std::deque<Entry> _entries;
    boost::unordered_flat_map<std::string_view, Entry*, Hash> _index;
    Entry* _last = nullptr;  // the entry set last
};

}  // namespace kc::bridge
