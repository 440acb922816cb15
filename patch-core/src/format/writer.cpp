/*
 * Turns install records and journals into indented JSON text and builds the store keys for
 * channels, manifests and chunks. The serializers name the fields one by one, so the order of the
 * calls is the order in the text, while PrettyWriter tracks nesting, commas and whether a key is
 * waiting for its value. A journal embeds its install record through the same helper that writes
 * the standalone one, so a field added there appears in both texts. The key builders only join
 * their parts and check none of them.
 */
#include <string>

#include "format/records.hpp"

namespace corbelwick {

namespace {

// Pretty-printed JSON, two blanks per level, no final line break.
class PrettyWriter {
 public:
  // Moves the text out, so call it once, after the outermost container is closed.
  std::string take() { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Exactly one value, object or array must follow each key; after_key_ makes the next element()
  // keep it on the same line.
  void key(std::string_view k) {
    element();
    string(k);
    out_ += ": ";
    after_key_ = true;
  }

  void value(std::string_view s) {
    element();
    string(s);
  }
  void value(std::uint64_t n) {
    element();
    out_ += std::to_string(n);
  }
  // A bare string literal would land in this overload, because pointer to bool is a standard
  // conversion and beats the one to string_view. Hence the explicit std::string_view at the call
  // sites.
  void value(bool b) {
    element();
    out_ += b ? "true" : "false";
  }

 private:
  void indent() { out_.append(2 * static_cast<std::size_t>(level_), ' '); }

  // Before a member's key or an array element (not after a key).
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The root value gets neither a comma nor a line break.
    if (level_ == 0) return;
    if (!first_) out_ += ",";
    out_ += "\n";
    indent();
    first_ = false;
  }

  void open(char c) {
    element();
    out_.push_back(c);
    ++level_;
    first_ = true;
  }

  void close(char c) {
    // Lowered before indenting, so the closing bracket lines up with the line that opened it.
    --level_;
    // An empty container stays on one line, as [] or {}.
    if (!first_) {
      out_ += "\n";
      indent();
    }
    out_.push_back(c);
    // The closed container was itself an element of its parent, so the next one there needs a
    // comma. That is why open() can overwrite first_ without saving the parent's value.
    first_ = false;
  }

  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_.push_back(kHex[c >> 4]);
            out_.push_back(kHex[c & 0xF]);
          } else {
            out_.push_back(ch);
          }
      }
    }
    out_.push_back('"');
  }

  std::string out_;
  int level_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

void write_installed(PrettyWriter& w, const Installed& r) {
  w.begin_object();
  w.key("schema");
  w.value(std::string_view(r.schema));
  w.key("channel");
  w.value(std::string_view(r.channel));
  w.key("platform");
  w.value(std::string_view(r.platform));
  w.key("buildId");
  w.value(std::string_view(r.buildId));
  w.key("seq");
  w.value(r.seq);
  w.key("manifestSha256");
  w.value(std::string_view(r.manifestSha256));
  w.key("installedAt");
  w.value(std::string_view(r.installedAt));
  w.key("launcherVersion");
  w.value(std::string_view(r.launcherVersion));
  w.end_object();
}

void write_strings(PrettyWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.value(std::string_view(s));
  w.end_array();
}

}  // namespace

std::string serialize_installed(const Installed& record) {
  PrettyWriter w;
  write_installed(w, record);
  return w.take();
}

std::string serialize_journal(const Journal& record) {
  PrettyWriter w;
  w.begin_object();
  w.key("schema");
  w.value(std::string_view(record.schema));
  w.key("buildId");
  w.value(std::string_view(record.buildId));
  w.key("state");
  w.value(std::string_view(record.state));
  w.key("moves");
  write_strings(w, record.moves);
  w.key("deletes");
  write_strings(w, record.deletes);
  w.key("chmod");
  w.begin_array();
  // Each entry is a pair told apart by position, path first and exec second, not an object with
  // keys.
  for (const auto& c : record.chmod) {
    w.begin_array();
    w.value(std::string_view(c.path));
    w.value(c.exec);
    w.end_array();
  }
  w.end_array();
  w.key("installed");
  write_installed(w, record.installed);
  w.end_object();
  return w.take();
}

std::string channel_key(std::string_view channel, std::string_view platform) {
  std::string key = "ue5/channels/";
  key += channel;
  key += '/';
  key += platform;
  key += ".json";
  return key;
}

std::string manifest_key(std::string_view platform, std::string_view buildId) {
  std::string key = "ue5/builds/";
  key += platform;
  key += '/';
  key += buildId;
  key += "/manifest.json.gz";
  return key;
}

std::string default_channel_key() { return channel_key(kChannelStable, kPlatform); }

std::string chunk_store_key(const Chunk& chunk) {
  std::string key = "ue5/chunks/";
  // The first two characters of the id become a folder: an id starting with ab12 is stored under
  // ue5/chunks/ab/.
  key += std::string_view(chunk.id).substr(0, 2);
  key += '/';
  key += chunk.id;
  // The suffix follows from the sizes alone: 900 stored of 1000 gives .zst, equal sizes give .bin.
  key += chunk.storedSize < chunk.size ? ".zst" : ".bin";
  return key;
}

}  // namespace corbelwick
