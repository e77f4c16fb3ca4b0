#include "run/proxy_child.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "support/test_support.hpp"
#include "text/utf16.hpp"

namespace tarnel {
namespace {

using testing::ScopedVariable;
using testing::TempFolder;

TEST(ParseHandshakeLine, Cases) {
  struct Case {
    std::string line;
    std::uint16_t http;
    std::uint16_t socks;
    std::string error;  // empty: success
  };
  const std::string failed = "proxy startup handshake failed";
  const Case cases[] = {
      {"OK 50001 50002\n", 50001, 50002, ""},
      {"OK 50001\n", 50001, 0, ""},
      {"  OK 50001   50002 extra  \r\n", 50001, 50002, ""},
      {"OK +8080\t+0", 8080, 0, ""},
      {"OK 0065535 1", 65535, 1, ""},
      {"OK \xE3\x80\x80"
       "7 8",
       7, 8, ""},  // U+3000 separates like a space
      {"OK abc", 0, 0, "invalid digit found in string"},
      {"OK 1 x2", 0, 0, "invalid digit found in string"},
      {"OK -1", 0, 0, "invalid digit found in string"},
      {"OK +", 0, 0, "invalid digit found in string"},
      {"OK 65536", 0, 0, "number too large to fit in target type"},
      {"OK 99999x", 0, 0, "number too large to fit in target type"},  // read left to right
      {"OK 1 70000", 0, 0, "number too large to fit in target type"},
      {"ERR missing_policy\n", 0, 0, "missing_policy"},
      {"ERR proxy policy error: bad (x)", 0, 0, "proxy_policy_error__bad__x_"},
      {"ERR \xC3\xA9t\xC3\xA9", 0, 0, "_t_"},
      {"ERR \n", 0, 0, failed},
      {"ERR", 0, 0, failed},
      {"ok 1 2", 0, 0, failed},
      {"OK", 0, 0, failed},
      {"OK1 2", 0, 0, failed},
      {"", 0, 0, failed},
      {"\n", 0, 0, failed},
      {"READY 1 2", 0, 0, failed},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_handshake_line(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.line << ": " << parsed.error();
      EXPECT_EQ(parsed->http_port, c.http) << c.line;
      EXPECT_EQ(parsed->socks_port, c.socks) << c.line;
    } else {
      ASSERT_FALSE(parsed) << c.line;
      EXPECT_EQ(parsed.error(), c.error) << c.line;
    }
  }
}

// Starts the stand-in child (support/test_child.cpp) the way the real proxy child is started.
class ProxyChildTest : public ::testing::Test {
 protected:
  tl::expected<ProxyChild, ProxyError> start(
      const std::string& mode, const std::string& text,
      std::chrono::milliseconds timeout = HANDSHAKE_TIMEOUT) {
    ScopedVariable mode_variable("TARNEL_TEST_CHILD_MODE", mode);
    ScopedVariable pidfile("TARNEL_TEST_CHILD_PIDFILE", pidfile_.string());
    return start_proxy_program(testing::test_child_path(), text, "sbx-42-1700000000000", timeout);
  }

  // The pid the child wrote before its handshake.
  std::uint32_t child_pid() const { return testing::written_pid(pidfile_); }

  bool gone(std::uint32_t pid) const {
    return testing::eventually([&] { return !testing::process_exists(pid); });
  }

  TempFolder folder_;
  std::filesystem::path pidfile_ = folder_.path() / "child.pid";
  ScopedVariable debug_{"SBX_DEBUG", std::nullopt};
};

TEST_F(ProxyChildTest, ReadinessLineGivesARunningChildThatTerminateEnds) {
  auto child = start("say", "OK 50001 50002\n");
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_EQ(child->ports.http_port, 50001);
  EXPECT_EQ(child->ports.socks_port, 50002);
  const std::uint32_t pid = child_pid();
  EXPECT_TRUE(testing::process_exists(pid));

  ProxyChild owner = std::move(*child);
  owner.terminate();
  EXPECT_TRUE(gone(pid));
  owner.terminate();  // a second call has nothing left to do
}

TEST_F(ProxyChildTest, FailedHandshakesTerminateTheChild) {
  struct Case {
    std::string mode;
    std::string text;
    std::string display;
  };
  const Case cases[] = {
      {"say", "OK abc\n", "proxy startup failed: invalid digit found in string"},
      {"say", "ERR missing_policy\n", "proxy startup failed: missing_policy"},
      {"say", "ok 1 2\n", "proxy startup failed: proxy startup handshake failed"},
      {"invalid-utf8", "", "proxy startup failed: stream did not contain valid UTF-8"},
      {"session", "", "proxy startup failed: sbx-42-1700000000000"},
      // Ends without a line: the reader delivers an empty one at end of stream.
      {"say-exit", "", "proxy startup failed: proxy startup handshake failed"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pidfile_);
    const auto child = start(c.mode, c.text);
    ASSERT_FALSE(child) << c.mode << " " << c.text;
    EXPECT_EQ(child.error().kind, ProxyError::Kind::Startup);
    EXPECT_EQ(child.error().display(), c.display);
    EXPECT_TRUE(gone(child_pid())) << c.display;
  }
}

TEST_F(ProxyChildTest, PolicyJsonArrivesAsOneUnchangedArgument) {
  const std::string json =
      R"({"allow":["a b","c\"d\\"],"deny":[],"x":"tab	end\\","y":"\\\"","z":"a&b|c^"})";
  ScopedVariable expect("TARNEL_TEST_CHILD_EXPECT", json);
  auto child = start("expect", json);
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_EQ(child->ports.http_port, 7);
  child->terminate();
}

