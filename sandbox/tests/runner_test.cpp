/*
 * Tests the sandboxed command runner: Windows argument quoting, command-line joining, and
 * run_sandboxed_command's exit codes, command-log lines, child environment, preflight, debug
 * output and the order of its errors. RunnerTest points HOME at a temporary folder on POSIX, finds
 * the profile's command log and records its size, so new_log_lines returns only what a test
 * appended. Tests that run several commands advance log_offset_ before each run. Commands run
 * either through the platform shell or through a helper program that prints its environment into
 * the working directory. What they see is compared with build_child_environment's block.
 */
#include "runner/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/host.hpp"
#include "runner/child_environment.hpp"
#include "runner/command_log.hpp"
#include "support/test_support.hpp"

namespace tarnel {
namespace {

using ::testing::HasSubstr;
using testing::kWindows;
using testing::read_file;
using testing::ScopedVariable;
using ::testing::StartsWith;
using testing::TempFolder;

// An argument is quoted only when it is empty or holds white space or a quote; shell characters
// such as & and ^ stay bare. Backslashes are doubled only before a quote or before the closing
// quote, so `C:\dir x\` ends in `\\"` while `a\\b` is unchanged.
TEST(QuoteWindowsArg, Cases) {
  struct Case {
    std::string argument;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"echo hi", R"("echo hi")"},
      {"", R"("")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir x\)", R"("C:\dir x\\")"},
      {R"(a\\b)", R"(a\\b)"},
      {R"(say \"x\")", R"("say \\\"x\\\"")"},
      {"a&b^c", "a&b^c"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {"tab\there", "\"tab\there\""},
      {"nbsp\xC2\xA0x", "\"nbsp\xC2\xA0x\""},          // U+00A0 is white space
      {"ideo\xE3\x80\x80x", "\"ideo\xE3\x80\x80x\""},  // U+3000 too
      {"zwsp\xE2\x80\x8Bx", "zwsp\xE2\x80\x8Bx"},      // U+200B is not
      {R"({"allow":["a.b"]})", R"("{\"allow\":[\"a.b\"]}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.argument), c.expected) << c.argument;
}

// Each argument goes through the same quoting, so an empty argument still occupies a place as "".
TEST(BuildCommandLine, QuotesEachArgumentAndJoinsWithSpaces) {
  EXPECT_EQ(build_command_line({"cmd", "/c", "echo hi"}), R"(cmd /c "echo hi")");
  EXPECT_EQ(build_command_line({"x", "", "y"}), R"(x "" y)");
}

// Runs commands for real: on Linux with HOME in a temporary folder, under Wine in the prefix's
// own profile (whose command log is shared, so only the lines a test appends are looked at).
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is moved only on POSIX, where it decides the profile folder.
    if (!kWindows) home_.emplace("HOME", home_folder_.text());
    const auto profile = host::profile_folder();
    ASSERT_TRUE(profile);
    profile_ = *profile;
    log_ = host::join_path(host::join_path(profile_, kLogFolderName), kCommandLogName);
    std::error_code missing;
    // A log that does not exist yet gives an error code rather than an exception; the offset then
    // starts at zero.
    log_offset_ = std::filesystem::file_size(log_, missing);
    if (missing) log_offset_ = 0;
  }

  std::string new_log_lines() const {
    const std::string all = read_file(log_);
    // If the log became shorter than the recorded offset, for example removed and written anew,
    // the whole content counts as new.
    return all.size() < log_offset_ ? all : all.substr(log_offset_);
  }

  // A workspace policy rooted at the given folder; the launch uses this folder as the working
  // directory, as the env.txt and launch-failure tests show.
  SandboxPolicy workspace(const std::string& cwd) const {
    WorkspaceReadwrite policy;
    policy.cwd = cwd;
    return policy;
  }

  // A shell command line run by the platform's shell.
  static std::vector<std::string> shell(const std::string& line) {
    if (kWindows) return {"cmd", "/c", line};
    return {"sh", "-c", line};
  }

  TempFolder home_folder_;
  TempFolder work_;
  std::optional<ScopedVariable> home_;
  // SBX_DEBUG is unset for every test, so debug output appears only where a test sets it itself.
  ScopedVariable debug_{"SBX_DEBUG", std::nullopt};
  std::string profile_;
  std::string log_;
  std::uintmax_t log_offset_ = 0;
};

TEST_F(RunnerTest, ReturnsTheExitCodeAndLogsTheOutcome) {
  struct Case {
    std::string line;
    std::uint32_t code;
    std::string logged_code;
  };
  // A zero exit code logs SUCCESS with no code; any other logs FAILURE with the code.
  std::vector<Case> cases = {{"exit 0", 0, ""}, {"exit 3", 3, "3"}};
  if (kWindows) {
    // A Windows parent sees the whole 32-bit code; the log shows it signed.
    cases.push_back({"exit -1073741819", 3221225477u, "-1073741819"});
  } else {
    // Killed by a signal: 128 + the signal number.
    cases.push_back({"kill -KILL $$", 137, "137"});
  }
  for (const auto& c : cases) {
    // Moves the offset past lines written by the previous case, so each case sees only its own
    // START and outcome.
    log_offset_ += new_log_lines().size();
    const auto command = shell(c.line);
    // The fourth argument, false, runs the command for real; the preflight test passes true
    // instead.
    const auto result =
        run_sandboxed_command(command, workspace(work_.text()), false, NetworkMode::Direct, {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.code) << c.line;
    const std::string summary = summarize_command(command);
    EXPECT_EQ(new_log_lines(),
              "START: " + summary + "\n" +
                  (c.code == 0 ? "SUCCESS: " + summary
                               : "FAILURE: " + summary + " (exit code " + c.logged_code + ")") +
                  "\n");
  }
}

using Variables = std::vector<std::pair<std::string, std::string>>;

// Without what Wine or the shell add on their own (and without "=C:"-style entries, which `set`
// does not list). Wine also moves WINEDLLOVERRIDES to the end of every child's block.
Variables without_additions(const Variables& variables) {
  // Names are compared upper-cased, so these entries are dropped however the shell spells them.
  static const std::set<std::string> added = {
      "WINECONFIGDIR", "WINEDATADIR",    "WINEDLLDIR0",  "WINEHOMEDIR",
      "WINELOADER",    "WINEUSERLOCALE", "WINEUSERNAME", "WINEDLLOVERRIDES",
      "SYSTEMDRIVE",   "SYSTEMROOT",     "COMSPEC",      "PROMPT",
      "PWD",           "OLDPWD",         "SHLVL",        "_"};
  Variables kept;
  for (const auto& [name, value] : variables) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An empty name or one beginning with '=' is skipped along with the added names.
    if (name.empty() || name.front() == '=' || added.contains(upper)) continue;
    kept.emplace_back(name, value);
  }
  return kept;
}

// `cmd /c set` prints non-ASCII text in the OEM code page; such entries cannot be compared.
Variables ascii_only(const Variables& variables) {
  Variables kept;
  for (const auto& [name, value] : variables) {
    const auto ascii = [](const std::string& text) {
      return std::all_of(text.begin(), text.end(), [](char c) { return c > 0; });
    };
    if (ascii(name) && ascii(value)) kept.emplace_back(name, value);
  }
  return kept;
}

// name=value lines, CR LF or LF ended.
Variables parse_listing(const std::string& text) {
  Variables variables;
  std::size_t start = 0;
  // Each pass takes one line; a last line without a newline ends at the end of the text.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The search for '=' starts at the second byte, so a name that itself begins with '=' keeps
    // that sign in its name. A line with no later '=' is skipped.
    if (const std::size_t equals = line.find('=', 1); equals != std::string::npos) {
      variables.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    start = end + 1;
  }
  return variables;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(RunnerTest, ShellSeesTheBuiltEnvironmentInThePolicyFolder) {
  // Runs once each in Deny and Proxy modes. Both get a proxy address, but only Proxy mode points
  // HTTP_PROXY at the given port; Deny mode uses port 9.
  for (const NetworkMode mode : {NetworkMode::Deny, NetworkMode::Proxy}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const ProxyPorts ports{12345, 12346};
    // Written relative to the working directory: finding it there shows the policy's folder.
    const auto result = run_sandboxed_command(shell(kWindows ? "set > env.txt" : "env > env.txt"),
                                              workspace(work_.text()), false, mode, ports);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(*result, 0u);
    const Variables seen = parse_listing(read_file(work_.path() / "env.txt"));

    const auto expected = build_child_environment(mode, ports);
    ASSERT_TRUE(expected) << expected.error();
    // The shells list in their own order (cmd sorts ignoring case); the order is checked below.
    auto expected_pairs = ascii_only(without_additions(sorted_environment(*expected)));
    auto seen_pairs = ascii_only(without_additions(seen));
    std::sort(expected_pairs.begin(), expected_pairs.end());
    std::sort(seen_pairs.begin(), seen_pairs.end());
    EXPECT_EQ(seen_pairs, expected_pairs);

    const std::map<std::string, std::string> by_name(seen.begin(), seen.end());
    const std::string deny_bin = host::join_path(profile_, ".sbx-denybin");
    const auto& conventions = native_conventions();
    // The deny-bin folder comes first on PATH, followed by the platform's separator.
    EXPECT_THAT(by_name.at("PATH"), StartsWith(deny_bin + conventions.path_separator));
    if (kWindows) {
      EXPECT_THAT(upper_ascii(by_name.at("PATHEXT")), StartsWith(".BAT;.CMD;"));
    }
    EXPECT_EQ(by_name.at("HTTP_PROXY"),
              mode == NetworkMode::Proxy ? "http://127.0.0.1:12345" : "http://127.0.0.1:9");
    // Each shim file is also written into the deny-bin folder with exactly the given bytes.
    for (const ShimFile& shim : conventions.shims) {
      EXPECT_EQ(read_file(host::join_path(deny_bin, shim.name)), shim.bytes) << shim.name;
    }
  }
}

// Unlike the shell test, this compares the block in order, and checks that a non-ASCII name and
// value arrive byte for byte.
TEST_F(RunnerTest, ChildReceivesTheBlockInItsOrderWithUnicodeIntact) {
  ScopedVariable unicode_variable("TARNEL_\xC3\x84\xC3\x96", "wert-\xC3\x9F-\xF0\x9F\x98\x80");
  ScopedVariable lower_variable("tarnel_lower", "1");
  const auto result =
      run_sandboxed_command({testing::test_child_path(), "--print-environment", "env.txt"},
                            workspace(work_.text()), false, NetworkMode::Proxy, ProxyPorts{1, 2});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(*result, 0u);

  const auto expected = build_child_environment(NetworkMode::Proxy, ProxyPorts{1, 2});
  ASSERT_TRUE(expected) << expected.error();
  const Variables seen = without_additions(parse_listing(read_file(work_.path() / "env.txt")));
  EXPECT_THAT(seen, ::testing::ElementsAreArray(without_additions(sorted_environment(*expected))));
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      std::pair<std::string, std::string>("TARNEL_\xC3\x84\xC3\x96",
                                                          "wert-\xC3\x9F-\xF0\x9F\x98\x80")),
            seen.end());
}

// The helper's search path spelled "Path", as Windows itself spells it: the child's block holds
// one such key, as spelled, with the deny-bin first. POSIX names are exact: "PATH" is another
// variable there.
TEST_F(RunnerTest, PathSpelledPathReachesTheChildAsOneKey) {
  // The upper-case PATH is removed, so only the mixed-case spelling exists going in.
  const std::string old_path = kWindows ? "C:\\windows\\system32;C:\\windows" : "/usr/bin:/bin";
  ScopedVariable no_upper("PATH", std::nullopt);
  ScopedVariable mixed("Path", old_path);
  ScopedVariable pathext("PathExt", ".COM;.EXE;.BAT;.CMD");
  const auto result =
      run_sandboxed_command({testing::test_child_path(), "--print-environment", "env.txt"},
                            workspace(work_.text()), false, NetworkMode::Deny, {});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(*result, 0u);
  Variables path_like;
  for (const auto& [name, value] : parse_listing(read_file(work_.path() / "env.txt"))) {
    if (upper_ascii(name) == "PATH" || upper_ascii(name) == "PATHEXT") {
      path_like.emplace_back(name, value);
    }
  }
  std::sort(path_like.begin(), path_like.end());
  const std::string deny_bin = host::join_path(profile_, ".sbx-denybin");
  // Worked case: on Windows, "Path" keeps its spelling with the deny-bin first, and PathExt
  // ".COM;.EXE;.BAT;.CMD" becomes ".BAT;.CMD;.COM;.EXE". On POSIX a separate PATH holding only the
  // deny-bin is added, and the mixed-case variables pass through unchanged.
  const Variables expected =
      kWindows
          ? Variables{{"Path", deny_bin + ";" + old_path}, {"PathExt", ".BAT;.CMD;.COM;.EXE"}}
          : Variables{{"PATH", deny_bin}, {"Path", old_path}, {"PathExt", ".COM;.EXE;.BAT;.CMD"}};
  EXPECT_EQ(path_like, expected);
}

TEST_F(RunnerTest, PreflightLogsStartAndLaunchesNothing) {
  const auto command = shell("echo ran > ran.txt");
  // The third argument, true, asks for preflight: the call returns 0 and logs START, yet never
  // runs the shell, so ran.txt must not appear.
  const auto result =
      run_sandboxed_command(command, workspace(work_.text()), true, NetworkMode::Deny, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(new_log_lines(), "START: " + summarize_command(command) + "\n");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran.txt"));
}

// In Proxy mode the note goes to the log as a DEBUG line, between START and SUCCESS, and to
// standard error only when SBX_DEBUG is set, even to an empty value.
TEST_F(RunnerTest, ProxyNoteOnlyWithTheDebugSwitch) {
  const std::string note =
      "sandbox: note - on Windows, network filtering is via proxy env vars only (no kernel egress "
      "block)";
  const auto command = shell("exit 0");
  const std::string summary = summarize_command(command);
  const ProxyPorts ports{1, 2};

  auto result =
      run_sandboxed_command(command, workspace(work_.text()), false, NetworkMode::Proxy, ports);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(new_log_lines(), "START: " + summary + "\nSUCCESS: " + summary + "\n");

  log_offset_ += new_log_lines().size();
  ScopedVariable debug("SBX_DEBUG", "");
  testing::CapturedStandardError error(work_.path() / "stderr.txt");
  result =
      run_sandboxed_command(command, workspace(work_.text()), false, NetworkMode::Proxy, ports);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(new_log_lines(),
            "START: " + summary + "\nDEBUG: " + note + "\nSUCCESS: " + summary + "\n");
  EXPECT_EQ(error.text(), note + "\n");
}

TEST_F(RunnerTest, LaunchFailuresAreErrorsAfterStart) {
  const std::string missing_cwd = host::join_path(work_.text(), "missing");
  const std::string not_executable = host::join_path(work_.text(), "plain.txt");
  testing::write_bytes(not_executable, "echo no\n");
  struct Case {
    std::vector<std::string> command;
    std::string cwd;
    std::string posix_error;  // Windows: "CreateProcessW failed: " + code
  };
  // On POSIX, the cases cover a missing working folder, a file used as the working folder, an
  // unknown program and a file without execute permission. Each is reported with the system's
  // error text.
  const Case cases[] = {
      {shell("exit 0"), missing_cwd,
       "spawn failed: working directory " + missing_cwd + ": No such file or directory"},
      {shell("exit 0"), not_executable,
       "spawn failed: working directory " + not_executable + ": Not a directory"},
      {{"tarnel-no-such-program"},
       work_.text(),
       "spawn failed: tarnel-no-such-program: No such file or directory"},
      {{not_executable}, work_.text(), "spawn failed: " + not_executable + ": Permission denied"},
  };
  for (const auto& c : cases) {
    for (const bool debug : {false, true}) {
      // Each case and mode starts from the log's current end, so leftover lines from earlier runs
      // are excluded.
      log_offset_ += new_log_lines().size();
      std::optional<ScopedVariable> debug_switch;
      if (debug) debug_switch.emplace("SBX_DEBUG", "1");
      testing::CapturedStandardError error(work_.path() / "stderr.txt");
      const auto result =
          run_sandboxed_command(c.command, workspace(c.cwd), false, NetworkMode::Direct, {});
      ASSERT_FALSE(result);
      if (kWindows) {
        EXPECT_TRUE(testing::is_prefix_and_code(result.error(), "CreateProcessW failed: "))
            << result.error();
      } else {
        EXPECT_EQ(result.error(), c.posix_error);
      }
      // START is logged before the launch, so it is there even when the launch fails.
      const std::string start = "START: " + summarize_command(c.command) + "\n";
      if (!debug) {
        EXPECT_EQ(new_log_lines(), start);
        EXPECT_EQ(error.text(), "");
        continue;
      }
      // "<error> (<system text or os error code>) | cwd=... | cmd=... | ..."
      const std::string detail =
          new_log_lines().substr(std::min(start.size(), new_log_lines().size()));
      EXPECT_THAT(new_log_lines(), StartsWith(start));
      EXPECT_THAT(detail, StartsWith("DEBUG: " + result.error() + " ("));
      EXPECT_THAT(detail, HasSubstr(") | cwd=" + c.cwd + " | cmd=" + build_command_line(c.command) +
                                    " | "));
      if (kWindows) {
        EXPECT_THAT(detail, HasSubstr(" | env_u16_len="));
        EXPECT_THAT(detail, ::testing::EndsWith(" | si_flags=256\n"));
      }
      // With debug on, the same detail, without its "DEBUG: " prefix, is written to standard
      // error.
      EXPECT_EQ("DEBUG: " + error.text(), detail);
    }
  }
}

TEST_F(RunnerTest, MissingStandardHandleEndsTheRunAfterStart) {
  if (!kWindows) GTEST_SKIP() << "the POSIX stand-in leaves the standard streams to the system";
  const auto command = shell("echo ran > ran.txt");
  tl::expected<std::uint32_t, std::string> result;
  {
    // The missing handle is put back when this scope ends, before the assertions run.
    testing::WithoutStandardInput no_input;
    result =
        run_sandboxed_command(command, workspace(work_.text()), false, NetworkMode::Direct, {});
  }
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("GetStdHandle failed: "));
  // The handle failure happens after START is logged and before anything runs.
  EXPECT_EQ(new_log_lines(), "START: " + summarize_command(command) + "\n");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran.txt"));
}

TEST_F(RunnerTest, EnvironmentErrorsComeFirstAndLogNothing) {
  // Proxy mode with no ports fails while building the environment, before the log is touched, so
  // not even START appears.
  const auto result = run_sandboxed_command(shell("exit 0"), workspace(work_.text()), false,
                                            NetworkMode::Proxy, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Proxy ports missing for network policy");
  EXPECT_EQ(new_log_lines(), "");
}

// The profile can be redirected only on POSIX, where it is $HOME.
TEST_F(RunnerTest, ProfileFailuresEndTheRunBeforeAnythingIsLogged) {
  if (kWindows) GTEST_SKIP() << "the Windows profile folder is not redirectable";
  const std::string marker = host::join_path(work_.text(), "ran");
  const auto command = shell("touch '" + marker + "'");
  {
    // A HOME that is not valid UTF-8 fails differently per mode: Direct and Deny report different
    // messages, and neither runs the command.
    ScopedVariable home("HOME", "/tmp/\xFF-not-utf8");
    auto result = run_sandboxed_command(command, InsecureNone{}, false, NetworkMode::Direct, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not determine home directory");
    result = run_sandboxed_command(command, InsecureNone{}, false, NetworkMode::Deny, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no home dir");
  }
  {
    const std::string file = host::join_path(work_.text(), "profile-file");
    testing::write_bytes(file, "");
    // A HOME that names a plain file fails with the system's error, and the command does not run.
    ScopedVariable home("HOME", file);
    const auto result =
        run_sandboxed_command(command, InsecureNone{}, false, NetworkMode::Direct, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunnerTest, LogFolderRemovedDuringTheRunSkipsTheLastLine) {
  if (kWindows) GTEST_SKIP() << "would remove the prefix's shared command log";
  // The command deletes the log folder, then exits with 4. The run still returns 4 and does not
  // recreate the folder to write its final line.
  const auto result = run_sandboxed_command(shell("rm -r \"$HOME/.tarnel-sandbox\"; exit 4"),
                                            InsecureNone{}, false, NetworkMode::Direct, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 4u);
  EXPECT_FALSE(std::filesystem::exists(host::join_path(profile_, kLogFolderName)));
}

}  // namespace
}  // namespace tarnel
