/*
 * Gives each test its own temporary tree. A gtest listener makes a fresh folder before every test
 * and points the machine root, HOME and XDG variables inside it. After the test it removes the
 * folder, unless asked to keep the folder of a failed test. g_root is the state the listener and
 * the path helpers share, so those helpers only name real folders while a test runs. RunProgram
 * sends standard error to a file in that root.
 */
#include "hermetic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace xel::test {

namespace {

// Set by OnTestStart; after OnTestEnd it still names the removed folder.
std::filesystem::path g_root;

void SetEnv(const char* name, const std::filesystem::path& value) {
  ::setenv(name, value.c_str(), 1);
}

// Creates the roots before each test and removes them after it.
class HermeticListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string pattern = (std::filesystem::temp_directory_path() / "xeltest.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern must be writable and made points into it.
    // Without a root no test can be isolated, so the whole run aborts.
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    g_root = made;
    std::filesystem::create_directories(g_root / "machine");
    std::filesystem::create_directories(g_root / "home");
    SetEnv("XEL_MACHINE_ROOT", g_root / "machine");
    SetEnv("HOME", g_root / "home");
    SetEnv("XDG_CONFIG_HOME", g_root / "home/.config");
    SetEnv("XDG_DATA_HOME", g_root / "home/.local/share");
    SetEnv("XDG_CACHE_HOME", g_root / "home/.cache");
    SetEnv("XDG_STATE_HOME", g_root / "home/.local/state");
    // Only the variable is set; unlike machine and home, this folder is not created.
    SetEnv("XDG_RUNTIME_DIR_FOR_TESTS", g_root / "run");
    ::unsetenv("XEL_DEBUG_OUTPUT");
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    // The folder survives only when XEL_KEEP_TEST_ROOT is set and the test failed; errors while
    // removing it are ignored.
    if (std::getenv("XEL_KEEP_TEST_ROOT") && info.result()->Failed()) {
      std::fprintf(stderr, "test root kept at %s\n", g_root.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
};

}  // namespace

std::filesystem::path TestRoot() { return g_root; }
std::filesystem::path MachineRootDir() { return g_root / "machine"; }
std::filesystem::path HomeDir() { return g_root / "home"; }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ProgramResult RunProgram(const std::string& program, const std::string& arguments) {
  const std::filesystem::path errFile = TestRoot() / "stderr.txt";
  // Program and error file are wrapped in single quotes, but arguments reach the shell as given,
  // so callers quote them.
  const std::string command = "'" + program + "' " + arguments + " 2>'" + errFile.string() + "'";
  ProgramResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  // -1 covers anything but a normal exit, including a failed pclose.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.err = ReadFile(errFile);
  std::error_code ignored;
  std::filesystem::remove(errFile, ignored);
  return result;
}

std::filesystem::path BuiltProgram(const std::string& name) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path() / name;
}

void InstallHermeticListener() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HermeticListener);
}

}  // namespace xel::test
