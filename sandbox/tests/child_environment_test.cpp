/*
 * Tests how a command's environment is built from a given snapshot, with explicit Windows or POSIX
 * conventions and without reading the real process. The fixture's temporary folder serves as the
 * profile, so the deny-bin is created under it and checked on disk. Most cases go through
 * ChildEnvironmentTest::build. The PATH, PATHEXT and block helpers are called directly. Coverage
 * includes null-device rewriting, pager defaults, the Deny and Proxy variable sets, the shim
 * files, PATH and PATHEXT ordering, and the block's sort order and UTF-16 encoding.
 */
#include "runner/child_environment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host.hpp"
#include "support/test_support.hpp"

namespace tarnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using testing::read_file;
using testing::TempFolder;
using testing::write_bytes;

// Builds from a given environment and profile: nothing of the real process is read.
class ChildEnvironmentTest : public ::testing::Test {
 protected:
  // Passes nullopt for the process PATH and PATHEXT, so path handling sees only the given
  // variables. Conventions default to Windows.
  tl::expected<ChildEnvironment, std::string> build(
      ChildEnvironment variables, NetworkMode mode, std::optional<ProxyPorts> ports = {},
      const PlatformConventions& conventions = kWindowsConventions) {
    return build_child_environment(
        {std::move(variables), std::nullopt, std::nullopt, profile(), &conventions}, mode, ports);
  }
  std::string profile() const { return profile_.text(); }
  std::string deny_bin() const { return host::join_path(profile(), ".sbx-denybin"); }
  std::string in_deny_bin(const std::string& name) const {
    return host::join_path(deny_bin(), name);
  }

  // gtest constructs a new fixture for each TEST_F, so each test gets its own TempFolder.
  TempFolder profile_;
};

TEST_F(ChildEnvironmentTest, NullDeviceValuesBecomeNulWithoutTrimmingOthers) {
  struct Case {
    std::string value;
    std::string expected;
  };
  // Only the first four rows become NUL. A trailing suffix, the two-backslash form and the \\.\NUL
  // device path stay as they are, and non-matching values keep their surrounding spaces.
  const Case cases[] = {
      {" /DEV/NULL ", "NUL"},
      {"\t/dev/null\xE3\x80\x80", "NUL"},  // trailing U+3000 IDEOGRAPHIC SPACE
      {R"(\\\\dev\\\\null)", "NUL"},
      {R"(\\\\DEV\\\\Null )", "NUL"},
      {"/dev/null2", "/dev/null2"},
      {R"(\\dev\\null)", R"(\\dev\\null)"},
      {R"(\\.\NUL)", R"(\\.\NUL)"},
      {"  keep  ", "  keep  "},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A one-variable Direct build, so no mode-specific rewrite touches V.
    const auto env = build({{"V", c.value}}, NetworkMode::Direct);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->at("V"), c.expected) << "value [" << c.value << "]";
  }
  // On POSIX /dev/null is the null device: "NUL" would name a file in the working directory.
  const auto posix =
      build({{"GIT_CONFIG_GLOBAL", "/dev/null"}}, NetworkMode::Direct, {}, kPosixConventions);
  ASSERT_TRUE(posix) << posix.error();
  EXPECT_EQ(posix->at("GIT_CONFIG_GLOBAL"), "/dev/null");
}

// Direct mode adds only PAGER and LESS here, because GIT_PAGER is present, and it creates no
// deny-bin folder.
TEST_F(ChildEnvironmentTest, DirectAddsOnlyPagerDefaultsAndLeavesTheDiskAlone) {
  const auto env =
      build({{"GIT_PAGER", "less"}, {"Path", "C:\\bin"}, {"HTTP_PROXY", "x"}}, NetworkMode::Direct);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(*env, (ChildEnvironment{{"GIT_PAGER", "less"},
                                    {"PAGER", "more.com"},
                                    {"LESS", ""},
                                    {"Path", "C:\\bin"},
                                    {"HTTP_PROXY", "x"}}));
  EXPECT_FALSE(std::filesystem::exists(deny_bin()));

  // Each pager default is decided on its own: the present LESS and PAGER are kept, while the
  // absent GIT_PAGER still gets more.com.
  const auto with_empty_less = build({{"LESS", ""}, {"PAGER", "most"}}, NetworkMode::Direct);
  ASSERT_TRUE(with_empty_less);
  EXPECT_EQ(with_empty_less->at("LESS"), "");
  EXPECT_EQ(with_empty_less->at("PAGER"), "most");
  EXPECT_EQ(with_empty_less->at("GIT_PAGER"), "more.com");
}

