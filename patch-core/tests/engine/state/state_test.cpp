// Atomic writes, pruning, probes and the readers of the install record.

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <optional>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/state.hpp"
#include "fake_clock.hpp"
#include "fault_hooks.hpp"
#include "install_fixture.hpp"
#include "sha256.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using fixture::ScopedFaults;
using platform::testing::FileOp;

// Neither x nor y exists beforehand, so the first write has to create both below the opened
// folder. The second passes empty content, which must still count as a write: the file shrinks to
// zero bytes instead of keeping "first". The listing comes last so that it covers both writes.
TEST(WriteAtomic, CreatesMissingFoldersAndLeavesNoTemporary) {
  fixture::TempDir dir;
  const platform::Dir root = open_install_dir(dir.path()).value();
  const fs::path target = dir.path() / "x" / "y" / "journal.json";
  ASSERT_TRUE(write_atomic(root, "x/y/journal.json", "first"));
  EXPECT_EQ(*platform::read_file(target), "first");
  ASSERT_TRUE(write_atomic(root, "x/y/journal.json", ""));
  EXPECT_EQ(*platform::read_file(target), "");
  // Comparing the whole set of names, instead of looking for one temporary name, catches a
  // leftover under any name.
  EXPECT_EQ(fixture::entries_of(target.parent_path()), std::set<std::string>{"journal.json"});
}

TEST(WriteAtomic, ReplacesAnOldTemporaryLeftByACrash) {
  fixture::TempDir dir;
  const fs::path target = dir.path() / "installed.json";
  // The stale text is 41 characters and the new content 3. If the old temporary were reused
  // without being cut to length, the target would read "new" followed by the tail of the old text.
  fixture::put_file(dir.path() / "installed.json.tmp", "a much longer stale temporary left behind");
  ASSERT_TRUE(write_atomic(open_install_dir(dir.path()).value(), "installed.json", "new"));
  EXPECT_EQ(*platform::read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "installed.json.tmp"));
}

