#include "engine/journal.hpp"

#include <cstdio>
#include <set>
#include <utility>

#include "commit.hpp"
#include "engine/state.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "sha256.hpp"
#include "staging.hpp"
#include "test_seams.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeleting = "deleting";
constexpr std::string_view kMoving = "moving";

bool metadata_readable(const fs::path& p) { return platform::metadata(p).has_value(); }

}  // namespace

fs::path journal_path(const fs::path& root) { return state_dir(root) / "journal.json"; }

std::string installed_at_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  if (since < system_clock::duration::zero()) return "1970-01-01T00:00:00.000Z";
  const auto ms = duration_cast<milliseconds>(since);  // cuts, as the time is not negative
  const auto day = floor<days>(ms);
  const year_month_day ymd{sys_days{day}};
  const hh_mm_ss<milliseconds> tod{ms - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld.%03lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()), static_cast<long long>(tod.subseconds().count()));
  return buf;
}

Result<std::vector<std::string>> apply_journal(const fs::path& root, Journal journal,
                                               std::optional<std::uint64_t> fail_after) {
  const fs::path files_dir = staging_dir(root) / "files";

  if (journal.state == kDeleting) {
    for (const std::string& rel : journal.deletes) {
      auto p = safe_join(root, rel);
      if (!p) return fail(p.error());
      if (auto r = remove_file_with_retry(*p); !r) return fail(r.error());
      prune_empty_parents(root, *p);
    }
    // Only now may a later run skip the deletions.
    journal.state = kMoving;
    if (auto r = write_atomic(journal_path(root), serialize_journal(journal)); !r) return fail(r.error());
  }

  std::vector<std::string> missing;
  std::set<fs::path> moved_into;  // folders to flush once, after every move
  std::uint64_t position = 0;
  for (const std::string& rel : journal.moves) {
    position += 1;
    auto src = safe_join(files_dir, rel);
    if (!src) return fail(src.error());
    auto dst = safe_join(root, rel);
    if (!dst) return fail(dst.error());
    if (!metadata_readable(*src)) {
      // Source gone and target present: moved by an earlier run, perhaps not yet flushed.
      if (metadata_readable(*dst)) {
        moved_into.insert(dst->parent_path());
      } else {
        missing.push_back(rel);
      }
      continue;
    }
    if (auto r = platform::create_directories(dst->parent_path()); !r) return fail(PatchError::io(r.error()));
    if (auto r = rename_with_retry(*src, *dst); !r) return fail(r.error());
    moved_into.insert(dst->parent_path());
    if (fail_after && *fail_after != 0 && *fail_after == position) {
      return fail(PatchError::refused("injected failure (test)"));
    }
  }

  // The new names must be on disk before installed.json says the build is in place.
  for (const fs::path& folder : moved_into) (void)platform::flush_directory(folder);

  // The exec flag has no meaning for the target platform's files; the paths are still checked.
  for (const ChmodEntry& entry : journal.chmod) {
    if (auto p = safe_join(root, entry.path); !p) return fail(p.error());
  }

  const fs::path staged_manifest = staging_dir(root) / "manifest.json.gz";
  if (metadata_readable(staged_manifest)) {
    auto bytes = platform::read_file(staged_manifest);
    if (!bytes) return fail(PatchError::io(bytes.error()));
    if (auto r = write_atomic(state_dir(root) / "manifest.json.gz", *bytes); !r) return fail(r.error());
  }

  if (auto r = write_atomic(state_dir(root) / "installed.json", serialize_installed(journal.installed)); !r) {
    return fail(r.error());
  }
  if (auto r = remove_file_with_retry(journal_path(root)); !r) return fail(r.error());
  (void)platform::remove_tree(staging_dir(root));  // leftovers only; the commit is complete
  return missing;
}

Status commit_install(const fs::path& root, const UpdateTarget& target, const Plan& plan,
                      const ApplyOptions& options) {
  const test_seams::CommitSeams& seams = test_seams::commit_seams();
  if (seams.before_commit) seams.before_commit(root);

  const std::vector<FileEntry>& files = target.manifest.files;
  const fs::path files_dir = staging_dir(root) / "files";
  std::vector<std::string> lost;
  for (const std::size_t i : plan.stage) {
    const FileEntry& f = files[i];
    auto p = safe_join(files_dir, f.path);
    if (!p) return fail(p.error());
    const FileProbe probe = probe_file_len(*p);
    if (!probe.is_file || probe.len != f.size) lost.push_back(f.path);
  }
  if (!lost.empty()) return fail(PatchError::removed(std::move(lost)));

  Installed record;
  record.schema = std::string(kInstalledSchema);
  record.channel = target.channel;
  record.platform = target.manifest.platform;
  record.buildId = target.manifest.buildId;
  record.seq = target.seq;
  record.manifestSha256 = sha256_hex(target.manifestBytes);
  record.installedAt = installed_at_text(std::chrono::system_clock::now());
  record.launcherVersion = options.launcherVersion;

  if (auto r = write_atomic(staging_dir(root) / "manifest.json.gz", target.manifestBytes); !r) {
    return fail(r.error());
  }

  Journal journal;
  journal.schema = std::string(kJournalSchema);
  journal.buildId = target.manifest.buildId;
  journal.state = std::string(kDeleting);
  journal.moves.reserve(plan.stage.size());
  for (const std::size_t i : plan.stage) journal.moves.push_back(files[i].path);
  journal.deletes = plan.deletes;
  journal.chmod.reserve(plan.chmod.size());
  for (const std::size_t i : plan.chmod) journal.chmod.push_back(ChmodEntry{files[i].path, files[i].exec});
  journal.installed = std::move(record);
  if (auto r = write_atomic(journal_path(root), serialize_journal(journal)); !r) return fail(r.error());

  // From here on the commit is decided: an interruption is finished by recover_journal.
  auto missing = apply_journal(root, std::move(journal), seams.fail_after);
  if (!missing) return fail(missing.error());
  if (!missing->empty()) return fail(PatchError::removed(std::move(*missing)));
  return {};
}

Result<bool> recover_journal(const fs::path& root) {
  const fs::path path = journal_path(root);
  if (!metadata_readable(path)) return false;
  auto text = platform::read_file(path);
  if (!text) return fail(PatchError::io(text.error()));
  auto journal = read_journal(*text);
  if (!journal) return fail(PatchError::malformed("journal.json: " + journal.error()));
  if (journal->schema != kJournalSchema) {
    return fail(PatchError::malformed("unknown journal schema " + journal->schema));
  }
  // A commit finished here reports no Removed: its caller did not start it.
  if (auto r = apply_journal(root, std::move(*journal), std::nullopt); !r) return fail(r.error());
  return true;
}

}  // namespace corbelwick