// A proxy or bypass list already in the environment would carry a Deny run onto the network:
// those are overwritten; the tools' offline switches are set only where absent.
TEST_F(ChildEnvironmentTest, DenyOverwritesProxiesAndSetsOfflineSwitchesWhereAbsent) {
  // A user environment that already points every proxy variable elsewhere. It mixes upper and
  // lower case and holds empty or user-chosen offline switches.
  const ChildEnvironment user{{"HTTP_PROXY", "http://10.0.0.5:8080"},
                              {"HTTPS_PROXY", "http://10.0.0.5:8080"},
                              {"ALL_PROXY", "socks5://10.0.0.5:1080"},
                              {"NO_PROXY", "*"},
                              {"SBX_NONET_ACTIVE", "0"},
                              {"http_proxy", "http://lower:1"},
                              {"no_proxy", "*"},
                              {"CARGO_NET_OFFLINE", ""},
                              {"GIT_ALLOW_PROTOCOL", "file:git"},
                              {"NODE_USE_ENV_PROXY", "0"}};
  const std::string deny = "http://127.0.0.1:9";
  const std::string bypass = "localhost,127.0.0.1,::1";
  struct Case {
    const PlatformConventions* conventions;
    std::string ssh_command;
    // Lower-case proxy names: the deny value on POSIX; on Windows, where a name is any spelling of
    // it, the user's other spellings are gone, so that no consumer can pick theirs over ours.
    std::optional<std::string> http_proxy, https_proxy, all_proxy, no_proxy;
  };
  const std::string ssh_shim = "'" + in_deny_bin("ssh") + "'";
  // On Windows the lower-case proxy names end up absent. On POSIX they carry the same deny and
  // bypass values as the upper-case ones.
  const Case cases[] = {
      {&kWindowsConventions, "cmd /c exit 1", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {&kPosixConventions, ssh_shim, deny, deny, deny, bypass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssh_command);
    const auto env = build(user, NetworkMode::Deny, {}, *c.conventions);
    ASSERT_TRUE(env) << env.error();
    // nullopt means the variable must be absent. The restore variable is expected only in Proxy
    // mode.
    const std::pair<const char*, std::optional<std::string>> expected[] = {
        {"SBX_NONET_ACTIVE", "1"},
        {"HTTP_PROXY", deny},
        {"HTTPS_PROXY", deny},
        {"ALL_PROXY", deny},
        {"NO_PROXY", bypass},
        {"http_proxy", c.http_proxy},
        {"https_proxy", c.https_proxy},
        {"all_proxy", c.all_proxy},
        {"no_proxy", c.no_proxy},
        {"PIP_NO_INDEX", "1"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"NPM_CONFIG_OFFLINE", "true"},
        {"CARGO_NET_OFFLINE", ""},  // present though empty: kept
        {"GIT_HTTP_PROXY", deny},
        {"GIT_HTTPS_PROXY", deny},
        {"GIT_SSH_COMMAND", c.ssh_command},
        {"GIT_ALLOW_PROTOCOLS", ""},
        {"GIT_ALLOW_PROTOCOL", "file:git"},  // the user's own list is kept
        {"NODE_USE_ENV_PROXY", "0"},
        {"__TARNEL_SANDBOX_ENV_RESTORE", std::nullopt},
    };
    // find rather than at, so an absent key compares as nullopt instead of throwing.
    for (const auto& [name, value] : expected) {
      const auto it = env->find(name);
      EXPECT_EQ(it == env->end() ? std::nullopt : std::optional(it->second), value) << name;
    }
    // With nothing given, the defaults appear. Compare the user's "file:git" and "0", which were
    // kept above.
    const auto fresh = build({}, NetworkMode::Deny, {}, *c.conventions);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->at("GIT_ALLOW_PROTOCOL"), "file");
    EXPECT_EQ(fresh->at("NODE_USE_ENV_PROXY"), "1");
  }
}

