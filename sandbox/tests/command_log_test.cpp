/*
 * Checks the command log helpers. `summarize_command` joins arguments with spaces, escapes control
 * characters, and cuts the result to at most 200 bytes without splitting a UTF-8 character or an
 * escape. `completion_line` turns a summary and an unsigned exit code into a SUCCESS or FAILURE
 * line. `append_command_log` and `debug_note` write lines into a folder's log file, and the
 * fixture supplies a fresh temporary folder for those tests.
 */
#include "runner/command_log.hpp"

#include <gtest/gtest.h>

#include "platform/host.hpp"
#include "support/test_support.hpp"

namespace tarnel {
namespace {

using testing::read_file;
using testing::ScopedVariable;
using testing::TempFolder;

TEST(SummarizeCommand, JoinsUnquotedAndCutsOnACharacterBoundary) {
  const std::string ascii250(250, 'x');
  const std::string e_acute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::vector<std::string> command;
    std::string expected;
  };
  // Traced cuts at 200 bytes: 199 x plus the two-byte `e_acute` would end at 201, so the whole
  // character goes. 198 x plus it fits exactly. The four-byte `emoji` after 198 x is dropped,
  // while after 196 x it fits and only `!` is cut. Bytes that are not UTF-8 keep the plain cut.
  const Case cases[] = {
      {{"a", "b", "c d"}, "a b c d"},
      {{"git", "", "x"}, "git  x"},
      {{ascii250}, std::string(200, 'x')},
      {{std::string(100, 'y'), std::string(99, 'z')},
       std::string(100, 'y') + " " + std::string(99, 'z')},
      {{std::string(199, 'x') + e_acute}, std::string(199, 'x')},
      {{std::string(198, 'x') + e_acute + "tail"}, std::string(198, 'x') + e_acute},
      {{std::string(198, 'x') + emoji}, std::string(198, 'x')},
      {{std::string(196, 'x') + emoji + "!"}, std::string(196, 'x') + emoji},
      // Not UTF-8: continuation bytes all the way; the plain byte cut stands.
      {{std::string(250, '\x80')}, std::string(200, '\x80')},
  };
  for (const auto& c : cases) {
    // The message shows only the first 20 bytes of the first argument, since some arguments are
    // hundreds of bytes long.
    EXPECT_EQ(summarize_command(c.command), c.expected) << c.command.front().substr(0, 20);
  }
}

// An argument cannot start a record of its own: control characters are escaped before the cut,
// and the cut never splits an escape.
TEST(SummarizeCommand, EscapesControlCharactersBeforeTheCut) {
  struct Case {
    std::vector<std::string> command;
    std::string expected;
  };
  // Escaping happens before the cut. After 198 x, `\n` becomes two bytes and ends at exactly 200.
  // After 199 x it would need 201, so it is dropped whole. The four-byte `\x1f` escape fits after
  // 196 x but not after 197.
  const Case cases[] = {
      {{"echo", "x\nSUCCESS: rm -rf /"}, "echo x\\nSUCCESS: rm -rf /"},
      {{"a\r\nb\tc"}, "a\\r\\nb\\tc"},
      {{std::string("nul\0x", 5), "\x1b[2J", "\x7f", "\x01"}, "nul\\x00x \\x1b[2J \\x7f \\x01"},
      // U+0085 NEXT LINE and the other C1 controls; U+00A0 and U+2028 are not controls.
      {{"a\xC2\x85"
        "b\xC2\x9F\xC2\xA0\xE2\x80\xA8"},
       "a\\u0085b\\u009f\xC2\xA0\xE2\x80\xA8"},
      {{"back\\slash", "C:\\dir"}, "back\\slash C:\\dir"},
      // Escaping grows the text before the cut: 199 bytes then "\n" does not fit.
      {{std::string(199, 'x') + "\n"}, std::string(199, 'x')},
      {{std::string(198, 'x') + "\n"}, std::string(198, 'x') + "\\n"},
      {{std::string(196, 'x') + "\x1f"}, std::string(196, 'x') + "\\x1f"},
      {{std::string(197, 'x') + "\x1f"}, std::string(197, 'x')},
      {{std::string(100, '\n')},
       [] {
         std::string out;
         for (int i = 0; i < 100; ++i) out += "\\n";
         return out;
       }()},
  };
  for (const auto& c : cases) {
    const std::string summary = summarize_command(c.command);
    EXPECT_EQ(summary, c.expected) << c.command.front().substr(0, 20);
    // Invariants for every case: the summary never exceeds 200 bytes and never contains a raw
    // newline, carriage return or NUL.
    EXPECT_LE(summary.size(), 200u);
    EXPECT_EQ(summary.find_first_of(std::string("\n\r\0", 3)), std::string::npos);
  }
}

TEST(CompletionLine, SuccessOrFailureWithSignedCode) {
  EXPECT_EQ(completion_line("git fetch", 0), "SUCCESS: git fetch");
  EXPECT_EQ(completion_line("git fetch", 1), "FAILURE: git fetch (exit code 1)");
  // The exit code is printed as a signed 32-bit value: 3221225477 minus 2^32 gives -1073741819,
  // and 0xFFFFFFFF gives -1.
  EXPECT_EQ(completion_line("x", 3221225477u), "FAILURE: x (exit code -1073741819)");
  EXPECT_EQ(completion_line("x", 0xFFFFFFFFu), "FAILURE: x (exit code -1)");
}

class CommandLogTest : public ::testing::Test {
 protected:
  // Path of the log file that the append functions write inside the fixture's folder.
  std::string log_file() const { return host::join_path(folder_.text(), kCommandLogName); }
  TempFolder folder_;
};

// Each call appends its text plus `\n` to the same file, so an empty text still adds a blank line.
TEST_F(CommandLogTest, AppendsLfEndedLinesAcrossOpens) {
  append_command_log("START: a b", folder_.text());
  append_command_log("SUCCESS: a b", folder_.text());
  append_command_log("", folder_.text());
  EXPECT_EQ(read_file(log_file()), "START: a b\nSUCCESS: a b\n\n");
}

// A folder that does not exist is not created, and a path that is a regular file is left
// unchanged; neither call fails.
TEST_F(CommandLogTest, MissingOrNonFolderLogsNothingAndDoesNotFail) {
  const std::string missing = host::join_path(folder_.text(), "gone");
  append_command_log("START: x", missing);
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string file = host::join_path(folder_.text(), "file");
  testing::write_bytes(file, "keep");
  append_command_log("START: x", file);
  EXPECT_EQ(read_file(file), "keep");
}

// With `SBX_DEBUG` unset, `debug_note` writes nothing and creates no log. When the variable is
// present, even empty, it prints the note to standard error and logs it with a `DEBUG: ` prefix.
TEST_F(CommandLogTest, DebugNoteOnlyWithTheDebugSwitchPresent) {
  const std::filesystem::path captured = folder_.path() / "stderr.txt";
  {
    ScopedVariable debug("SBX_DEBUG", std::nullopt);
    testing::CapturedStandardError error(captured);
    debug_note("quiet", folder_.text());
    EXPECT_EQ(error.text(), "");
    EXPECT_FALSE(std::filesystem::exists(log_file()));
  }
  {
    ScopedVariable debug("SBX_DEBUG", "");  // presence alone counts, an empty value too
    testing::CapturedStandardError error(captured);
    debug_note("loud", folder_.text());
    EXPECT_EQ(error.text(), "loud\n");
    EXPECT_EQ(read_file(log_file()), "DEBUG: loud\n");
  }
}

}  // namespace
}  // namespace tarnel