// The order of the three failures matters. The second leaves installed.json.tmp behind, which is
// read back afterwards, and the third relies on installed.json still being a regular file. The
// braces keep each fault hook to its own write.
TEST(WriteAtomic, FailuresKeepTheOldFile) {
  fixture::TempDir dir;
  const fs::path target = dir.path() / "installed.json";
  const fs::path tmp = dir.path() / "installed.json.tmp";
  fixture::put_file(target, "old");
  const platform::Dir root = open_install_dir(dir.path()).value();

  {  // The temporary cannot be created: the system's text alone, no path.
    // The expected text comes from the same from_errno call that supplies the injected error, so
    // the comparison does not depend on how the system words EACCES.
    const platform::SysError denied = platform::from_errno(EACCES);
    ScopedFaults faults([&](FileOp op, const fs::path& p, const fs::path*) -> std::optional<platform::SysError> {
      // A returned error makes the operation fail, and nullopt lets it go ahead. The hook is given
      // the full path even though write_atomic is called with a name relative to the root, hence
      // the comparison with tmp.
      if (op == FileOp::Create && p == tmp) return denied;
      return std::nullopt;
    });
    auto r = write_atomic(root, "installed.json", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), denied.text);
  }
  EXPECT_EQ(*platform::read_file(target), "old");

  {  // The rename fails for good: the temporary stays, the target is untouched.
    const platform::SysError other = platform::from_errno(EXDEV);
    ScopedFaults faults([&](FileOp op, const fs::path& p, const fs::path*) -> std::optional<platform::SysError> {
      // Each Move of this temporary is refused, not just the first, so no number of retries could
      // turn this write into a success.
      if (op == FileOp::Move && p == tmp) return other;
      return std::nullopt;
    });
    auto r = write_atomic(root, "installed.json", "new");
    ASSERT_FALSE(r);
    // A failed rename names both ends, source first, and then gives the system's text. The failed
    // create above gives the text alone, so the two messages are checked separately.
    EXPECT_EQ(r.error().display(), tmp.string() + " -> " + target.string() + ": " + other.text);
  }
  EXPECT_EQ(*platform::read_file(target), "old");
  // Finding "new" in the temporary shows that the content was written before the rename was tried.
  // That order is what leaves the target with either the old bytes or the new ones.
  EXPECT_EQ(*platform::read_file(tmp), "new");

  // A parent that is a file cannot become a folder.
  auto r = write_atomic(root, "installed.json/child", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// The threads share one root handle and one chunks folder that does not exist at the start, so
// several of them may try to create it at the same moment. A writer that finds the folder just
// made by another must carry on.
TEST(WriteAtomic, DownloadThreadsWriteTheirOwnFilesAtOnce) {
  // Eight writers, each on its own files, each rename refused once with a sharing violation.
  fixture::TempDir dir;
  std::atomic<int> refused{0};
  // The hook runs on the writer threads, and std::set does not allow concurrent inserts, so this
  // mutex guards each access to seen.
  std::mutex seen_mutex;
  std::set<fs::path> seen;
  ScopedFaults faults([&](FileOp op, const fs::path& p, const fs::path*) -> std::optional<platform::SysError> {
    if (op != FileOp::Move) return std::nullopt;
    std::lock_guard lock(seen_mutex);
    // insert reports true only the first time a path is seen, so the first rename from each source
    // is refused and its retry goes through. Two files sharing one temporary name would count as
    // one source and leave the total below 200.
    if (!seen.insert(p).second) return std::nullopt;
    refused.fetch_add(1);
    return fixture::sharing_violation();
  });
  const platform::Dir root = open_install_dir(dir.path()).value();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a clock of its own, so the waits of one writer's retries do not touch
      // another's.
      fixture::FakeClock clock;
      for (int i = 0; i < 25; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        // The worker only counts a failure. The verdict is given on the main thread after the
        // joins.
        if (!write_atomic(root, "chunks/" + name, name, clock)) failures.fetch_add(1);
      }
    });
  }
  // The joins must come before the counters and the folder are read, otherwise writes could still
  // be under way.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 25 files each make 200 renames refused once. Together with zero failures, this
  // shows that each refused write recovered on a later try.
  EXPECT_EQ(refused.load(), 200);
  EXPECT_EQ(fixture::entries_of(dir.path() / "chunks").size(), 200u);
  // This is the last file of the last thread (t = 7, i = 24). Content equals name, so bytes
  // landing in the wrong file would show.
  EXPECT_EQ(*platform::read_file(dir.path() / "chunks" / "7-24"), "7-24");
}

TEST(PruneEmptyParents, RemovesEmptiedFoldersUpToButNotTheRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // before the removal
    std::string removed;
    // Paths are relative to the root, and the root itself is not listed. An empty set therefore
    // means that only the root is left, which is why the root's existence is checked separately.
    std::set<std::string> dirs_after;
  };
  // In the third case, removing a/b/c/d.bin empties a/b/c, which goes. a/b still holds keep, so
  // the climb ends there and both a and a/b remain.
  const Case cases[] = {
      {"whole chain", {"a/b/c.bin"}, "a/b/c.bin", {}},
      {"stops at a folder that still holds something", {"a/b/c.bin", "a/keep.txt"}, "a/b/c.bin", {"a"}},
      {"stops at the first non-empty folder", {"a/b/c/d.bin", "a/b/keep"}, "a/b/c/d.bin", {"a", "a/b"}},
      {"a file directly under the root", {"top.bin"}, "top.bin", {}},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    // The root is a folder inside the temporary one, so a climb one step too far would remove
    // something this test created and can look for.
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    for (const std::string& f : c.files) fixture::put_file(root / f, "x");
    // This removes the file alone. The emptied folders stay, and clearing them is left to
    // prune_empty_parents, which is given the path of a file that is already gone.
    fs::remove(root / c.removed);
    prune_empty_parents(open_install_dir(root).value(), c.removed);
    EXPECT_TRUE(fs::is_directory(root)) << c.name;
    EXPECT_EQ(fixture::snapshot(root).dirs, c.dirs_after) << c.name;
  }
}