TEST_F(ChildEnvironmentTest, ProxyRoutesEveryToolThroughTheChildPorts) {
  // The bypass list has spaces and an empty entry. The lower-case no_proxy value is expected to be
  // dropped, not merged.
  const auto env = build({{"NO_PROXY", " example.com, ,localhost"},
                          {"no_proxy", "ignored.example"},
                          {"https_proxy", "http://old"},
                          {"GIT_ALLOW_PROTOCOLS", "file"}},
                         NetworkMode::Proxy, ProxyPorts{50001, 50002});
  ASSERT_TRUE(env) << env.error();
  const std::string http = "http://127.0.0.1:50001";
  const std::string socks = "socks5://127.0.0.1:50002";
  // Loopback entries come first, then the user's entries trimmed with empties dropped, then
  // localhost. It appears only once here even though the user listed it.
  const std::string bypass = "127.0.0.1,::1,example.com,localhost";
  // ALL_PROXY uses the HTTP port, not SOCKS. The user's GIT_ALLOW_PROTOCOLS survives while
  // GIT_ALLOW_PROTOCOL is set.
  const std::pair<const char*, std::string> expected[] = {
      {"HTTP_PROXY", http},
      {"HTTPS_PROXY", http},
      {"http_proxy", http},
      {"https_proxy", http},
      {"GIT_HTTP_PROXY", http},
      {"GIT_HTTPS_PROXY", http},
      {"SOCKS_PROXY", socks},
      {"SOCKS5_PROXY", socks},
      {"socks_proxy", socks},
      {"socks5_proxy", socks},
      {"ALL_PROXY", http},
      {"all_proxy", http},
      {"NO_PROXY", bypass},
      {"no_proxy", bypass},
      {"GIT_SSH_COMMAND", "cmd /c exit 1"},
      {"GIT_ALLOW_PROTOCOLS", "file"},
      {"GIT_ALLOW_PROTOCOL", "file:http:https"},
      {"NODE_USE_ENV_PROXY", "1"},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(env->contains(name)) << name;
    EXPECT_EQ(env->at(name), value) << name;
  }
  EXPECT_FALSE(env->contains("SBX_NONET_ACTIVE"));
  EXPECT_FALSE(env->contains("PIP_NO_INDEX"));
  // The expected restore value is one builtin export per variable, in the order of the table
  // above, each value in single quotes, joined by "; ".
  EXPECT_EQ(
      env->at("__TARNEL_SANDBOX_ENV_RESTORE"),
      "builtin export HTTP_PROXY='" + http + "'; builtin export HTTPS_PROXY='" + http +
          "'; builtin export http_proxy='" + http + "'; builtin export https_proxy='" + http +
          "'; builtin export GIT_HTTP_PROXY='" + http + "'; builtin export GIT_HTTPS_PROXY='" +
          http + "'; builtin export SOCKS_PROXY='" + socks + "'; builtin export SOCKS5_PROXY='" +
          socks + "'; builtin export socks_proxy='" + socks + "'; builtin export socks5_proxy='" +
          socks + "'; builtin export ALL_PROXY='" + http + "'; builtin export all_proxy='" + http +
          "'; builtin export NO_PROXY='" + bypass + "'; builtin export no_proxy='" + bypass + "'");
}

