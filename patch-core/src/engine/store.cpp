/*
 * Chooses the kind of store from the start of its URL, and gives stores a default for the get that
 * takes options.
 */
#include "engine/store.hpp"

#include <utility>

namespace corbelwick {

Store::~Store() = default;

// Drops the options, so size limits count only in stores that override this.
Result<std::string> Store::get(std::string_view key, const GetOptions&) { return get(key); }

Result<std::unique_ptr<Store>> open_store(std::string_view url, std::string_view user_agent, HttpStoreOptions options) {
  if (url.starts_with("https://") || url.starts_with("http://")) {
    auto store = HttpStore::open(url, user_agent, std::move(options));
    if (!store) return fail(std::move(store.error()));
    return std::unique_ptr<Store>(std::move(*store));
  }
  if (url.starts_with("file://")) {
    url.remove_prefix(7);
  }
  return std::unique_ptr<Store>(std::make_unique<FolderStore>(std::filesystem::path(std::string(url))));
}

}  // namespace corbelwick
