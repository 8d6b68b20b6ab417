#include "tests/support/ts_temp_dir.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

namespace ts {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string &prefix) {
  path_ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(path_.data()) == nullptr) {
    perror(("cannot make a temporary directory " + path_).c_str());
    abort();
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // A test took the write permission away from a directory: give it back, then remove. Each
  // directory is opened up as it is met, before the walk enters it.
  std::error_code ignored, walk;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::recursive_directory_iterator it(path_, walk), end; !walk && it != end;
       it.increment(walk)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

}  // namespace ts
