/*
 * Tests the network decision log from its text helpers up to the file. Pure functions come first:
 * timestamps, address text, SHA-256 hex, and host and label reduction, followed by the exact JSON
 * bytes of decision, debug and dropped records. `DecisionLog` is then driven against real files:
 * no path writes nothing, records are appended after existing content, appends from many threads
 * or two handles stay whole or are counted as dropped, and the file can be deleted while open. An
 * unavailable path is reported once, and failed writes are reported. The `LogFolder` fixture gives
 * each file test its own folder, and `normalized` masks clock and process values so whole lines
 * can be compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decision_log/decision_log.hpp"
#include "decision_log/log_record.hpp"
#include "platform/process_id.hpp"
#include "policy/ip_text.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// `make_address` without an error_code throws on malformed text, so a typo in a table fails the
// test loudly instead of yielding an empty address.
IpAddress ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// Binary mode keeps any "\r" inside the line, where exact comparisons would catch it. `getline`
// drops the '\n', so a trailing newline adds no empty last line.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps every byte, including the final newline that `read_lines` strips.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh folder per test, removed afterwards.
class LogFolder : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep concurrent test processes and separate tests out of each
    // other's folder. `remove_all` first clears anything left from an interrupted earlier run.
    folder_ = fs::temp_directory_path() /
              ("tarnel-log-" + std::to_string(current_process_id()) + "-" + info->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

// The members a record takes from the clock and the process, replaced by fixed texts.
std::string normalized(const std::string& line) {
  // Accepts no fraction or exactly 3, 6 or 9 digits, the forms `format_timestamp` produces. Any
  // other shape is left unmasked and fails the comparison.
  static const std::regex timestamp(
      R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")re");
  // Built from this process's id with the trailing comma, so for pid 1234 only `"pid":1234,`
  // becomes `"pid":P,`.
  static const std::regex pid(R"re("pid":)re" + std::to_string(current_process_id()) + ",");
  return std::regex_replace(std::regex_replace(line, timestamp, R"("timestamp":"T")"), pid,
                            R"("pid":P,)");
}

// Always UTC with +00:00. The fraction is omitted when zero, otherwise it uses the shortest of 3,
// 6 or 9 digits that is exact: 10ms gives .010, 123456us gives .123456, and 123456700ns needs
// .123456700. One nanosecond before the epoch must borrow into 1969 rather than print a negative
// fraction.
TEST(FormatTimestamp, FractionOnlyWhenNotZeroAndShortestExact) {
  // Adding 1s to this value must carry into March 1, which checks day and month rollover.
  const sys_time<nanoseconds> leap_day = sys_days{2024y / February / 29} + 23h + 59min + 59s;
  struct Case {
    sys_time<nanoseconds> time;
    const char* text;
  };
  const Case cases[] = {
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00+00:00"},
      {leap_day, "2024-02-29T23:59:59+00:00"},
      {leap_day + 500ms, "2024-02-29T23:59:59.500+00:00"},
      {leap_day + 10ms, "2024-02-29T23:59:59.010+00:00"},
      {leap_day + 123456us, "2024-02-29T23:59:59.123456+00:00"},
      {leap_day + 1us, "2024-02-29T23:59:59.000001+00:00"},
      {leap_day + 123456700ns, "2024-02-29T23:59:59.123456700+00:00"},
      {leap_day + 1ns, "2024-02-29T23:59:59.000000001+00:00"},
      {leap_day + 1s, "2024-03-01T00:00:00+00:00"},
      {sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
      {sys_days{2038y / January / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.text);
}

TEST(AddressText, DottedAndCompressedWithoutZone) {
  const std::pair<const char*, const char*> cases[] = {
      {"93.184.215.14", "93.184.215.14"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::10.1.2.3", "::a01:203"},
      {"fe80::1%1", "fe80::1"},
      {"FE80::ABCD:0", "fe80::abcd:0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(address_text(ip(in)), out) << in;
}

// The last two checks hash strings holding a NUL byte, so the length counts, not the first NUL.
TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

// Lower-cases, trims white space including U+3000, and drops everything up to the last '@'. A
// trailing ":digits" or bare ":" is cut as a port, but ":http" is not. Brackets are removed only
// when closed, and trailing dots are removed. Other characters such as spaces, colons, slashes,
// quotes and each non-ASCII letter become one '_' each: "2001:db8::1" loses ":1" as a port and
// leaves "2001_db8_".
TEST(LogHost, ReducesAndSanitizes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM.", "example.com"},
      {"  host.example:  ", "host.example"},  // an empty port is cut too
      {"user:pw@Host.Example:8080", "host.example"},
      {"a@b@c.example", "c.example"},
      {"[2001:DB8::1]:443", "2001_db8__1"},
      {"[::1", "___1"},              // no closing bracket: left as it is
      {"2001:db8::1", "2001_db8_"},  // the last group looks like a port
      {"::1", "_"},
      {"2001:db8::a", "2001_db8__a"},
      {"host.example:http", "host.example_http"},
      {"host...", "host"},
      {" host . ", "host_"},                      // dots are removed after the second trim
      {"\xE3\x80\x80host\xE3\x80\x80", "host"},   // ideographic spaces are white space
      {"\xE2\x84\xAA.example", "k.example"},      // the Kelvin sign lower-cases to k
      {"\xC3\x84rger.example", "_rger.example"},  // ä is one character
      {"a b\tc/d\"e", "a_b_c_d_e"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log_host(in), out) << in;
}

// Takes the last path name with either slash style, skipping trailing separators and "." names. It
// falls back to "decision.log" when none is left, as with a root, a bare drive, "..", or a bare
// \\server\share prefix.
TEST(LogLabel, LastNameOrDecisionLog) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\logs\\net log.jsonl", "net log.jsonl"},
      {"/var/log/d.jsonl", "d.jsonl"},
      {"d.jsonl", "d.jsonl"},
      {"C:\\logs\\", "logs"},
      {"/var/log//", "log"},
      {"logs/./", "logs"},
      {"C:foo", "foo"},
      {"C:\\", "decision.log"},
      {"C:", "decision.log"},
      {"/", "decision.log"},
      {"", "decision.log"},
      {".", "decision.log"},
      {"C:\\logs\\..", "decision.log"},
      {"../", "decision.log"},
      {"\\\\server\\share", "decision.log"},
      {"\\\\server\\share\\d.jsonl", "d.jsonl"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log_label(in), out) << in;
}

TEST(DecisionRecord, ExactBytes) {
  const RecordHeader header{"2024-01-02T03:04:05.678+00:00", "sbx-7-1704164645678", 7};
  const IpAddress one[] = {ip("93.184.215.14")};
  const IpAddress two[] = {ip("2001:db8::1"), ip("::ffff:10.1.2.3")};
  struct Case {
    std::string protocol;
    std::string host;
    std::uint16_t port;
    std::span<const IpAddress> addresses;
    bool denied;
    DecisionReason reason;
    const char* rule;  // null: none
    std::string record;
  };
  const Case cases[] = {
      {"socks5", "Example.COM.", 443, one, false, DecisionReason::allow_list, "*.example.com",
       R"({"timestamp":"2024-01-02T03:04:05.678+00:00","session_id":"sbx-7-1704164645678",)"
       R"("pid":7,"url":"socks5://example.com:443",)"
       R"("url_hash":"ef553119a5c072e9035523e570e81157d514d3a9a4bc0db57be4dbe4a5a0d963",)"
       R"("host":"example.com",)"
       R"("host_hash":"daba2b938f260c2a3f0809c8df4f8bdf57673c2ce67b742f2b2f4ea71e1cb252",)"
       R"("port":443,"protocol":"socks5",)"
       R"("resolved_ips":["808fd5d5c1f79eb4fd930294ba3309ed3aa665a6e82bc8f1303e1b0966ec5784"],)"
       R"("decision":"allow","reason":"allow_list","matched_rule":"*.example.com",)"
       R"("matched_rule_hash":"47287a8f16ec75e6073f193989bb1c0c7569d55f305c3439d3682432ce1863b5"})"},
      {"ftp",
       "Files.example",
       21,
       {},
       true,
       DecisionReason::unsupported_protocol,
       nullptr,
       R"({"timestamp":"2024-01-02T03:04:05.678+00:00","session_id":"sbx-7-1704164645678",)"
       R"("pid":7,"url":"ftp://files.example:21",)"
       R"("url_hash":"c8475ad22cd8af31900fe7042511aa2b7de0046d10b611a854a2e52f30dd79a8",)"
       R"("host":"files.example",)"
       R"("host_hash":"42f9e959aa8d17a993783343025e1ae26bf3fb889cc12ab10d5218044fb01413",)"
       R"("port":21,"protocol":"ftp","resolved_ips":[],"decision":"deny",)"
       R"("reason":"unsupported_protocol","matched_rule":null,"matched_rule_hash":null})"},
      {"connect", "[2001:db8::1]", 443, two, true, DecisionReason::deny_list, "10.0.0.0/8",
       R"({"timestamp":"2024-01-02T03:04:05.678+00:00","session_id":"sbx-7-1704164645678",)"
       R"("pid":7,"url":"connect://2001_db8__1:443",)"
       R"("url_hash":"94850e9d19d29dd79208eb1d26f71f61e6cae4707775f298631fbd7332d58229",)"
       R"("host":"2001_db8__1",)"
       R"("host_hash":"ecda91ca4e05f8c7d1e6b89058c5df0e19006018d8623c1b9377459240242c9c",)"
       R"("port":443,"protocol":"connect",)"
       R"("resolved_ips":["5afd19e856d1c18d17d600dfd2b5f534992333985e126c2a951047102c1ed536",)"
       R"("e6969d9e7686dbc15198fc71c4cce7e054de5fcfd0d0c6d9cc4e6c784ce1d034"],)"
       R"("decision":"deny","reason":"deny_list","matched_rule":"10.0.0.0_8",)"
       R"("matched_rule_hash":"93997fe8a8121085052fd8c9a6515591714f1b745733ac379f691a9074d518a5"})"},
  };
  for (const auto& c : cases) {
    // `matched_rule` starts as nullopt and is set only for cases with a rule, so the ftp case
    // exercises the null output.
    NetworkDecision decision{c.denied, c.reason, std::nullopt};
    if (c.rule != nullptr) decision.matched_rule = c.rule;
    EXPECT_EQ(decision_record(header, c.protocol, c.host, c.port, c.addresses, decision), c.record);
  }
}

TEST(DebugRecord, ExactBytesAndEscaping) {
  const RecordHeader header{"1970-01-01T00:00:00+00:00", "sbx-1-0", 4294967295u};
  EXPECT_EQ(debug_record(header, "hello"),
            R"({"event":"debug","timestamp":"1970-01-01T00:00:00+00:00","session_id":"sbx-1-0",)"
            R"("pid":4294967295,"message":"hello"})");
  // Quote, backslash and control characters are escaped; everything else is written as it is,
  // except bytes that are not UTF-8, which would make the line invalid JSON.
  EXPECT_EQ(debug_record(header, "q\" b\\ \n\r\t\b\f \x01\x1f \x7f \xC3\xA9 / \xFF."),
            R"({"event":"debug","timestamp":"1970-01-01T00:00:00+00:00","session_id":"sbx-1-0",)"
            R"("pid":4294967295,"message":"q\" b\\ \n\r\t\b\f \u0001\u001f )"
            "\x7f \xC3\xA9 / \xEF\xBF\xBD.\"}");
}

// The count is the largest 64-bit value and must print exactly. The header's one-digit fraction is
// copied unchanged, so the record writer does not reformat the timestamp.
TEST(DroppedRecord, ExactBytes) {
  const RecordHeader header{"2024-05-01T10:00:00.5+00:00", "sbx-1-0", 7u};
  EXPECT_EQ(
      dropped_record(header, 18446744073709551615u),
      R"({"event":"dropped","timestamp":"2024-05-01T10:00:00.5+00:00","session_id":"sbx-1-0",)"
      R"("pid":7,"count":18446744073709551615})");
}

// Without a path, records are dropped with nothing on stderr and no file created in the folder.
TEST_F(LogFolder, WithoutPathNothingIsWritten) {
  testing::internal::CaptureStderr();
  const auto log = DecisionLog::open(std::nullopt, "sbx-1-2");
  log.log_debug_event("dropped");
  log.log_decision("connect", "a.example", 443, {}, NetworkDecision{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The prewritten "kept" line shows that the log appends instead of truncating. The inner scope
// ends both `log` and `copy` before the file is read.
TEST_F(LogFolder, AppendsOneLinePerRecordAfterExistingContent) {
  const auto file = path("decisions.jsonl");
  std::ofstream(file, std::ios::binary) << "kept\n";
  testing::internal::CaptureStderr();
  {
    const auto log = DecisionLog::open(file, "sbx-9-99");
    const IpAddress addresses[] = {ip("93.184.215.14")};
    log.log_decision("socks5", "Example.COM.", 443, addresses,
                     {true, DecisionReason::default_deny, std::nullopt});
    log.log_debug_event("hello");
    const DecisionLog copy = log;  // copies share the file
    copy.log_debug_event("from a copy");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "kept");
  // The host is lower-cased with its trailing dot removed, and a default deny has no rule, so both
  // rule members are null.
  EXPECT_EQ(
      normalized(lines[1]),
      R"({"timestamp":"T","session_id":"sbx-9-99","pid":P,"url":"socks5://example.com:443",)"
      R"("url_hash":"ef553119a5c072e9035523e570e81157d514d3a9a4bc0db57be4dbe4a5a0d963",)"
      R"("host":"example.com",)"
      R"("host_hash":"daba2b938f260c2a3f0809c8df4f8bdf57673c2ce67b742f2b2f4ea71e1cb252",)"
      R"("port":443,"protocol":"socks5",)"
      R"("resolved_ips":["808fd5d5c1f79eb4fd930294ba3309ed3aa665a6e82bc8f1303e1b0966ec5784"],)"
      R"("decision":"deny","reason":"default_deny","matched_rule":null,)"
      R"("matched_rule_hash":null})");
  EXPECT_EQ(normalized(lines[2]),
            R"({"event":"debug","timestamp":"T","session_id":"sbx-9-99","pid":P,)"
            R"("message":"hello"})");
  EXPECT_EQ(normalized(lines[3]),
            R"({"event":"debug","timestamp":"T","session_id":"sbx-9-99","pid":P,)"
            R"("message":"from a copy"})");
  // The last record is newline-terminated too, so a later append starts on its own line.
  EXPECT_EQ(read_all(file).back(), '\n');
}

// Threads write long records (1 KiB to 64 KiB, longer than any stdio buffer) through `logs`,
// round robin; every record must land as one whole line, or be counted by a "dropped" record of
// its log when the queue was full.
void append_concurrently(const fs::path& file, const std::vector<const DecisionLog*>& logs) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 40;
  // Length is 1024 << (i % 7), from 1 KiB up to 64 KiB at i = 6, and filled with the thread's
  // letter. A line that mixed two records therefore fails the body comparison.
  const auto body = [](int t, int i) {
    return std::string(static_cast<std::size_t>(1024 << (i % 7)), static_cast<char>('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t writes through logs[t % size]: with two logs, even threads use the first and odd
      // threads the second.
      const auto& log = *logs[static_cast<std::size_t>(t) % logs.size()];
      for (int i = 0; i < kRecords; ++i) {
        log.log_debug_event(std::to_string(t) + ":" + std::to_string(i) + ":" + body(t, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Records may still be queued after the threads finish, so each log is flushed before the file
  // is read.
  for (const auto* log : logs) log->flush();

  const auto lines = read_lines(file);
  std::vector<int> seen(kThreads * kRecords, 0);
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  for (const auto& line : lines) {
    // With exceptions off, a torn or interleaved line parses to a discarded value, which the
    // is_object check catches.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line.substr(0, 80);
    if (record["event"] == "dropped") {
      dropped += record["count"].get<std::uint64_t>();
      continue;
    }
    const auto message = record["message"].get<std::string>();
    const auto colon = message.find(':');
    const auto second_colon = message.find(':', colon + 1);
    const int t = std::stoi(message.substr(0, colon));
    const int i = std::stoi(message.substr(colon + 1, second_colon - colon - 1));
    EXPECT_EQ(message.substr(second_colon + 1), body(t, i));
    ++seen[static_cast<std::size_t>(t * kRecords + i)];
    ++written;
  }
  // Each record is counted at most once. Written plus dropped must equal all 320 records, so none
  // is lost without being counted.
  for (const int count : seen) EXPECT_LE(count, 1);
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(kThreads * kRecords));
}

TEST_F(LogFolder, ConcurrentAppendsThroughOneLogStayWhole) {
  const auto file = path("shared.jsonl");
  const auto log = DecisionLog::open(file, "sbx-1-1");
  append_concurrently(file, {&log});
}

// Two logs on one file stand for the two processes of a run: separate handles, separate locks;
// only the system's appending keeps their records apart.
TEST_F(LogFolder, ConcurrentAppendsThroughTwoHandlesStayWhole) {
  // Wine emulates an append as "size, then write at that offset", which two handles can race;
  // Windows itself appends atomically.
  if (std::getenv("WINELOADER") != nullptr) GTEST_SKIP() << "Wine appends are not atomic";
  // Two opens of one path give two handles with different session ids.
  const auto file = path("shared.jsonl");
  const auto first = DecisionLog::open(file, "sbx-1-1");
  const auto second = DecisionLog::open(file, "sbx-2-2");
  append_concurrently(file, {&first, &second});
}

TEST_F(LogFolder, FileMayBeReadAndDeletedWhileOpen) {
  const auto file = path("d.jsonl");
  {
    const auto log = DecisionLog::open(file, "sbx-1-1");
    log.log_debug_event("one");
    // Flushing puts "one" on disk before the line count is checked.
    log.flush();
    EXPECT_EQ(read_lines(file).size(), 1u);
    std::error_code error;
    EXPECT_TRUE(fs::remove(file, error)) << error.message();
    log.log_debug_event("after deletion");  // must not fail loudly
  }
  // Windows removes a file that is still open once the last handle closes.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LogFolder, UnavailableFileIsReportedOnceAndRecordsAreDropped) {
  struct Case {
    std::string path;
    std::string label;
  };
  // "logs" is an existing folder, so path("logs") + "/" names a directory. "missing" is never
  // created, so the first path's parent does not exist.
  fs::create_directories(folder_ / "logs");
  const Case cases[] = {
      {path("missing/net log.jsonl"), "net_log.jsonl"}, {path("logs") + "/", "logs"},  // a folder
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const auto log = DecisionLog::open(c.path, "sbx-1-1");
    const auto opened = testing::internal::GetCapturedStderr();
    // `regex_match` must match the whole capture, so exactly one line is printed. It gives the
    // label with the space turned into '_', the SHA-256 of the full path instead of the path
    // itself, and the OS message with its code.
    const std::regex line("sandbox: network decision log unavailable \\(label=" + c.label +
                          ", hash=" + sha256_hex(c.path) + ", err=.+ \\(os error [0-9]+\\)\\)\n");
    EXPECT_TRUE(std::regex_match(opened, line)) << opened;

    testing::internal::CaptureStderr();
    // After the report at open, every record is dropped without printing anything more.
    log.log_debug_event("dropped");
    log.log_decision("connect", "a.example", 443, {}, NetworkDecision{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // Opening the log does not create missing parent folders.
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

// /dev/full fails every write, so each failed record, one decision and one debug, prints its own
// line once the flush reaches the device.
TEST(DecisionLog, FailedWriteIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no device that fails every write";
  const auto log = DecisionLog::open("/dev/full", "sbx-1-1");
  testing::internal::CaptureStderr();
  log.log_debug_event("lost");
  log.log_decision("connect", "a.example", 443, {}, NetworkDecision{});
  log.flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sandbox: failed to write network decision log entry\n"
            "sandbox: failed to write network decision log entry\n");
}

}  // namespace
}  // namespace tarnel
