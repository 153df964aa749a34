/*
 * Makes a fresh directory for a test, deletes it together with its owner, and writes files whose
 * times the test can then move back.
 */
#include "testutil/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace parley::test {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/parley-test-XXXXXX";
  char* made = mkdtemp(tmpl);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // When mkdtemp failed, path_ is /tmp itself, which must not be deleted. The error_code form
  // reports a failed removal without throwing out of the destructor.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool SetOldTimes(const std::string& path) { return SetFileTimes(path, 946684800); }

bool SetFileTimes(const std::string& path, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

void NextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace parley::test
