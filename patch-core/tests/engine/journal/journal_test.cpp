// The commit under its journal, its roll-forward after interruptions, and damaged journals.

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "commit.hpp"
#include "commit_fixture.hpp"
#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "fault_hooks.hpp"
#include "sha256.hpp"
#include "staging.hpp"
#include "test_seams.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using fixture::CommitFolder;
using fixture::ScopedFaults;
using platform::testing::FileOp;
using namespace std::chrono;

// Every entry the state folder may hold once a commit is complete. The comparison is on the whole
// set, so a staging folder left behind fails it as surely as a lost record would.
const std::set<std::string> kFinishedState = {"installed.json", "manifest.json.gz"};

// Checks the end state shared by a clean commit and a finished recovery. A snapshot of the root
// does not cover the state folder, so that folder's entries, its record and its manifest copy are
// compared separately.
void expect_new_build_installed(const CommitFolder& f) {
  EXPECT_EQ(fixture::snapshot(f.root), fixture::expected_snapshot(f.new_b));
  EXPECT_EQ(fixture::entries_of(f.state()), kFinishedState);
  auto state = load_installed(open_install_dir(f.root));
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->record.buildId, "build-2");
  EXPECT_EQ((*state)->record.manifestSha256, sha256_hex(f.new_b.gz));
  EXPECT_EQ(*platform::read_file(f.state() / "manifest.json.gz"), f.new_b.gz);
  // The sentinel lies beside the install root, so a step that followed a path out of the root
  // could show up here.
  EXPECT_EQ(*platform::read_file(f.dir.path() / "sentinel"), "outside the root");
}

// Gives a default Journal when the file is absent or does not parse. It is also called from inside
// a fault hook, which has to return a value and so cannot use ASSERT; a bad read surfaces later,
// in the caller's comparisons.
Journal read_journal_file(const fs::path& root) {
  auto text = platform::read_file(journal_path(root));
  if (!text) return Journal{};
  auto j = read_journal(*text);
  return j ? *j : Journal{};
}