TEST(PruneEmptyParents, GoesOnPastAFolderAlreadyRemoved) {
  // A run cut short after removing a/b but before a: the next run still removes a.
  fixture::TempDir dir;
  // Only a is created, so the nearest parent in the pruned path, a/b, is missing. Treating that as
  // a reason to stop would leave a behind for good.
  fs::create_directories(dir.path() / "a");
  fixture::put_file(dir.path() / "z/keep", "x");
  const platform::Dir root = open_install_dir(dir.path()).value();
  prune_empty_parents(root, "a/b/c.bin");
  EXPECT_EQ(fixture::snapshot(dir.path()).dirs, std::set<std::string>{"z"});
  // A file where a folder was expected is never removed.
  prune_empty_parents(root, "z/keep/c.bin");
  // z/keep is a regular file standing where the path wants a folder. A call such as fs::remove,
  // which deletes files as well as empty folders, would have taken it.
  EXPECT_TRUE(fs::exists(dir.path() / "z" / "keep"));
}

// The root sits in a folder that holds nothing else, beside another empty folder: a pruning that
// climbs past the root, however it is named, removes the root and its empty parent, or the
// folder beside it.
TEST(PruneEmptyParents, NeverLeavesTheRoot) {
  struct Case {
    const char* name;
    std::string opened_as;  // the root's path as the caller gives it, below the test folder
    std::vector<std::string> files;  // below the root, before the removal
    std::string removed;
  };
  const Case cases[] = {
      {"a file directly under the root", "up/root", {"f"}, "f"},
      {"a chain of folders up to the root", "up/root", {"a/b/f"}, "a/b/f"},
      {"the root with a trailing separator", "up/root/", {"a/f"}, "a/f"},
      {"the root with a '.' in its path", "up/./root", {"a/f"}, "a/f"},
      {"a path that leaves the root", "up/root", {}, "../../beside/empty/f"},
      {"an absolute path", "up/root", {}, "/beside/empty/f"},
  };
  // One expected set serves all the cases: folders below the root must be gone where a case made
  // them, while up, up/root and both folders of the neighbour must survive.
  const std::set<std::string> after = {"beside", "beside/empty", "up", "up/root"};
  for (const Case& c : cases) {
    fixture::TempDir dir;
    fs::create_directories(dir.path() / "up" / "root");
    fs::create_directories(dir.path() / "beside" / "empty");
    for (const std::string& f : c.files) fixture::put_file(dir.path() / "up" / "root" / f, "x");
    // The cases without files name paths outside the root, so there is nothing to remove for them.
    // Joining such a path here would make the test itself act outside the root, since an absolute
    // right-hand side replaces the left one in fs::path.
    if (!c.files.empty()) fs::remove(dir.path() / "up" / "root" / c.removed);
    // An absolute case is placed below the test folder, so that /beside/empty/f points at the
    // empty folder made above and not at the top of the real file system.
    const std::string removed =
        c.removed.starts_with("/") ? (dir.path().string() + c.removed) : c.removed;
    // The path is joined as text, which keeps the '.' and the trailing separator as written. A
    // prune that recognised the root only by its spelling could miss it and climb on.
    prune_empty_parents(open_install_dir(dir.path().string() + "/" + c.opened_as).value(), removed);
    EXPECT_EQ(fixture::snapshot(dir.path()).dirs, after) << c.name;
  }
}