TEST_F(ChildEnvironmentTest, ProxyWithoutSocksPortAndWithQuotesInTheBypassList) {
  // A SOCKS port of 0 means no SOCKS variables at all. An absent GIT_ALLOW_PROTOCOLS is set to
  // "http,https".
  const auto env = build({{"NO_PROXY", "it's.example"}}, NetworkMode::Proxy, ProxyPorts{8080, 0});
  ASSERT_TRUE(env) << env.error();
  for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
    EXPECT_FALSE(env->contains(name)) << name;
  }
  EXPECT_EQ(env->at("ALL_PROXY"), "http://127.0.0.1:8080");
  EXPECT_EQ(env->at("NO_PROXY"), "127.0.0.1,::1,it's.example,localhost");
  EXPECT_EQ(env->at("GIT_ALLOW_PROTOCOLS"), "http,https");
  EXPECT_EQ(env->at("GIT_ALLOW_PROTOCOL"), "file:http:https");
  const std::string& restore = env->at("__TARNEL_SANDBOX_ENV_RESTORE");
  // A single quote inside a value is written as '\'' (close, escaped quote, reopen). In the C++
  // literal the backslash is doubled.
  EXPECT_THAT(restore, HasSubstr("; builtin export NO_PROXY='127.0.0.1,::1,it'\\''s.example,"
                                 "localhost'; builtin export no_proxy='127.0.0.1,::1,it'\\''s."
                                 "example,localhost'"));
  EXPECT_THAT(restore, Not(HasSubstr("socks")));

  // Even with no user list, both spellings get the loopback entries plus localhost.
  const auto fresh = build({}, NetworkMode::Proxy, ProxyPorts{1, 2});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at("no_proxy"), "127.0.0.1,::1,localhost");
}

// The port check comes first, so a failed Proxy build leaves no deny-bin behind.
TEST_F(ChildEnvironmentTest, ProxyWithoutPortsFailsBeforeTouchingTheDisk) {
  const auto env = build({}, NetworkMode::Proxy);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error(), "Proxy ports missing for network policy");
  EXPECT_FALSE(std::filesystem::exists(deny_bin()));
}

// Pre-seeded files: the user's ssh.bat must survive, curl.cmd and wget.bat must disappear, and
// curl.exe must stay.
TEST_F(ChildEnvironmentTest, DenyBinHoldsTheFourShimsAndKeepsExistingOnes) {
  std::filesystem::create_directories(deny_bin());
  write_bytes(in_deny_bin("ssh.bat"), "@echo my own ssh\r\n");
  write_bytes(in_deny_bin("curl.cmd"), "old");
  write_bytes(in_deny_bin("wget.bat"), "old");
  write_bytes(in_deny_bin("curl.exe"), "not a shim");

  for (const NetworkMode mode : {NetworkMode::Deny, NetworkMode::Proxy}) {
    const auto env = build({}, mode, ProxyPorts{1, 2});
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(read_file(in_deny_bin("ssh.bat")), "@echo my own ssh\r\n");
    for (const char* name : {"ssh.cmd", "scp.bat", "scp.cmd"}) {
      EXPECT_EQ(read_file(in_deny_bin(name)), "@echo off\r\nexit /b 1\r\n") << name;
    }
    // 22 bytes is two 9-character lines, each followed by CR LF.
    EXPECT_EQ(kDenyShim.size(), 22u);
    EXPECT_FALSE(std::filesystem::exists(in_deny_bin("curl.cmd")));
    EXPECT_FALSE(std::filesystem::exists(in_deny_bin("wget.bat")));
    EXPECT_TRUE(std::filesystem::exists(in_deny_bin("curl.exe")));
    EXPECT_FALSE(std::filesystem::exists(in_deny_bin("ssh")));
    // Deleting scp.cmd makes the second mode's build recreate it.
    std::filesystem::remove(in_deny_bin("scp.cmd"));
  }
}

