// SPDX-License-Identifier: Apache-2.0
#include "support/tempdir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::testing {

// Gives tests a throwaway directory and small helpers that write, read, list and stat files.
// Failing to open a file or directory is recorded as a non-fatal gtest failure and an empty result
// comes back, so the calling test keeps running. FileMode and FileIdOf instead show a missing file
// in their return value, so a test can check for absence.
TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/orvane-test-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission on children so read-only files can be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Passing the error_code keeps a filesystem error from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string TempPrefixFor(const std::string& path) {
  // "a/b.pem" gives "a/.orvane-pki.b.pem."; a bare "b.pem" gives ".orvane-pki.b.pem.".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + ".orvane-pki." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& data, int mode) {
  {
    // The inner block closes and flushes the stream before chmod sets the mode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      ADD_FAILURE() << "cannot write " << path;
      return;
    }
    out << data;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return -1;
  }
  // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << dir;
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::string n = e->d_name; n != "." && n != "..") {
      names.insert(n);
    }
  }
  ::closedir(d);
  return names;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

FileId FileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Two missing files compare equal, so "still absent" counts as unchanged.
    return {};
  }
  return {ReadFileOrDie(path), st.st_ino, static_cast<int>(st.st_mode & 07777)};
}

}  // namespace orvane::testing