TEST(ProbeFileLen, OnlyRegularFilesArePresent) {
  fixture::TempDir dir;
  fixture::put_file(dir.path() / "f", "12345");
  fixture::put_file(dir.path() / "empty", "");
  fs::create_directory(dir.path() / "d");
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  // The target "gone" is never created, so this link leads nowhere.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  struct Case {
    const char* name;
    // Presence is carried by this flag and not by the length: the file "empty" is present with
    // length 0, while a missing file also reports 0.
    bool is_file;
    std::uint64_t len;
  };
  // A link is not the file, not even a link to one: the probe never leads out of the folder.
  const Case cases[] = {{"f", true, 5},         {"empty", true, 0},     {"link", false, 0},
                        {"dangling", false, 0}, {"missing", false, 0}, {"missing/below", false, 0},
                        {"f/below", false, 0}};
  const platform::Dir root = open_install_dir(dir.path()).value();
  for (const Case& c : cases) {
    // The probe returns a plain value and no error. A missing parent, a parent that is a regular
    // file ("f/below") and a link all come back as not a file, with length 0.
    const FileProbe probe = probe_file_len(root, c.name);
    EXPECT_EQ(probe.is_file, c.is_file) << c.name;
    if (!c.is_file) {
      EXPECT_EQ(probe.len, 0u) << c.name;
    } else {
      EXPECT_EQ(probe.len, c.len) << c.name;
    }
  }
  // The folder is checked apart from the table because only the flag is asserted for it, not the
  // length.
  EXPECT_FALSE(probe_file_len(root, "d").is_file);
}