// The stand-in's shims are what a POSIX shell runs: executable scripts without an extension,
// and git's ssh command names one of them.
TEST_F(ChildEnvironmentTest, PosixDenyBinHoldsExecutableShimsNamedByGit) {
  std::filesystem::create_directories(deny_bin());
  // An existing scp shim belongs to the user and must not be rewritten.
  write_bytes(in_deny_bin("scp"), "my own scp");
  for (const NetworkMode mode : {NetworkMode::Deny, NetworkMode::Proxy}) {
    const auto env = build({}, mode, ProxyPorts{1, 2}, kPosixConventions);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->at("GIT_SSH_COMMAND"), "'" + in_deny_bin("ssh") + "'");
    EXPECT_EQ(read_file(in_deny_bin("ssh")),
              "#!/bin/sh\necho 'ssh: blocked by the sandbox' >&2\nexit 1\n");
    EXPECT_EQ(read_file(in_deny_bin("scp")), "my own scp");
    // The execute bit is checked only off Windows.
    if (!testing::kWindows) {
      const auto permissions = std::filesystem::status(in_deny_bin("ssh")).permissions();
      EXPECT_NE(permissions & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    }
    for (const char* name : {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"}) {
      EXPECT_FALSE(std::filesystem::exists(in_deny_bin(name))) << name;
    }
  }
  // A quote in the profile's path still gives one shell word.
  const std::string quoted_profile = host::join_path(profile(), "it's");
  const auto quoted = build_child_environment(
      {{}, std::nullopt, std::nullopt, quoted_profile, &kPosixConventions}, NetworkMode::Deny, {});
  ASSERT_TRUE(quoted) << quoted.error();
  const std::string shim = host::join_path(host::join_path(quoted_profile, ".sbx-denybin"), "ssh");
  const std::size_t quote = shim.rfind('\'');
  EXPECT_EQ(quoted->at("GIT_SSH_COMMAND"),
            "'" + shim.substr(0, quote) + "'\\''" + shim.substr(quote + 1) + "'");
}

TEST_F(ChildEnvironmentTest, DenyBinFailures) {
  const auto no_profile = ensure_deny_bin(std::nullopt);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error(), "no home dir");
  // In Deny mode a missing profile comes back as ensure_deny_bin's own error.
  const auto unavailable = build_child_environment({{}, {}, {}, std::nullopt, &kWindowsConventions},
                                                   NetworkMode::Deny, {});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "no home dir");

  // A file where the profile folder should be: the system's own error text and code.
  const std::string file = host::join_path(profile(), "plain-file");
  write_bytes(file, "x");
  const auto blocked = ensure_deny_bin(file);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(testing::is_os_error_text(blocked.error())) << blocked.error();
}

// One key per variable reaches the block: Windows updates PATH and PATHEXT as the user spelled
// them (duplicates that differ in case break .NET, MSBuild, CPython and MSYS); POSIX names are
// exact, PATH is ":"-separated and PATHEXT means nothing there.
TEST_F(ChildEnvironmentTest, DenyBinGoesFirstOnThePathAsThePlatformSpellsIt) {
  struct Case {
    const PlatformConventions* conventions;
    ChildEnvironment variables;
    ChildEnvironment expected;  // the PATH-like entries of the result
  };
  const std::string bin = deny_bin();
  // Windows rows update PATH and PATHEXT under the user's own spelling. POSIX rows use ":" and
  // leave PATHEXT alone. The last row shows that only the exact "PATH" key changes.
  const Case cases[] = {
      {&kWindowsConventions,
       {{"Path", "C:\\Windows"}, {"PathExt", ".COM;.EXE;.BAT;.CMD"}},
       {{"Path", bin + ";C:\\Windows"}, {"PathExt", ".BAT;.CMD;.COM;.EXE"}}},
      {&kWindowsConventions,
       {{"PATH", "C:\\a"}, {"PATHEXT", ".EXE;.CMD"}},
       {{"PATH", bin + ";C:\\a"}, {"PATHEXT", ".CMD;.EXE"}}},
      {&kPosixConventions,
       {{"PATH", "/venv/bin:/usr/bin"}, {"PATHEXT", ".COM;.EXE;.BAT"}},
       {{"PATH", bin + ":/venv/bin:/usr/bin"}, {"PATHEXT", ".COM;.EXE;.BAT"}}},
      {&kPosixConventions,
       {{"Path", "/not/the/path"}, {"PATH", "/usr/bin"}},
       {{"PATH", bin + ":/usr/bin"}, {"Path", "/not/the/path"}}},
  };
  for (const auto& c : cases) {
    const auto env = build(c.variables, NetworkMode::Deny, {}, *c.conventions);
    ASSERT_TRUE(env) << env.error();
    // Collecting every case-insensitive PATH or PATHEXT name means a stray second spelling would
    // show up and fail the comparison.
    ChildEnvironment path_like;
    for (const auto& [name, value] : *env) {
      std::string upper = name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (upper == "PATH" || upper == "PATHEXT") path_like.emplace(name, value);
    }
    EXPECT_EQ(path_like, c.expected) << c.variables.begin()->first;
  }
}

