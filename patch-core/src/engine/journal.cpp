/*
 * Commits a staged build into the install folder and rolls an interrupted commit forward.
 * commit_install checks the staged files, stages the manifest and writes the journal, then hands
 * over to apply_journal; recover_journal reads a journal left on disk and hands it to the same
 * function. apply_journal deletes, moves, sets exec flags, then writes the manifest copy and the
 * install record, and removes the journal after them. That order matters: while the journal
 * exists, a later run can repeat the steps from what it finds on disk.
 */
#include "engine/journal.hpp"

#include <cstdio>
#include <set>
#include <utility>

#include "commit.hpp"
#include "engine/durable.hpp"
#include "engine/state.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "sha256.hpp"
#include "staging.hpp"
#include "test_seams.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

// The text of the journal's state as stored on disk, so a journal left by an earlier run must
// still match it.
constexpr std::string_view kDeleting = "deleting";
constexpr std::string_view kMoving = "moving";

}  // namespace

fs::path journal_path(const fs::path& root) { return state_dir(root) / "journal.json"; }

std::string installed_at_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  if (since < system_clock::duration::zero()) return "1970-01-01T00:00:00.000Z";
  const auto ms = duration_cast<milliseconds>(since);  // cuts, as the time is not negative
  // Splits the time into whole days and the rest: 90061007 ms is day 1 plus 3661007 ms, which
  // prints as 1970-01-02T01:01:01.007Z.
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