TEST(Sha256Hex, KnownDigests) {
  // The digest is 64 lower-case hex digits. Case matters to callers: load_installed is expected to
  // refuse a record whose digest differs only in case.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length 3 is passed explicitly because a string built from the bare literal would end at
  // the zero byte. Hashing only up to that byte would give the digest of "a", which the next check
  // rules out.
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

TEST(StagingDir, IsUnderTheStateFolder) {
  EXPECT_EQ(staging_dir("/games/x"), fs::path("/games/x/.corbelwick/staging"));
}

// ---- load_installed --------------------------------------------------------------------------

struct InstalledFolder {
  fixture::TempDir dir;
  // The build exists in memory only; a test decides which parts of it reach the disk. The order of
  // the files and the exec flag on the first one are relied on below.
  fixture::Build build = fixture::make_build("b1", {{"Game/game.exe", "exe bytes", true}, {"data.pak", "pak"}});
  [[nodiscard]] fs::path root() const { return dir.path(); }
  [[nodiscard]] fs::path state() const { return dir.path() / ".corbelwick"; }
};

TEST(LoadInstalled, NothingInstalled) {
  InstalledFolder f;
  // The result has two layers: the outer one says whether the state could be read, the inner
  // optional whether anything is installed. The outer must be asserted before the inner is
  // touched.
  auto none = load_installed(open_install_dir(f.root()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Nor is there anything in a folder that does not exist yet.
  none = load_installed(open_install_dir(f.root() / "not-yet"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A manifest copy alone is not an install.
  fixture::put_file(f.state() / "manifest.json.gz", f.build.gz);
  none = load_installed(open_install_dir(f.root()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(LoadInstalled, GivesTheRecordAndTheParsedManifest) {
  InstalledFolder f;
  fixture::install_build(f.root(), f.build);
  auto got = load_installed(open_install_dir(f.root()));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->record, fixture::installed_record(f.build, f.build.gz));
  EXPECT_EQ((*got)->manifest.buildId, "b1");
  ASSERT_EQ((*got)->manifest.files.size(), 2u);
  EXPECT_EQ((*got)->manifest.files[0].path, "Game/game.exe");
  EXPECT_TRUE((*got)->manifest.files[0].exec);
  // read_installed_manifest gives back the stored gzip bytes unchanged, neither unpacked nor
  // parsed.
  EXPECT_EQ(*read_installed_manifest(open_install_dir(f.root()).value()), f.build.gz);
}

TEST(LoadInstalled, DamagedStateGivesItsError) {
  const fixture::Build build = fixture::make_build("b1", {{"a", "x"}});
  const std::string good_record = serialize_installed(fixture::installed_record(build, build.gz));
  Installed other_schema = fixture::installed_record(build, build.gz);
  other_schema.schema = "corbelwick.ue5.installed/2";
  Installed upper = fixture::installed_record(build, build.gz);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper.manifestSha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string not_gzip = "this is not gzip";
  // This record is made for the broken copy, so its digest matches and loading gets past the
  // digest check to the gzip error. With good_record the case would stop earlier, at "does not
  // match". The wrong-schema manifest below is paired with its own record for the same reason.
  Installed for_not_gzip = fixture::installed_record(build, not_gzip);
  const std::string bad_schema_gz = fixture::gzip(R"({"schema":"corbelwick.ue5.manifest/9"})");
  Installed for_bad_schema = fixture::installed_record(build, bad_schema_gz);

  struct Case {
    const char* name;
    std::optional<std::string> record;  // nullopt: no installed.json
    std::optional<std::string> manifest;
    ErrorKind kind;
    std::string text;  // display text, or its beginning when it ends in "*"
  };
  // Columns count from 1. In {installed the first bad character is the second one, and the record
  // holding only a schema is 39 characters long, so the missing field is reported at its closing
  // brace. The manifest with only a schema fails on a missing field too, before its schema value
  // is judged.
  const Case cases[] = {
      {"manifest copy missing", good_record, std::nullopt, ErrorKind::Io, platform::from_errno(ENOENT).text},
      {"not JSON", "{installed", build.gz, ErrorKind::Malformed, "the build data is malformed: installed.json: key must be a string at line 1 column 2"},
      {"truncated", good_record.substr(0, good_record.size() / 2), build.gz, ErrorKind::Malformed,
       "the build data is malformed: installed.json: EOF while parsing*"},
      {"missing field", R"({"schema":"corbelwick.ue5.installed/1"})", build.gz, ErrorKind::Malformed,
       "the build data is malformed: installed.json: missing field `channel` at line 1 column 39"},
      {"trailing text", good_record + " x", build.gz, ErrorKind::Malformed,
       "the build data is malformed: installed.json: trailing characters*"},
      {"other schema", serialize_installed(other_schema), build.gz, ErrorKind::Malformed,
       "the build data is malformed: unknown installed schema corbelwick.ue5.installed/2"},
      {"manifest copy of another build", good_record, fixture::make_build("b2", {{"a", "y"}}).gz, ErrorKind::Malformed,
       "the build data is malformed: the installed manifest does not match installed.json: uninstall and install again"},
      {"digest differs only in case", serialize_installed(upper), build.gz, ErrorKind::Malformed,
       "the build data is malformed: the installed manifest does not match installed.json: uninstall and install again"},
      {"copy not gzip", serialize_installed(for_not_gzip), not_gzip, ErrorKind::Malformed,
       "the build data is malformed: manifest gzip: invalid gzip header"},
      {"copy of another manifest schema", serialize_installed(for_bad_schema), bad_schema_gz, ErrorKind::Malformed,
       "the build data is malformed: manifest: missing field*"},
  };
  for (const Case& c : cases) {
    fixture::TempDir dir;
    if (c.record) fixture::put_file(dir.path() / ".corbelwick/installed.json", *c.record);
    if (c.manifest) fixture::put_file(dir.path() / ".corbelwick/manifest.json.gz", *c.manifest);
    auto got = load_installed(open_install_dir(dir.path()));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    // Only the beginning is compared for messages that end in a star, such as the truncated
    // record, whose error position depends on the length of the serialized record.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(got.error().display().starts_with(c.text.substr(0, c.text.size() - 1)))
          << c.name << ": " << got.error().display();
    } else {
      EXPECT_EQ(got.error().display(), c.text) << c.name;
    }
  }
}

// The install only ever renames regular files into place, so any other entry at a state file's
// name is a damaged record, never "nothing installed": it reads as one, names the file, and a
// pipe or device is not read at all.
TEST(LoadInstalled, AStateFileThatIsNotARegularFileIsADamagedRecord) {
  const fixture::Build build = fixture::make_build("b1", {{"a", "x"}});
  const std::string good_record = serialize_installed(fixture::installed_record(build, build.gz));
  struct Kind {
    const char* name;
    // Each maker gets the bytes the file should hold, so that an entry can be right in content and
    // wrong only in kind.
    std::function<void(const fs::path&, const std::string& content)> make;
  };
  const Kind kinds[] = {
      {"a pipe", [](const fs::path& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p, const std::string&) { fs::create_symlink("/dev/zero", p); }},
      {"a link to a regular file holding the right bytes",
       [](const fs::path& p, const std::string& content) {
         // The target lies in the install folder, outside .corbelwick, and holds valid bytes.
         // Following the link would load successfully, so a refusal can only come from the entry
         // being a link.
         const fs::path target = p.parent_path().parent_path() / (p.filename().string() + ".elsewhere");
         fixture::put_file(target, content);
         fs::create_symlink(target, p);
       }},
      {"a folder", [](const fs::path& p, const std::string&) { fs::create_directory(p); }},
  };
  for (const std::string file : {"installed.json", "manifest.json.gz"}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(file + " as " + k.name);
      fixture::TempDir dir;
      const fs::path state = dir.path() / ".corbelwick";
      fs::create_directories(state);
      // The other state file is written correctly, so the error can only be about the one under
      // test.
      if (file != "installed.json") fixture::put_file(state / "installed.json", good_record);
      if (file != "manifest.json.gz") fixture::put_file(state / "manifest.json.gz", build.gz);
      k.make(state / file, file == "installed.json" ? good_record : build.gz);
      const std::string want = "the build data is malformed: " + file + ": not a regular file";
      auto got = load_installed(open_install_dir(dir.path()));
      // A load that succeeds is reported by which wrong answer it gave, since "nothing installed"
      // and "installed" are different mistakes.
      if (got) {
        ADD_FAILURE() << "read as " << (*got ? "installed" : "nothing installed");
      } else {
        EXPECT_EQ(got.error().kind(), ErrorKind::Malformed);
        EXPECT_EQ(got.error().display(), want);
      }
      if (file == "manifest.json.gz") {
        auto copy = read_installed_manifest(open_install_dir(dir.path()).value());
        EXPECT_EQ(copy ? "read" : copy.error().display(), want);
      }
    }
  }
}

TEST(LoadInstalled, AcceptsACopyThatBreaksThePathRules) {
  // Only parsing is asked of the installed copy; its paths are checked where they are used.
  fixture::TempDir dir;
  // These paths exist only as text inside the manifest; no file is created at either of them.
  const fixture::Build build = fixture::make_build("b1", {{"../outside.bin", "x"}, {".corbelwick/x", "y"}});
  fixture::put_file(dir.path() / ".corbelwick/manifest.json.gz", build.gz);
  fixture::put_file(dir.path() / ".corbelwick/installed.json",
                    serialize_installed(fixture::installed_record(build, build.gz)));
  auto got = load_installed(open_install_dir(dir.path()));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value());
  // The path comes back unchanged, so code that takes paths from a loaded manifest must check them
  // before using them on disk.
  EXPECT_EQ((*got)->manifest.files[0].path, "../outside.bin");
}

TEST(ReadInstalledManifest, MissingCopyIsIo) {
  fixture::TempDir dir;
  auto got = read_installed_manifest(open_install_dir(dir.path()).value());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
  // The text is the system's alone, without the file's name, unlike the "not a regular file"
  // error, which names the file.
  EXPECT_EQ(got.error().display(), platform::from_errno(ENOENT).text);
}

}  // namespace
}  // namespace corbelwick
