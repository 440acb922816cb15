/*
 * Turns a PatchError into text in two forms: display gives the sentence a player reads, and
 * developer gives the kind with its quoted fields. Both visit the variant and pick a branch by the
 * type held. The developer text also decides equality between errors, so its wording is more than
 * cosmetic.
 */
#include "format/error.hpp"

#include "format/text.hpp"

#include <type_traits>

namespace corbelwick {


// Names at most three paths, so a long list stays readable. An empty list gives an empty string,
// and exactly three paths give "a, b, c" with no count after them.
std::string removed_path_list(const std::vector<std::string>& paths) {
  std::string out;
  const std::size_t shown = paths.size() <= 3 ? paths.size() : 3;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) out += ", ";
    out += paths[i];
  }
  if (paths.size() > 3) {
    out += " and ";
    out += std::to_string(paths.size() - 3);
    out += " more";
  }
  return out;
}

std::string PatchError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // if constexpr compiles only the branch for the held type, so each branch may use fields
        // the other types lack. The last else stands for Cancelled: a new alternative without its
        // own branch would compile and read "stopped".
        if constexpr (std::is_same_v<T, Io>) {
          return v.error.text;
        } else if constexpr (std::is_same_v<T, NotFound>) {
          return v.key + " is not in the store";
        } else if constexpr (std::is_same_v<T, Http>) {
          return "download failed for " + v.key + ": " + v.reason;
        } else if constexpr (std::is_same_v<T, Untrusted>) {
          return "the update is not trustworthy: " + v.message;
        } else if constexpr (std::is_same_v<T, Malformed>) {
          return "the build data is malformed: " + v.message;
        } else if constexpr (std::is_same_v<T, Refused>) {
          return v.message;
        } else if constexpr (std::is_same_v<T, NoSpace>) {
          return "not enough free space: " + std::to_string(v.need) + " bytes needed, " +
                 std::to_string(v.free) + " available";
        } else if constexpr (std::is_same_v<T, Removed>) {
          return "another program, often antivirus, removed " + removed_path_list(v.paths) +
                 " after the launcher wrote it: allow corbelwick there, then update again or Repair";
        } else {
          return "stopped";
        }
      },
      value_);
}

// operator== compares this text, so every field that should tell two errors apart has to appear in
// it.
std::string PatchError::developer() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string out;
        if constexpr (std::is_same_v<T, Io>) {
          out = "Io(";
          // Quoting escapes quotation marks inside the value, so text within a field cannot look
          // like the end of that field.
          out += debug_quoted(v.error.text);
          out += ")";
        } else if constexpr (std::is_same_v<T, NotFound>) {
          out = "NotFound { key: ";
          out += debug_quoted(v.key);
          out += " }";
        } else if constexpr (std::is_same_v<T, Http>) {
          out = "Http { key: ";
          out += debug_quoted(v.key);
          out += ", reason: ";
          out += debug_quoted(v.reason);
          out += " }";
        } else if constexpr (std::is_same_v<T, Untrusted>) {
          out = "Untrusted(";
          out += debug_quoted(v.message);
          out += ")";
        } else if constexpr (std::is_same_v<T, Malformed>) {
          out = "Malformed(";
          out += debug_quoted(v.message);
          out += ")";
        } else if constexpr (std::is_same_v<T, Refused>) {
          out = "Refused(";
          out += debug_quoted(v.message);
          out += ")";
        } else if constexpr (std::is_same_v<T, NoSpace>) {
          out = "NoSpace { need: " + std::to_string(v.need) + ", free: " + std::to_string(v.free) + " }";
        } else if constexpr (std::is_same_v<T, Removed>) {
          out = "Removed([";
          // Unlike the player's text, this lists all the paths, so two errors that differ only in
          // the fourth path stay unequal.
          for (std::size_t i = 0; i < v.paths.size(); ++i) {
            if (i != 0) out += ", ";
            out += debug_quoted(v.paths[i]);
          }
          out += "])";
        } else {
          out = "Cancelled";
        }
        return out;
      },
      value_);
}

}  // namespace corbelwick
