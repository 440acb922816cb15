// The channel file and its signature, through the channel check itself. Each input is tried
// twice: as the channel file a store sends, and as the pointer inside a channel file signed
// with the fixtures' key, so that the pointer rules behind the signature are reached too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/prepare.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "fuzz_support.hpp"
#include "publisher.hpp"

using namespace corbelwick;

namespace {

// One channel file, nothing else: the manifest it names is never there.
class OneFileStore final : public Store {
 public:
  explicit OneFileStore(std::string channel_file) : file_(std::move(channel_file)) {}
  Result<std::string> get(std::string_view key) override {
    if (key == channel_key(kChannelStable, kPlatform)) return file_;
    return fail(PatchError::not_found(std::string(key)));
  }
  [[nodiscard]] std::string describe() const override { return "memory"; }

 private:
  std::string file_;
};

const test::TestKey& signer() {
  static const test::TestKey key = test::TestKey::standard();
  return key;
}

const std::optional<platform::Dir>& install_root() {
  static const std::optional<platform::Dir> root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "corbelwick-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fuzz::broken("no temporary folder");
    return open_install_dir(pattern);
  }();
  return root;
}

void check(std::string channel_file) {
  static const TrustedKeys trusted = signer().trusted();
  OneFileStore store(std::move(channel_file));
  auto prepared = prepare_update(store, trusted, kChannelStable, "1.0.0", install_root());
  // The manifest is never in this store, so nothing may get past the channel file.
  fuzz::require(!prepared, "a channel check without a manifest fails");
}

std::string signed_channel_file(std::string_view pointer) {
  const auto sig = signer().sign(pointer);
  nlohmann::json envelope = {{"schema", kChannelSchema},
                             {"keyId", signer().id()},
                             {"payload", test::base64_encode(pointer)},
                             {"sig", test::base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()))}};
  return envelope.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  check(std::string(bytes));
  check(signed_channel_file(bytes));
  return 0;
}