// On Windows a proxy variable in another spelling than the ones the mode writes would reach the
// block beside them, and some consumers would take it: it goes.
TEST_F(ChildEnvironmentTest, WindowsProxyModeDropsOtherSpellingsOfItsVariables) {
  // Windows drops every other spelling of a variable the mode writes. Unrelated variables like
  // Other stay.
  const auto env = build({{"Http_Proxy", "http://10.0.0.5:8080"},
                          {"No_Proxy", "*"},
                          {"Socks_Proxy", "socks5://10.0.0.5:1080"},
                          {"Other", "kept"}},
                         NetworkMode::Proxy, ProxyPorts{8080, 1080});
  ASSERT_TRUE(env) << env.error();
  for (const char* gone : {"Http_Proxy", "No_Proxy", "Socks_Proxy"}) {
    EXPECT_EQ(env->count(gone), 0u) << gone;
  }
  EXPECT_EQ(env->at("HTTP_PROXY"), "http://127.0.0.1:8080");
  EXPECT_EQ(env->at("http_proxy"), "http://127.0.0.1:8080");
  EXPECT_EQ(env->at("SOCKS_PROXY"), "socks5://127.0.0.1:1080");
  EXPECT_EQ(env->at("Other"), "kept");

  // POSIX names are exact: another spelling is another variable.
  const auto posix =
      build({{"Http_Proxy", "x"}}, NetworkMode::Proxy, ProxyPorts{8080, 1080}, kPosixConventions);
  ASSERT_TRUE(posix) << posix.error();
  EXPECT_EQ(posix->at("Http_Proxy"), "x");
}

TEST(PrependPathEntry, Cases) {
  struct Case {
    std::optional<std::string> path;          // the map's PATH
    std::optional<std::string> process_path;  // the system's lookup
    std::optional<std::string> expected;      // nullopt: PATH stays absent
  };
  const std::string bin = "C:\\Users\\u\\.sbx-denybin";
  // The map's PATH beats process_path. With both absent only the folder remains, and an empty PATH
  // gives no trailing ";". A case-insensitive match on the first entry changes nothing, a later
  // match does not count, and a leading empty entry is kept, giving ";;".
  const Case cases[] = {
      {"C:\\a;C:\\b", "ignored", bin + ";C:\\a;C:\\b"},
      {std::nullopt, "C:\\from-process", bin + ";C:\\from-process"},
      {std::nullopt, std::nullopt, bin},
      {"", "ignored", bin},
      {"c:\\users\\U\\.SBX-DENYBIN;C:\\a", {}, "c:\\users\\U\\.SBX-DENYBIN;C:\\a"},
      {"C:\\a;" + bin, {}, bin + ";C:\\a;" + bin},  // later occurrences do not count
      {";C:\\a", {}, bin + ";;C:\\a"},
  };
  for (const auto& c : cases) {
    ChildEnvironment env;
    if (c.path) env["PATH"] = *c.path;
    prepend_path_entry(env, bin, c.process_path, kWindowsConventions);
    // c.expected is an optional string, compared directly with the map's value.
    EXPECT_EQ(env.at("PATH"), c.expected) << c.path.value_or("(absent)");
  }
}