TEST(InstalledAtText, UtcWithCutMilliseconds) {
  const sys_days day = 2026y / March / 7;
  struct Case {
    system_clock::time_point when;
    const char* text;
  };
  // Milliseconds are cut, never rounded: 20 ms + 999 us stays .020, and the leap day's last
  // microsecond does not roll over into March. Times before the epoch are held at the epoch, where
  // plain flooring would turn -1 us into 1969-12-31T23:59:59.999Z.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {day + 9h + 5min + 4s + 20ms + 999us, "2026-03-07T09:05:04.020Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms + 999us, "2024-02-29T23:59:59.999Z"},
      {system_clock::time_point{} - 1us, "1970-01-01T00:00:00.000Z"},
      {sys_days{1969y / December / 31} + 12h, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(installed_at_text(c.when), c.text);
}

TEST(CommitInstall, SwapsInTheNewBuildUnderItsJournal) {
  CommitFolder f;
  // Indexes into the new build's file list: game.exe (0), new.pak (2), x.dat (3) and
  // Data/inner.bin (5) have new content. a.pak (1) is the same in both builds, and readme.txt (4)
  // differs only in its exec flag, so it needs a chmod and no staged copy.
  ASSERT_EQ(f.plan.stage, (std::vector<std::size_t>{0, 2, 3, 5}));
  ASSERT_EQ(f.plan.chmod, (std::vector<std::size_t>{4}));

  // Look at the journal as the commit goes: before the first deletion and the first move.
  std::vector<Journal> seen;
  int journal_writes = 0;
  const fs::path files_dir = staging_dir(f.root) / "files";
  // The hook runs before each file operation; returning nullopt lets the operation go ahead. That
  // makes it a place to read the journal exactly as a crash at that moment would leave it.
  ScopedFaults faults([&](FileOp op, const fs::path& p, const fs::path* to) -> std::optional<platform::SysError> {
    // The journal reaches its path by a move, so counting moves onto that path counts its writes.
    if (op == FileOp::Move && to != nullptr && *to == journal_path(f.root)) journal_writes += 1;
    const bool first_delete = op == FileOp::Delete && seen.empty();
    // Only a move out of the staged files counts, which keeps the journal's own move from being
    // taken for the first one. The size check also demands that a deletion was seen before it.
    const bool first_move = op == FileOp::Move && seen.size() == 1 && p.string().starts_with(files_dir.string());
    if (first_delete || first_move) seen.push_back(read_journal_file(f.root));
    return std::nullopt;
  });
  const auto before = system_clock::now();
  ApplyOptions options;
  options.launcherVersion = "1.2.3";
  auto r = commit_install(f.root_dir(), f.target, f.plan, options);
  ASSERT_TRUE(r) << r.error().display();

  ASSERT_EQ(seen.size(), 2u);
  const Journal& j = seen[0];
  EXPECT_EQ(j.schema, "corbelwick.ue5.journal/1");
  EXPECT_EQ(j.buildId, "build-2");
  EXPECT_EQ(j.state, "deleting");
  // Moves keep the order of the build's file list, which is why Data/inner.bin comes last and not
  // in sorted place.
  EXPECT_EQ(j.moves, (std::vector<std::string>{"Game/Binaries/game.exe", "Game/Content/new.pak", "New/dir/x.dat",
                                               "Data/inner.bin"}));
  // The old file "Data" has to be deleted before the moves start, because Data/inner.bin needs a
  // folder of that name.
  EXPECT_EQ(j.deletes, (std::vector<std::string>{"Data", "Game/Content/old.pak", "Old/only/deep.txt"}));
  EXPECT_EQ(j.chmod, (std::vector<ChmodEntry>{{"readme.txt", true}}));
  EXPECT_EQ(seen[1].state, "moving");
  // The record is fixed at the first journal write and carried unchanged into the second, so the
  // install time does not depend on when the commit gets finished.
  EXPECT_EQ(seen[1].installed, j.installed);
  // One write for "deleting" and one for "moving"; single moves are not recorded in the journal.
  EXPECT_EQ(journal_writes, 2);

  const Installed& rec = j.installed;
  // installedAt is compared with itself here because its value is not known in advance; the two
  // checks below cover its form and its lower bound.
  EXPECT_EQ(rec, (Installed{"corbelwick.ue5.installed/1", "beta", "win-x64", "build-2", 42, sha256_hex(f.new_b.gz),
                            rec.installedAt, "1.2.3"}));
  EXPECT_TRUE(std::regex_match(rec.installedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // Comparing as text works because the format is fixed-width UTC with the largest unit first.
  // Both sides are cut to milliseconds, so a commit within the same millisecond still passes.
  EXPECT_GE(rec.installedAt, installed_at_text(before));
  EXPECT_EQ(*platform::read_file(f.state() / "installed.json"), serialize_installed(rec));

  // Old/only and Old emptied by the deletions are gone; the root stays.
  expect_new_build_installed(f);
  EXPECT_FALSE(fs::exists(f.root / "Old"));
}

TEST(CommitInstall, StagedFilesLostBeforeTheCommitChangeNothing) {
  CommitFolder f;
  const fixture::Snapshot before = fixture::snapshot(f.root);
  // The seam runs at the last point before the commit begins. One staged file disappears and the
  // other shrinks from 4 bytes to 2, so a check for existence alone would miss x.dat.
  test_seams::ScopedCommitSeams seams({.before_commit = [&](const fs::path& root) {
    EXPECT_EQ(root, f.root);
    fs::remove(f.staged("Game/Content/new.pak"));
    fs::resize_file(f.staged("New/dir/x.dat"), 2);
  }});
  auto r = commit_install(f.root_dir(), f.target, f.plan, {});
  ASSERT_FALSE(r);
  // Both files are named in one error: the check goes through the whole list and does not stop at
  // the first loss.
  EXPECT_EQ(r.error().get<PatchError::Removed>()->paths,
            (std::vector<std::string>{"Game/Content/new.pak", "New/dir/x.dat"}));
  EXPECT_EQ(fixture::snapshot(f.root), before);
  // No journal was written, so there is nothing for a later recovery to pick up, and the intact
  // staged files stay where they are.
  EXPECT_EQ(fixture::entries_of(f.state()), (std::set<std::string>{"installed.json", "manifest.json.gz", "staging"}));
  EXPECT_FALSE(fs::exists(staging_dir(f.root) / "manifest.json.gz"));
  EXPECT_TRUE(fs::exists(f.staged("Game/Binaries/game.exe")));
  EXPECT_EQ((*load_installed(open_install_dir(f.root)))->record.buildId, "build-1");
}

TEST(CommitInstall, FileMissingAtBothEndsIsReportedAfterTheCommit) {
  CommitFolder f;
  // Another program takes the staged file and its old copy once the journal is written.
  ScopedFaults faults([&](FileOp op, const fs::path&, const fs::path* to) -> std::optional<platform::SysError> {
    // This fires just before the journal lands, after the staged files have been checked, so the
    // loss can no longer stop the commit up front. It fires again at the second journal write,
    // where fs::remove merely returns false for a file already gone.
    if (op == FileOp::Move && to != nullptr && *to == journal_path(f.root)) {
      fs::remove(f.staged("Game/Binaries/game.exe"));
      fs::remove(f.root / "Game/Binaries/game.exe");
    }
    return std::nullopt;
  });
  auto r = commit_install(f.root_dir(), f.target, f.plan, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "another program, often antivirus, removed Game/Binaries/game.exe after the launcher wrote it: allow "
            "corbelwick there, then update again or Repair");
  // The commit carries on past the lost file: everything else is in place and the record names
  // build-2, yet the caller still gets an error naming what is missing.
  fixture::Snapshot want = fixture::expected_snapshot(f.new_b);
  want.files.erase("Game/Binaries/game.exe");
  EXPECT_EQ(fixture::snapshot(f.root), want);
  EXPECT_EQ(fixture::entries_of(f.state()), kFinishedState);
  EXPECT_EQ((*load_installed(open_install_dir(f.root)))->record.buildId, "build-2");
}

TEST(CommitInstall, InjectedStopAfterAMoveIsFinishedByRecovery) {
  // The plan has four moves, so 1 and 2 stop partway and 4 stops after the last one, with the
  // journal still in place.
  for (const std::uint64_t n : {1u, 2u, 4u}) {
    CommitFolder f;
    test_seams::ScopedCommitSeams seams({.fail_after = n});
    auto r = commit_install(f.root_dir(), f.target, f.plan, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "injected failure (test)");
    EXPECT_EQ(r.error().kind(), ErrorKind::Refused);
    const Journal j = read_journal_file(f.root);
    EXPECT_EQ(j.state, "moving");
    std::size_t moved = 0;
    // A move takes the file out of staging, so an absent staged file marks a move already done.
    // Recovery must accept such entries, since the journal still lists them all.
    for (const std::string& rel : j.moves) moved += fs::exists(f.staged(rel)) ? 0 : 1;
    EXPECT_EQ(moved, n);

    auto rec = recover_journal(f.root_dir());
    ASSERT_TRUE(rec) << rec.error().display();
    EXPECT_TRUE(*rec);
    expect_new_build_installed(f);
    EXPECT_FALSE(*recover_journal(f.root_dir()));  // nothing left to finish
  }
  for (const std::uint64_t n : {0u, 99u}) {  // 0 never stops; past the end never stops
    CommitFolder f;
    test_seams::ScopedCommitSeams seams({.fail_after = n});
    ASSERT_TRUE(commit_install(f.root_dir(), f.target, f.plan, {}));
    expect_new_build_installed(f);
  }
}

TEST(CommitInstall, FailedDeletionKeepsTheJournalAndRecoveryFinishes) {
  CommitFolder f;
  const platform::SysError broken = platform::from_errno(EIO);
  int deletes = 0;
  {
    ScopedFaults faults([&](FileOp op, const fs::path&, const fs::path*) -> std::optional<platform::SysError> {
      // Deletions follow the journal's order, so the first is "Data" and the second, which fails,
      // is Game/Content/old.pak.
      if (op == FileOp::Delete && ++deletes == 2) return broken;
      return std::nullopt;
    });
    auto r = commit_install(f.root_dir(), f.target, f.plan, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), (f.root / "Game/Content/old.pak").string() + ": " + broken.text);
  }
  EXPECT_FALSE(fs::exists(f.root / "Data"));  // the first deletion went through
  EXPECT_TRUE(fs::exists(f.root / "Game/Content/old.pak"));
  EXPECT_EQ(read_journal_file(f.root).state, "deleting");

  // The faults ended with their scope, so recovery runs on a working disk. "Data" is already gone
  // while the journal is still at "deleting", so a file that is absent has to count as deleted.
  auto rec = recover_journal(f.root_dir());
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_TRUE(*rec);
  expect_new_build_installed(f);
}

TEST(CommitInstall, JournalThatCannotBeDeletedIsFinishedAgain) {
  CommitFolder f;
  {
    ScopedFaults faults([&](FileOp op, const fs::path& p, const fs::path*) -> std::optional<platform::SysError> {
      // Only the journal's own deletion fails; every step before it has gone through.
      if (op == FileOp::Delete && p == journal_path(f.root)) return platform::from_errno(EIO);
      return std::nullopt;
    });
    auto r = commit_install(f.root_dir(), f.target, f.plan, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  }
  // installed.json already names the new build; the staged manifest is still there to copy.
  EXPECT_EQ((*load_installed(open_install_dir(f.root)))->record.buildId, "build-2");
  // Staging has to outlive the journal: while a journal exists, recovery may run again and needs
  // the staged manifest. Clearing staging first would leave a journal that could not be finished.
  EXPECT_TRUE(fs::exists(staging_dir(f.root) / "manifest.json.gz"));
  auto rec = recover_journal(f.root_dir());
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_TRUE(*rec);
  expect_new_build_installed(f);
}

TEST(RecoverJournal, NoJournalIsFalseAndChangesNothing) {
  CommitFolder f;
  const fixture::Snapshot before = fixture::snapshot(f.dir.path());
  auto rec = recover_journal(f.root_dir());
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
  EXPECT_EQ(fixture::snapshot(f.dir.path()), before);
}

// A journal as commit_install writes it for the fixture, before any step ran.
Journal fresh_journal(const CommitFolder& f, std::string state) {
  Journal j;
  j.schema = "corbelwick.ue5.journal/1";
  j.buildId = "build-2";
  j.state = std::move(state);
  // The plan holds indexes for staged and chmod files, which are turned into paths here; its
  // deletions are paths already.
  for (std::size_t i : f.plan.stage) j.moves.push_back(f.new_b.files[i].path);
  j.deletes = f.plan.deletes;
  for (std::size_t i : f.plan.chmod) j.chmod.push_back({f.new_b.files[i].path, f.new_b.files[i].exec});
  j.installed = fixture::installed_record(f.new_b, f.new_b.gz);
  return j;
}

// Deletions run only for the state "deleting". Any other text, here "paused", goes straight to the
// moves, so an unfamiliar state never causes a file to be removed.
TEST(RecoverJournal, UnknownStateRunsAsMovingWithoutTheDeletions) {
  fixture::TempDir dir;
  const fs::path root = dir.path();
  const fixture::Build old_b = fixture::make_build("build-1", {{"keep", "K"}, {"gone/g.bin", "G"}});
  const fixture::Build new_b = fixture::make_build("build-2", {{"keep", "K"}, {"new/n.bin", "N"}});
  fixture::install_build(root, old_b);
  fixture::stage_files(root, new_b, {1});
  Journal j;
  j.schema = "corbelwick.ue5.journal/1";
  j.buildId = "build-2";
  j.state = "paused";
  j.moves = {"new/n.bin"};
  j.deletes = {"gone/g.bin"};
  j.installed = fixture::installed_record(new_b, new_b.gz);
  // The commit is skipped in this test, so the manifest copy that recovery installs has to be
  // staged by hand.
  fixture::put_file(staging_dir(root) / "manifest.json.gz", new_b.gz);
  fixture::put_file(journal_path(root), serialize_journal(j));

  auto rec = recover_journal(open_install_dir(root).value());
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_TRUE(*rec);
  fixture::Snapshot want = fixture::expected_snapshot(new_b);
  // The old file and its folder survive although the journal lists the file for deletion, while
  // new/n.bin is moved in and the record changes to build-2.
  want.files["gone/g.bin"] = "G";
  want.dirs.insert("gone");
  EXPECT_EQ(fixture::snapshot(root), want);
  EXPECT_EQ((*load_installed(open_install_dir(root)))->record.buildId, "build-2");
  EXPECT_EQ(fixture::entries_of(root / ".corbelwick"), kFinishedState);
}

TEST(RecoverJournal, DamagedOrHostileJournalsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    // A function and not a finished string, because each case gets its own folder later and the
    // absolute-path case needs that folder's real path.
    std::function<std::string(const CommitFolder&)> journal;
    std::string text;  // display text, or its beginning when it ends in "*"
  };
  // Starts from a valid journal and changes only what the case is about, so the refusal can be
  // traced to that change. `edit` is captured by copy because the returned lambda outlives the
  // parameter.
  auto with = [](std::function<void(Journal&, const CommitFolder&)> edit) {
    return [edit](const CommitFolder& f) {
      Journal j = fresh_journal(f, "deleting");
      edit(j, f);
      return serialize_journal(j);
    };
  };
  const std::string m = "the build data is malformed: ";
  // The first cases fail as JSON or as a record; the rest parse but carry a foreign schema or a
  // path that breaks the path rules. Deletes, moves and chmod entries are each covered, since
  // recovery would act on all three.
  const Case cases[] = {
      {"empty file", [](const CommitFolder&) { return std::string(); }, m + "journal.json: EOF while parsing a value*"},
      {"not JSON", [](const CommitFolder&) { return std::string("garbage"); }, m + "journal.json: expected value*"},
      {"truncated", [](const CommitFolder& f) { auto s = serialize_journal(fresh_journal(f, "deleting")); return s.substr(0, s.size() / 2); },
       m + "journal.json: EOF while parsing*"},
      {"text after the record", [](const CommitFolder& f) { return serialize_journal(fresh_journal(f, "deleting")) + "{}"; },
       m + "journal.json: trailing characters*"},
      {"missing field", [](const CommitFolder&) { return std::string(R"({"schema":"corbelwick.ue5.journal/1","buildId":"b"})"); },
       m + "journal.json: missing field `state`*"},
      {"other schema", with([](Journal& j, const CommitFolder&) { j.schema = "corbelwick.ue5.journal/2"; }),
       m + "unknown journal schema corbelwick.ue5.journal/2"},
      {"delete with ..", with([](Journal& j, const CommitFolder&) { j.deletes = {"../sentinel"}; }),
       m + "../sentinel: empty, . or .. segment"},
      {"delete with an absolute path", with([](Journal& j, const CommitFolder& f) { j.deletes = {(f.dir.path() / "sentinel").string()}; }),
       m + "/*"},
      {"delete in the state folder", with([](Journal& j, const CommitFolder&) { j.deletes = {".corbelwick/installed.json"}; }),
       m + ".corbelwick/installed.json: reserved for the launcher state"},
      {"delete in the state folder, upper case", with([](Journal& j, const CommitFolder&) { j.deletes = {".CORBELWICK/manifest.json.gz"}; }),
       m + ".CORBELWICK/manifest.json.gz: reserved for the launcher state"},
      {"delete with a backslash", with([](Journal& j, const CommitFolder&) { j.deletes = {"Game\\..\\..\\sentinel"}; }),
       m + "Game\\..\\..\\sentinel: contains one of \\ : * ? \" < > |"},
      {"move with ..", with([](Journal& j, const CommitFolder&) { j.state = "moving"; j.moves = {"Game/../../sentinel"}; }),
       m + "Game/../../sentinel: empty, . or .. segment"},
      {"move to a reserved name", with([](Journal& j, const CommitFolder&) { j.state = "moving"; j.moves = {"Game/nul.txt"}; }),
       m + "Game/nul.txt: segment nul.txt is a Windows reserved name"},
      {"move into the state folder", with([](Journal& j, const CommitFolder&) { j.state = "moving"; j.moves = {".corbelwick/installed.json"}; }),
       m + ".corbelwick/installed.json: reserved for the launcher state"},
      {"chmod with ..", with([](Journal& j, const CommitFolder&) { j.state = "moving"; j.moves = {}; j.chmod = {{"../sentinel", true}}; }),
       m + "../sentinel: empty, . or .. segment"},
  };
  for (const Case& c : cases) {
    // The new build's files are staged, so a journal wrongly accepted would have real files to
    // move and delete, and the snapshot would show it.
    CommitFolder f;
    const std::string text = c.journal(f);
    fixture::put_file(journal_path(f.root), text);
    const fixture::Snapshot before = fixture::snapshot(f.dir.path());  // the root's parent: sentinel included

    auto rec = recover_journal(f.root_dir());
    ASSERT_FALSE(rec) << c.name;
    EXPECT_EQ(rec.error().kind(), ErrorKind::Malformed) << c.name;
    // A trailing "*" is dropped and the rest compared as a prefix, which leaves the parser's
    // position details out of the test.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(rec.error().display().starts_with(c.text.substr(0, c.text.size() - 1)))
          << c.name << ": " << rec.error().display();
    } else {
      EXPECT_EQ(rec.error().display(), c.text) << c.name;
    }
    // Nothing moved, deleted or rewritten, and the journal stays for the next attempt.
    EXPECT_EQ(fixture::snapshot(f.dir.path()), before) << c.name;
    EXPECT_EQ(*platform::read_file(journal_path(f.root)), text) << c.name;
    EXPECT_EQ((*load_installed(open_install_dir(f.root)))->record.buildId, "build-1") << c.name;
  }
}

// A journal that exists but cannot be read must not pass for "no journal", which would return
// false and leave a half-done commit unnoticed. It is reported as Io and not Malformed, since no
// content was ever seen.
TEST(RecoverJournal, UnreadableJournalIsIo) {
  CommitFolder f;
  fs::create_directories(journal_path(f.root));  // a folder where the file should be
  auto rec = recover_journal(f.root_dir());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind(), ErrorKind::Io);
  EXPECT_EQ(rec.error().display(), platform::from_errno(EISDIR).text);
}

}  // namespace
}  // namespace corbelwick
