// Process-wide maps keyed by table path, shared by the change counters, the
// table locks and the engine's caches. Paths are compared component by
// component and never made absolute: "a//b", "a/./b", "a/b/" and "a/b" are
// one key, "a/b" and "/x/a/b" are two.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarn::storage {

// The registry key of a path: its components joined by single separators.
std::string path_key(const std::filesystem::path& path);

// Where the extension of the text's last component starts, as a path would
// say (its last dot, unless that dot is the component's first character;
// "." and ".." have none), else the text's size. Read from the text: the
// write roads ask on every call and a path object splits the text again.
size_t extension_start(std::string_view text);

// A sharded map from path key to an entry that, once made, lives for the rest
// of the process at a stable address. Each shard has its own read-write lock,
// so lookups of existing entries on different paths never contend.
template <class T>
class PathRegistry {
 public:
  struct Shard {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::unique_ptr<T>> entries;
  };

  Shard& shard_for(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % shards_.size()];
  }

  // The entry of `key`, default-constructed on first request.
  T& get(const std::string& key) {
    Shard& shard = shard_for(key);
    {
      std::shared_lock read(shard.lock);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end()) return *it->second;
    }
    std::unique_lock write(shard.lock);
    auto& slot = shard.entries[key];
    if (!slot) slot = std::make_unique<T>();
    return *slot;
  }

 private:
  std::array<Shard, 32> shards_;
};

}  // namespace zarn::storage