// A Windows command line holds 32 767 characters with its null, a Linux argument 128 KiB with its
// null; a policy around and far beyond either limit arrives whole all the same.
TEST_F(ProxyChildTest, PolicyOfAnySizeArrivesUnchanged) {
  const std::string program = testing::test_child_path();
  const auto command_line_length = [&](const std::string& json) {
    return to_utf16(build_command_line({program, "--run-proxy", "--policy-json", json})).size();
  };
  const auto policy = [](std::size_t padding) {
    return R"({"allow":["a\"b"],"pad":")" + std::string(padding, 'p') + "\"}";
  };
  const std::size_t base_line = command_line_length(policy(0));
  const std::size_t base_size = policy(0).size();
  std::vector<std::size_t> paddings = {0, 3'000'000};
  for (const std::size_t line : {32766, 32767, 32768}) paddings.push_back(line - base_line);
  for (const std::size_t argument : {131071, 131072, 131073})
    paddings.push_back(argument - base_size);
  for (const std::size_t padding : paddings) {
    const std::string json = policy(padding);
    // In a file: the environment is no place for a text this long.
    const auto expected = folder_.path() / "expected.json";
    std::ofstream(expected, std::ios::binary) << json;
    ScopedVariable expect("TARNEL_TEST_CHILD_EXPECT", expected.string());
    auto child = start("expect-file", json);
    ASSERT_TRUE(child) << json.size() << ": " << child.error().display();
    EXPECT_EQ(child->ports.http_port, 7) << json.size();
    child->terminate();
  }
}

// A zero-length write reaches a Windows pipe's reader as a successful read of no bytes. (Wine
// passes no such write on, so there this case shows nothing.)
TEST_F(ProxyChildTest, ZeroLengthWriteIsNotTheEndOfTheLine) {
  auto child = start("zero-write", "OK 50001 50002\n");
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_EQ(child->ports.http_port, 50001);
  child->terminate();
}

TEST_F(ProxyChildTest, SilentChildTimesOutAndIsTerminated) {
  // Long enough for the child to start and write its pid under a loaded Wine, which the check
  // that it is gone needs.
  const auto child = start("silent", "", std::chrono::milliseconds(2000));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().display(), "proxy startup failed: proxy startup timeout");
  EXPECT_TRUE(gone(child_pid()));
}

TEST_F(ProxyChildTest, ChildStandardErrorReachesOursOnlyWithTheDebugSwitch) {
  for (const bool debug : {false, true}) {
    std::optional<ScopedVariable> debug_switch;
    if (debug) debug_switch.emplace("SBX_DEBUG", "");
    testing::CapturedStandardError error(folder_.path() / "stderr.txt");
    auto child = start("stderr", "sandbox: CONNECT example (session=x)\n");
    ASSERT_TRUE(child) << child.error().display();
    child->terminate();
    // The child wrote to standard error before its readiness line, so it is there by now.
    EXPECT_EQ(error.text(), debug ? "sandbox: CONNECT example (session=x)\n" : "") << debug;
  }
}

TEST(ProxyProcess, OwnExecutablePathNamesThisProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(host::metadata_readable(*path)) << *path;
  EXPECT_THAT(*path, ::testing::EndsWith(testing::kWindows ? "tarnel_unit_tests.exe"
                                                           : "tarnel_unit_tests"));
}

TEST_F(ProxyChildTest, ProgramThatCannotStartIsAStartupError) {
  const auto child = start_proxy_program(host::join_path(folder_.text(), "no-such-program"), "{}",
                                         "sbx-1-1", HANDSHAKE_TIMEOUT);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ProxyError::Kind::Startup);
  EXPECT_TRUE(testing::is_os_error_text(child.error().message)) << child.error().message;
}

}  // namespace
}  // namespace tarnel
