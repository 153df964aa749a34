// TempDir and WriteFile: files for a test, in a directory of their own.
#ifndef PARLEY_TESTS_TESTUTIL_TEMP_DIR_H_
#define PARLEY_TESTS_TESTUTIL_TEMP_DIR_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace parley::test {

// A directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content);

// Sets both file times of `path` to 2000-01-01; the status-change time
// becomes now. Returns whether it could.
[[nodiscard]] bool SetOldTimes(const std::string& path);
// Sets both file times of `path` to `seconds` since the epoch; the
// status-change time becomes now. Returns whether it could.
[[nodiscard]] bool SetFileTimes(const std::string& path, std::int64_t seconds);

// Waits past one tick of the file system's clock, so that a change made
// next carries a different status-change time than one made before.
void NextTick();

}  // namespace parley::test

#endif  // PARLEY_TESTS_TESTUTIL_TEMP_DIR_H_
