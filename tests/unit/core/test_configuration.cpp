/*
 * Tests Configuration::load against environment variables and test_output_directory against real
 * directories. Load chooses a mode: with __KESTROVIN_IPC_DIRECTORY set it gives a ChildProcess
 * that reuses that directory. Otherwise it gives a ParentProcess that creates a private IPC
 * directory and exports its path and KESTROVIN_MODE. The fixture clears these variables before and
 * after each test, and loops call SetUp again for each case because load itself sets variables
 * that the next load would see. Each successful parent load leaves an IPC directory behind, which
 * the test removes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/configuration.h"

namespace fs = std::filesystem;
using kestrovin::configuration::ChildProcess;
using kestrovin::configuration::Configuration;
using kestrovin::configuration::ParentProcess;

namespace {

// mkdtemp fills in the XXXXXX of the template to give a fresh directory; the destructor restores
// owner permissions first, so remove_all can enter directories a test made read-only, and it
// ignores errors through ec.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kestrovin-test-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

class ConfigurationLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list includes the variables load exports, __KESTROVIN_IPC_DIRECTORY and KESTROVIN_MODE;
    // if the IPC variable were left set, the next load would take the child path.
    for (const char* name : {"KESTROVIN_TRACE", "KESTROVIN_SERVER", "KESTROVIN_NO_REPORT", "KESTROVIN_JOB_ID",
                             "__KESTROVIN_IPC_DIRECTORY", "KESTROVIN_OUTPUT_PATH", "KESTROVIN_OPEN_BROWSER",
                             "KESTROVIN_MODE", "KESTROVIN_ACCESS_KEY", "KESTROVIN_SECRET_KEY",
                             kestrovin::configuration::LAUNCHER_MADE_OUTPUT_PATH})
      unsetenv(name);
  }
  // Clears again after each test so nothing carries over into later tests in the same binary.
  void TearDown() override { SetUp(); }
};

}  // namespace

// Each switch counts only for its one accepted spelling: trace for "1", open for "yes", and
// no_report turns reports off only for "1"; "true", "YES", an empty value and unset all leave the
// default.
TEST_F(ConfigurationLoad, SwitchesTakeOnlyTheirExactValues) {
  struct Case {
    const char* trace;
    const char* no_report;
    const char* open;
    bool want_trace, want_report, want_open;
  } cases[] = {
      {"1", "1", "yes", true, false, true},
      {"true", "0", "1", false, true, false},
      {"", "yes", "YES", false, true, false},
      {nullptr, nullptr, nullptr, false, true, false},
  };
  for (const auto& c : cases) {
    // Cleared for each case because the previous load exported its IPC directory and would turn
    // this load into a child.
    SetUp();
    if (c.trace) setenv("KESTROVIN_TRACE", c.trace, 1);
    if (c.no_report) setenv("KESTROVIN_NO_REPORT", c.no_report, 1);
    if (c.open) setenv("KESTROVIN_OPEN_BROWSER", c.open, 1);
    auto config = Configuration::load();
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->trace, c.want_trace) << c.trace;
    auto& parent = std::get<ParentProcess>(config->mode);
    EXPECT_EQ(parent.generate_report, c.want_report) << c.no_report;
    EXPECT_EQ(config->open_browser, c.want_open) << c.open;
    // Each parent load makes a new IPC directory, and nothing else removes it.
    fs::remove(parent.ipc_temp_directory);
  }
}

TEST_F(ConfigurationLoad, ParentCreatesAndExportsItsIpcDirectory) {
  // Set but empty: the empty server is kept as given, and DEFAULT_SERVER applies only when the
  // variable is unset, as the second load shows.
  setenv("KESTROVIN_SERVER", "", 1);
  setenv("KESTROVIN_JOB_ID", "job-7", 1);
  auto config = Configuration::load();
  ASSERT_TRUE(config) << config.error().display();
  auto& parent = std::get<ParentProcess>(config->mode);
  EXPECT_EQ(parent.server, "");  // empty, not the default
  EXPECT_EQ(parent.job_id, "job-7");
  EXPECT_FALSE(parent.output_path.has_value());
  struct stat st;
  ASSERT_EQ(stat(parent.ipc_temp_directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may read, write or enter the IPC directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::string(getenv("__KESTROVIN_IPC_DIRECTORY")), parent.ipc_temp_directory.string());
  EXPECT_EQ(std::string(getenv("KESTROVIN_MODE")), "process");
  fs::remove(parent.ipc_temp_directory);

  // Cleared again so the second load is a parent and sees KESTROVIN_SERVER unset.
  SetUp();
  auto defaulted = Configuration::load();
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(std::get<ParentProcess>(defaulted->mode).server, kestrovin::configuration::DEFAULT_SERVER);
  fs::remove(std::get<ParentProcess>(defaulted->mode).ipc_temp_directory);
}

// Credentials count only when both keys are present and neither is empty; any missing or empty key
// makes the answer false.
TEST_F(ConfigurationLoad, ReportServiceCredentialsNeedBothKeysSetAndNotEmpty) {
  struct Case {
    const char* access;
    const char* secret;
    bool credentials;
  } cases[] = {
      {"AKIA123", "s3cr3t", true},
      {"AKIA123", nullptr, false},
      {nullptr, "s3cr3t", false},
      {"AKIA123", "", false},
      {"", "s3cr3t", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.access) setenv("KESTROVIN_ACCESS_KEY", c.access, 1);
    if (c.secret) setenv("KESTROVIN_SECRET_KEY", c.secret, 1);
    auto config = Configuration::load();
    ASSERT_TRUE(config) << config.error().display();
    auto& parent = std::get<ParentProcess>(config->mode);
    EXPECT_EQ(parent.has_report_service_credentials(), c.credentials)
        << (c.access ? c.access : "(unset)") << " / " << (c.secret ? c.secret : "(unset)");
    if (c.credentials) {
      EXPECT_EQ(parent.access_key, c.access);
      EXPECT_EQ(parent.secret_key, c.secret);
    }
    fs::remove(parent.ipc_temp_directory);
  }
}

// An existing directory in __KESTROVIN_IPC_DIRECTORY makes load a child, which keeps that path,
// never checks the output path and reports open_browser false even when it is set, yet still
// exports KESTROVIN_MODE.
TEST_F(ConfigurationLoad, ChildIgnoresParentSettings) {
  TempDir dir;
  setenv("__KESTROVIN_IPC_DIRECTORY", dir.path.c_str(), 1);
  // Would be an error in a parent: a child never reads it.
  setenv("KESTROVIN_OUTPUT_PATH", "/proc/definitely/not/writable", 1);
  setenv("KESTROVIN_OPEN_BROWSER", "yes", 1);
  auto config = Configuration::load();
  ASSERT_TRUE(config) << config.error().display();
  ASSERT_TRUE(config->is_child());
  EXPECT_EQ(std::get<ChildProcess>(config->mode).ipc_directory, dir.path);
  EXPECT_FALSE(config->open_browser);
  EXPECT_EQ(std::string(getenv("KESTROVIN_MODE")), "process");
}

// TMPDIR set for one test, put back afterwards.
class ScopedTmpdir {
 public:
  // Records whether TMPDIR was set at all, so the destructor can unset it instead of leaving an
  // empty value.
  explicit ScopedTmpdir(const fs::path& path) {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// The output path names a regular file, so the output check fails with ENOTDIR; TMPDIR points at
// an empty directory, so any IPC directory made before the failure would show up there.
TEST_F(ConfigurationLoad, AFailedLoadLeavesNoIpcDirectoryBehind) {
  TempDir tmp;
  TempDir work;
  std::ofstream(work.path / "afile") << "x";
  ScopedTmpdir scoped(tmp.path);
  setenv("KESTROVIN_OUTPUT_PATH", (work.path / "afile").c_str(), 1);
  auto config = Configuration::load();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(),
            "Output directory " + (work.path / "afile").string() + " is not writable: Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "the IPC directory was left in the temporary directory";
  // Nor is it named for programs started afterwards (or for the next load, which would be a child).
  EXPECT_EQ(getenv("__KESTROVIN_IPC_DIRECTORY"), nullptr);
}

// The directory counts as made for the run only when the launcher's variable names exactly this
// output path, and it is removed only when load fails and the directory is still empty; the
// failure comes from a TMPDIR that does not exist, so the IPC directory cannot be made.
TEST_F(ConfigurationLoad, AFailedLoadRemovesTheOutputDirectoryMadeForTheRunOnlyWhileEmpty) {
  TempDir work;
  const fs::path missing_tmpdir = work.path / "no-such-tmpdir";  // the IPC directory can't be made
  struct Case {
    const char* label;
    bool load_fails;
    const char* made;  // the launcher's variable: "out" (the output path), another path, or unset
    bool holds_a_file;
    bool removed;
  } cases[] = {
      {"failed load, made for the run", true, "out", false, true},
      {"failed load, not made for the run", true, nullptr, false, false},
      {"failed load, another directory made", true, "other", false, false},
      {"failed load, no longer empty", true, "out", true, false},
      {"load that succeeds", false, "out", false, false},
  };
  for (const auto& c : cases) {
    SetUp();
    const fs::path out = work.path / "out";
    // Recreated for each case so that a removal or a file from an earlier case does not carry
    // over.
    fs::remove_all(out);
    fs::create_directory(out);
    if (c.holds_a_file) std::ofstream(out / "kept") << "x";
    setenv("KESTROVIN_OUTPUT_PATH", out.c_str(), 1);
    if (c.made) setenv(kestrovin::configuration::LAUNCHER_MADE_OUTPUT_PATH, (work.path / c.made).c_str(), 1);
    // optional so that TMPDIR is overridden only for failing cases and put back at the end of each
    // iteration.
    std::optional<ScopedTmpdir> tmpdir;
    if (c.load_fails) tmpdir.emplace(missing_tmpdir);
    auto config = Configuration::load();
    ASSERT_EQ(!config, c.load_fails) << c.label;
    if (config) fs::remove(std::get<ParentProcess>(config->mode).ipc_temp_directory);
    EXPECT_EQ(!fs::exists(out), c.removed) << c.label;
  }
}

TEST_F(ConfigurationLoad, TheIpcDirectoryGoesToTmpWhenItsSocketPathWouldNotFit) {
  // "<TMPDIR>/kestrovin-ipc-XXXXXX/memory.sock" fits a socket address (107 bytes and the
  // terminating zero) up to a TMPDIR of 74 bytes.
  TempDir base;
  const std::string prefix = base.path.string() + "/";
  ASSERT_LT(prefix.size(), 70u);
  // A TMPDIR of 74 bytes plus "/kestrovin-ipc-XXXXXX/memory.sock" (33 bytes) makes exactly 107, so
  // at 74 the directory stays in TMPDIR, while 75 and 200 fall back to /tmp.
  for (const size_t length : {size_t{74}, size_t{75}, size_t{200}}) {
    SetUp();
    // Pads with 'd' characters so the whole TMPDIR path is exactly length bytes long.
    const fs::path tmpdir = prefix + std::string(length - prefix.size(), 'd');
    fs::create_directory(tmpdir);
    ScopedTmpdir scoped(tmpdir);
    auto config = Configuration::load();
    ASSERT_TRUE(config) << config.error().display();
    const fs::path ipc = std::get<ParentProcess>(config->mode).ipc_temp_directory;
    EXPECT_EQ(ipc.parent_path(), length <= 74 ? tmpdir : fs::path("/tmp")) << length;
    EXPECT_LE((ipc / "memory.sock").native().size(), 107u) << ipc;
    EXPECT_TRUE(fs::is_directory(ipc));
    fs::remove(ipc);
  }
}

TEST(OutputDirectoryTest, Cases) {
  TempDir dir;
  {
    std::ofstream(dir.path / "afile") << "x";
    std::ofstream(dir.path / ".test") << "old";
  }
  // Owner read and execute but no write, so the check must report it as not writable unless the
  // test runs as root.
  fs::create_directory(dir.path / "readonly");
  fs::permissions(dir.path / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = geteuid() == 0;  // root writes anywhere; skip that row then

  struct Case {
    std::string path;
    const char* error;  // outermost message, or null for success
  } cases[] = {
      {dir.path.string(), nullptr},
      {(dir.path / "a" / "b" / "c").string(), nullptr},
      {(dir.path / "afile").string(), "is not writable"},
      // A regular file on the way: whether the path exists can't be told.
      {(dir.path / "afile" / "below").string(), "Couldn't check if output directory "},
      {(dir.path / "afile" / "below" / "deeper").string(), "Couldn't check if output directory "},
      // Missing, and /proc takes no new directories, not even from root.
      {"/proc/kestrovin-missing/out", "Could not create output directory /proc/kestrovin-missing/out"},
      {"", "Couldn't clean up output directory"},
      {root ? dir.path.string() : (dir.path / "readonly").string(), root ? nullptr : "is not writable"},
  };
  // The cases run in order on the same directory, and their effects on the filesystem are checked
  // after the loop.
  for (const auto& c : cases) {
    auto r = kestrovin::configuration::test_output_directory(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().outermost().find(c.error), std::string::npos) << r.error().outermost();
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / ".test"));  // the old file is gone too
  // The nested case creates the missing parents but removes only its leaf, so a/b is left as a
  // directory.
  EXPECT_FALSE(fs::exists(dir.path / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir.path / "a" / "b"));
  // Run again outside the loop to compare whole messages rather than substrings.
  auto file_case = kestrovin::configuration::test_output_directory(dir.path / "afile");
  EXPECT_EQ(file_case.error().outermost(), "Output directory " + (dir.path / "afile").string() + " is not writable");
  auto below_file = kestrovin::configuration::test_output_directory(dir.path / "afile" / "below");
  EXPECT_EQ(below_file.error().outermost(),
            "Couldn't check if output directory " + (dir.path / "afile" / "below").string() + " exists");
  // The operating system's reason comes with each, in the one form of OS errors.
  EXPECT_EQ(file_case.error().display(), file_case.error().outermost() + ": Not a directory (os error 20)");
  // A path below a regular file fails with the same errno as the file itself.
  EXPECT_EQ(below_file.error().display(), below_file.error().outermost() + ": Not a directory (os error 20)");
  // Creating a directory under /proc fails with ENOENT here, and the message names the full path.
  auto not_created = kestrovin::configuration::test_output_directory("/proc/kestrovin-missing/out");
  EXPECT_EQ(not_created.error().display(),
            "Could not create output directory /proc/kestrovin-missing/out: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_regular_file(dir.path / "afile"));  // left as it was
}