TEST(PrependPathEntry, PosixComparesTheFirstEntryExactly) {
  const std::string bin = "/home/u/.sbx-denybin";
  // Case matters on POSIX, and ";" is not a separator there, so "/usr/bin;/x" is one entry.
  const std::pair<std::string, std::string> cases[] = {
      {bin + ":/usr/bin", bin + ":/usr/bin"},
      {"/HOME/U/.SBX-DENYBIN:/usr/bin", bin + ":/HOME/U/.SBX-DENYBIN:/usr/bin"},
      {"/usr/bin;/x", bin + ":/usr/bin;/x"},
  };
  for (const auto& [path, expected] : cases) {
    ChildEnvironment env{{"PATH", path}};
    prepend_path_entry(env, bin, std::nullopt, kPosixConventions);
    EXPECT_EQ(env, (ChildEnvironment{{"PATH", expected}})) << path;
  }
}

TEST(PrioritizeBatchExtensions, Cases) {
  struct Case {
    std::optional<std::string> pathext;
    std::optional<std::string> process_pathext;
    std::string expected;
  };
  // The first .BAT and first .CMD keep their spelling and move to the front, later duplicates such
  // as ".BAT" after ".bat" are dropped, and empty entries vanish. Without batch entries the list
  // is unchanged. An absent key falls back to process_pathext, and with neither a default list
  // appears.
  const Case cases[] = {
      {".COM;.EXE;.BAT;.CMD", {}, ".BAT;.CMD;.COM;.EXE"},
      {".cmd;.exe;.bat;.BAT", {}, ".bat;.cmd;.exe"},
      {".COM;.EXE", {}, ".COM;.EXE"},
      {";;.EXE;;.Cmd;", {}, ".Cmd;.EXE"},
      {"", {}, ""},
      {std::nullopt, ".JS;.CMD", ".CMD;.JS"},
      {std::nullopt, std::nullopt, ".BAT;.CMD;.COM;.EXE"},
  };
  for (const auto& c : cases) {
    ChildEnvironment env;
    if (c.pathext) env["PATHEXT"] = *c.pathext;
    prioritize_batch_extensions(env, c.process_pathext);
    EXPECT_EQ(env.at("PATHEXT"), c.expected) << c.pathext.value_or("(absent)");
  }
}

TEST(EnvironmentBlock, SortsByFullUpperCaseThenBytes) {
  // "=C:" sorts first because "=" is below "A". "_" sorts after the letters.
  const ChildEnvironment env{{"st", "1"}, {"\xC3\x9F", "2"},  // ß upper-cases to "SS"
                             {"SS", "3"}, {"sr", "4"},       {"Path", "5"},  {"PATH", "6"},
                             {"_x", "7"}, {"a", "8"},        {"=C:", "C:\\"}};
  std::vector<std::string> names;
  for (const auto& [name, value] : sorted_environment(env)) names.push_back(name);
  // "a" sorts as "A", before "_"; "ß" sorts as "SS", after the real "SS" by its own bytes.
  EXPECT_THAT(names, ElementsAre("=C:", "a", "PATH", "Path", "sr", "SS", "\xC3\x9F", "st", "_x"));
}

TEST(EnvironmentBlock, EncodesUtf16WithEveryTerminator) {
  const ChildEnvironment env{{"B", "x\xF0\x9F\x98\x80"}, {"a", ""}};  // U+1F600: a surrogate pair
  const std::u16string block = build_environment_block(env);
  // The explicit length of 10 is needed because a pointer-only constructor would stop at the first
  // NUL. The 10 units are "a=" NUL (3), "B=x", the pair, NUL (6), and the final NUL (1).
  EXPECT_EQ(block, std::u16string(u"a=\0B=x\U0001F600\0\0", 10));
  EXPECT_EQ(block.size(), 10u);
}

TEST(EnvironmentBlock, EmptyEnvironmentStillEndsInTwoNuls) {
  // A single NUL would leave the reader of the block looking past its end for the final one.
  EXPECT_EQ(build_environment_block({}), std::u16string(2, u'\0'));
}

}  // namespace
}  // namespace tarnel
