#pragma once
// Small pieces the engine tests share: stores that count what was asked of them, and a recorder
// of progress reports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "file_text.hpp"
#include "format/error.hpp"
#include "format/records.hpp"
#include "publisher.hpp"
#include "temp_dir.hpp"

namespace corbelwick::test {

namespace fs = std::filesystem;

// Wraps a store, counts every get by key and keeps the options each was given, then passes the
// get on with those options; a hook may answer in its place or act first (raise a cancel flag,
// damage a file).
class CountingStore final : public Store {
 public:
  using Hook = std::function<std::optional<Result<std::string>>(std::string_view key)>;

  explicit CountingStore(Store& inner) : inner_(inner) {}

  Result<std::string> get(std::string_view key) override { return get(key, GetOptions{}); }
  Result<std::string> get(std::string_view key, const GetOptions& options) override {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      counts_[std::string(key)] += 1;
      gets_.emplace_back(std::string(key), options);
      hook = hook_;
    }
    if (hook) {
      if (auto answer = hook(key)) return std::move(*answer);
    }
    return inner_.get(key, options);
  }
  [[nodiscard]] std::string describe() const override { return inner_.describe(); }

  void set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  [[nodiscard]] std::map<std::string, int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  [[nodiscard]] int count(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(std::string(key));
    return it == counts_.end() ? 0 : it->second;
  }
  // Gets of chunk objects only.
  [[nodiscard]] int chunk_gets() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [key, c] : counts_) {
      if (key.starts_with("ue5/chunks/")) n += c;
    }
    return n;
  }
  // Every get in the order it came, with its options.
  [[nodiscard]] std::vector<std::pair<std::string, GetOptions>> gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    counts_.clear();
    gets_.clear();
  }

 private:
  Store& inner_;
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<std::pair<std::string, GetOptions>> gets_;
  Hook hook_;
};

// Objects held in memory.
class MapStore final : public Store {
 public:
  Result<std::string> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::string(key));
    if (it == objects_.end()) return fail(PatchError::not_found(std::string(key)));
    return it->second;
  }
  [[nodiscard]] std::string describe() const override { return "memory"; }
  void put(std::string key, std::string bytes) {
    std::lock_guard lock(mutex_);
    objects_[std::move(key)] = std::move(bytes);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
};

// Collects progress reports from any thread.
class Reports {
 public:
  ProgressFn fn() {
    return [this](const Progress& p) {
      std::lock_guard lock(mutex_);
      all_.push_back(p);
      if (on_report_) on_report_(p);
    };
  }
  void on_report(std::function<void(const Progress&)> f) { on_report_ = std::move(f); }
  [[nodiscard]] std::vector<Progress> of(JobPhase phase) const {
    std::lock_guard lock(mutex_);
    std::vector<Progress> out;
    for (const auto& p : all_) {
      if (p.phase == phase) out.push_back(p);
    }
    return out;
  }
  [[nodiscard]] std::vector<Progress> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    all_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> all_;
  std::function<void(const Progress&)> on_report_;
};

// An options record built by statements, so only the fields a test cares about are named.
template <class T, class F>
T options_with(F&& set) {
  T o;
  set(o);
  return o;
}
template <class F>
ChannelOptions channel_options(F&& set) {
  return options_with<ChannelOptions>(std::forward<F>(set));
}
template <class F>
BuildOptions build_options(F&& set) {
  return options_with<BuildOptions>(std::forward<F>(set));
}

// Puts `files` and the install record of `build` in place under `root` the way a finished
// commit leaves them, without going through the engine.
inline void install_by_hand(const fs::path& root, const std::vector<SourceFile>& files, const PublishedBuild& build,
                            std::string channel = "stable", std::uint64_t seq = 1) {
  ASSERT_TRUE(write_tree(root, files).has_value());
  write_file(root / ".corbelwick" / "manifest.json.gz", build.manifest_gz);
  const Installed record{std::string(kInstalledSchema), std::move(channel), "win-x64", build.build_id, seq,
                         build.manifest_sha256, "2024-05-01T12:00:00.000Z", "0.2.1"};
  write_file(root / ".corbelwick" / "installed.json", serialize_installed(record));
}

}  // namespace corbelwick::test