namespace {

// A regular file itself: a link or any other entry does not count as the file being there.
bool regular_file_at(const platform::Dir& root, std::string_view rel) {
  // A failed lookup gives false too, so the caller treats it like an absent file.
  auto meta = root.metadata(rel);
  return meta && meta->is_file;
}

std::string_view parent_rel(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  // "bin/game.dat" gives "bin"; a name without a slash gives the empty path, which stands for the
  // install folder itself.
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

}  // namespace

Result<std::vector<std::string>> apply_journal(const platform::Dir& root, Journal journal,
                                               std::optional<std::uint64_t> fail_after) {
  const fs::path& root_path = root.path();
  const fs::path files_dir = staging_dir(root_path) / "files";
  const std::string journal_rel = state_rel("journal.json");

  // Deletions come before moves so that an old file "a" is out of the way when the new build needs
  // a folder "a".
  if (journal.state == kDeleting) {
    for (const std::string& rel : journal.deletes) {
      // The joined path is not used: the call only rejects a journal path that breaks the path
      // rules before anything is removed.
      if (auto p = safe_join(root_path, rel); !p) return fail(p.error());
      if (auto r = remove_file_with_retry(root, rel); !r) return fail(r.error());
      prune_empty_parents(root, rel);
    }
    // Only now may a later run skip the deletions.
    journal.state = kMoving;
    // Where names ignore case, repeating the deletion of "Readme.txt" after "readme.txt" was moved
    // in would remove the new file.
    if (auto r = write_atomic(root, journal_rel, serialize_journal(journal)); !r) return fail(r.error());
  }

  std::vector<std::string> missing;
  std::set<std::string> moved_into;  // folders to flush once, after every move
  std::uint64_t position = 0;
  for (const std::string& rel : journal.moves) {
    // Counts every entry, also those skipped below, so the position matches the place in the list
    // of moves.
    position += 1;
    if (auto src = safe_join(files_dir, rel); !src) return fail(src.error());
    if (auto dst = safe_join(root_path, rel); !dst) return fail(dst.error());
    const std::string src_rel = staging_rel("files/") + rel;
    if (!regular_file_at(root, src_rel)) {
      // Source gone and target present: moved by an earlier run, perhaps not yet flushed.
      if (regular_file_at(root, rel)) {
        // The folder is flushed again because the earlier run may have stopped between the rename
        // and its flush.
        moved_into.emplace(parent_rel(rel));
      } else {
        // Not an error here: the other moves still run, and the caller gets the list at the end.
        missing.push_back(rel);
      }
      continue;
    }
    // A link standing where a folder of the build belongs is replaced by the folder.
    if (const std::string_view parent = parent_rel(rel); !parent.empty()) {
      if (auto r = root.create_dirs(parent); !r) return fail(PatchError::io(r.error()));
    }
    if (auto r = rename_with_retry(root, src_rel, rel); !r) return fail(r.error());
    moved_into.emplace(parent_rel(rel));
    if (fail_after && *fail_after != 0 && *fail_after == position) {
      return fail(PatchError::refused("injected failure (test)"));
    }
  }

  // The new names must be on disk before installed.json says the build is in place.
  for (const std::string& folder : moved_into) (void)root.flush(folder);

  // A file that is gone or is no regular file now is left to the next verification.
  for (const ChmodEntry& entry : journal.chmod) {
    if (auto p = safe_join(root_path, entry.path); !p) return fail(p.error());
    auto file = root.open_read(entry.path);
    if (!file) continue;
    if (auto r = file->set_executable(entry.exec); !r) return fail(PatchError::io(r.error()));
  }

  const std::string staged_manifest = staging_rel("manifest.json.gz");
  // The staged copy is read and left in place, so a repeated run finds it again. Without one, the
  // manifest copy in the state folder stays as it is.
  if (root.metadata(staged_manifest)) {
    auto bytes = platform::read_file(root, staged_manifest);
    if (!bytes) return fail(PatchError::io(bytes.error()));
    if (auto r = write_atomic(root, state_rel("manifest.json.gz"), *bytes); !r) return fail(r.error());
  }

  // Written after the manifest, because load_installed requires the manifest copy to hash to the
  // value in this record.
  if (auto r = write_atomic(root, state_rel("installed.json"), serialize_installed(journal.installed)); !r) {
    return fail(r.error());
  }
  // Removed only once the record is written; from here on a later run finds nothing to finish.
  if (auto r = remove_file_with_retry(root, journal_rel); !r) return fail(r.error());
  (void)root.remove_tree(state_rel("staging"));  // leftovers only; the commit is complete
  return missing;
}

Status commit_install(const platform::Dir& root, const UpdateTarget& target, const Plan& plan,
                      const ApplyOptions& options) {
  const test_seams::CommitSeams& seams = test_seams::commit_seams();
  if (seams.before_commit) seams.before_commit(root.path());

  const std::vector<FileEntry>& files = target.manifest.files;
  const fs::path files_dir = staging_dir(root.path()) / "files";
  std::vector<std::string> lost;
  for (const std::size_t i : plan.stage) {
    const FileEntry& f = files[i];
    if (auto p = safe_join(files_dir, f.path); !p) return fail(p.error());
    // Compares type and length only; the contents are not hashed again here.
    const FileProbe probe = probe_file_len(root, staging_rel("files/") + f.path);
    if (!probe.is_file || probe.len != f.size) lost.push_back(f.path);
  }
  // Nothing in the installed build has changed yet, so the caller can still stage the lost files
  // anew.
  if (!lost.empty()) return fail(PatchError::removed(std::move(lost)));

  Installed record;
  record.schema = std::string(kInstalledSchema);
  record.channel = target.channel;
  record.platform = target.manifest.platform;
  record.buildId = target.manifest.buildId;
  record.seq = target.seq;
  // Hashes the bytes as fetched, still compressed, since exactly these are stored as the installed
  // copy.
  record.manifestSha256 = sha256_hex(target.manifestBytes);
  // Fixed in the journal, so a commit finished later still records the time it was started.
  record.installedAt = installed_at_text(std::chrono::system_clock::now());
  record.launcherVersion = options.launcherVersion;

  // Must be staged before the journal exists: apply_journal passes over an absent manifest, and
  // the new record would then stand beside the old copy.
  if (auto r = write_atomic(root, staging_rel("manifest.json.gz"), target.manifestBytes); !r) {
    return fail(r.error());
  }

  Journal journal;
  journal.schema = std::string(kJournalSchema);
  journal.buildId = target.manifest.buildId;
  journal.state = std::string(kDeleting);
  journal.moves.reserve(plan.stage.size());
  // Plan indices become paths, so recovery needs neither the plan nor the file list.
  for (const std::size_t i : plan.stage) journal.moves.push_back(files[i].path);
  journal.deletes = plan.deletes;
  journal.chmod.reserve(plan.chmod.size());
  for (const std::size_t i : plan.chmod) journal.chmod.push_back(ChmodEntry{files[i].path, files[i].exec});
  journal.installed = std::move(record);
  if (auto r = write_atomic(root, state_rel("journal.json"), serialize_journal(journal)); !r) {
    return fail(r.error());
  }

  // From here on the commit is decided: an interruption is finished by recover_journal.
  auto missing = apply_journal(root, std::move(journal), seams.fail_after);
  if (!missing) return fail(missing.error());
  // The install record is already written at this point; the error only names the files that were
  // at neither end.
  if (!missing->empty()) return fail(PatchError::removed(std::move(*missing)));
  return {};
}

Result<bool> recover_journal(const platform::Dir& root) {
  const std::string journal_rel = state_rel("journal.json");
  // A link in the journal's place is not followed and counts as no journal, as does a failed
  // lookup.
  if (auto meta = root.metadata(journal_rel); !meta || meta->is_link) return false;
  auto text = platform::read_file(root, journal_rel);
  if (!text) return fail(PatchError::io(text.error()));
  auto journal = read_journal(*text);
  if (!journal) return fail(PatchError::malformed("journal.json: " + journal.error()));
  // Checked before any step runs, so a journal of another schema changes nothing in the folder.
  if (journal->schema != kJournalSchema) {
    return fail(PatchError::malformed("unknown journal schema " + journal->schema));
  }
  // A commit finished here reports no Removed: its caller did not start it.
  if (auto r = apply_journal(root, std::move(*journal), std::nullopt); !r) return fail(r.error());
  return true;
}

}  // namespace corbelwick
