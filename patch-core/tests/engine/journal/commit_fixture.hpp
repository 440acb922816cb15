#pragma once
// An install folder with an old build in place and a new build fully staged, ready to commit:
// files that change, stay, go, arrive in new folders, only change their exec flag, and a file
// ("Data") that becomes a folder.

#include <stdexcept>

#include "../state/install_fixture.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "staging.hpp"

namespace corbelwick::fixture {

inline Build old_build() {
  return make_build("build-1", {{"Game/Binaries/game.exe", "OLD-EXE!", true},
                                {"Game/Content/a.pak", "SAMEPAK1"},
                                {"Game/Content/old.pak", "GONE"},
                                {"Old/only/deep.txt", "DEEP"},
                                {"readme.txt", "READ"},
                                {"Data", "DATAFILE"}});
}

inline Build new_build() {
  return make_build("build-2", {{"Game/Binaries/game.exe", "NEW-EXE!", true},
                                {"Game/Content/a.pak", "SAMEPAK1"},
                                {"Game/Content/new.pak", "NEWP"},
                                {"New/dir/x.dat", "XDAT"},
                                {"readme.txt", "READ", true},
                                {"Data/inner.bin", "INNR"}});
}

struct CommitFolder {
  explicit CommitFolder(const fs::path& base = {}) : dir(base) { set_up(); }
  // A copy of `from` as it stands now (staged files and journal included) in a fresh folder:
  // many runs can start from one prepared state without preparing it again each time.
  CommitFolder(const CommitFolder& from, const fs::path& base)
      : dir(base), old_b(from.old_b), new_b(from.new_b), plan(from.plan), target(from.target) {
    for (const auto& entry : fs::directory_iterator(from.dir.path())) {
      fs::copy(entry.path(), dir.path() / entry.path().filename(), fs::copy_options::recursive);
    }
  }

  TempDir dir;
  fs::path root = dir.path() / "game";
  Build old_b = old_build();
  Build new_b = new_build();
  Plan plan;
  UpdateTarget target;

  void set_up() {
    install_build(root, old_b);
    put_file(dir.path() / "sentinel", "outside the root");
    const std::optional<platform::Dir> root_dir = open_install_dir(root);
    auto installed = load_installed(root_dir);
    if (!installed) throw std::runtime_error(installed.error().display());
    auto planned = plan_update(root_dir, *installed, new_b.entries, {});
    if (!planned) throw std::runtime_error(planned.error().display());
    plan = std::move(*planned);
    stage_files(root, new_b, plan.stage);
    target = UpdateTarget{"beta", new_b.manifest, new_b.gz, 42};
  }

  [[nodiscard]] fs::path state() const { return root / ".corbelwick"; }
  // The install folder as a job opens it.
  [[nodiscard]] platform::Dir root_dir() const { return open_install_dir(root).value(); }
  [[nodiscard]] fs::path staged(std::string_view rel) const { return staging_dir(root) / "files" / rel; }
};

}  // namespace corbelwick::fixture
