// A fresh temporary directory for one test, removed with everything in it when it goes. Used by
// every fixture that writes files; the tests never share one.
#pragma once

#include <string>

namespace ts {

class TempDir {
 public:
  // Makes <temp>/<prefix>-XXXXXX (temp: $TMPDIR, else /tmp). Ends the test program with a
  // message when it cannot: no test could go on without its directory.
  explicit TempDir(const std::string &prefix = "ql");
  // Removes the directory, also below subdirectories that a test made unwritable.
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ts
