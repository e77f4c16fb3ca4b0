#include "platform/process.hpp"

#include <future>

#include <gtest/gtest.h>

#include "platform/host.hpp"
#include "platform/pipe.hpp"
#include "runner/child_environment.hpp"
#include "runner/runner.hpp"
#include "support/test_support.hpp"

namespace tarnel {
namespace {

using testing::TempFolder;

class ProcessTest : public ::testing::Test {
 protected:
  // The stand-in child (support/test_child.cpp) playing `mode`, started the way the runner starts
  // a command (`end_with_parent` false) or the way the supervision starts the proxy child.
  LaunchRequest child_request(const std::string& mode, bool end_with_parent) const {
    ChildEnvironment environment = host::environment_snapshot();
    environment.insert_or_assign("TARNEL_TEST_CHILD_MODE", mode);
    environment.insert_or_assign("TARNEL_TEST_CHILD_PIDFILE", pidfile_.string());
    LaunchRequest request;
    request.program = testing::test_child_path();
    request.arguments = {request.program, "--run-proxy", "--policy-json", "{}"};
    request.command_line = build_command_line(request.arguments);
    for (const auto& [name, value] : sorted_environment(environment)) {
      request.environment.push_back(name + "=" + value);
    }
    if (end_with_parent) {
      request.input = StandardStream::Null;
      request.output = StandardStream::Pipe;
      request.error = StandardStream::Null;
      request.inheritance = HandleInheritance::Listed;
      request.end_with_parent = true;
    }
    return request;
  }

  // The pid the child wrote once it was ready.
  std::uint32_t child_pid() const { return testing::written_pid(pidfile_); }

  TempFolder folder_;
  std::filesystem::path pidfile_ = folder_.path() / "child.pid";
};

TEST_F(ProcessTest, TerminateEndsAChildThatIgnoresAPoliteStop) {
  for (const bool end_with_parent : {false, true}) {
    std::filesystem::remove(pidfile_);
    auto launched = launch(child_request("stubborn", end_with_parent));
    ASSERT_TRUE(launched) << launched.error().message;
    if (launched->output) close_handle(*launched->output);
    const std::uint32_t pid = child_pid();
    ASSERT_NE(pid, 0u);
    Process& process = launched->process;
    auto terminated = std::async(std::launch::async, [&process] { process.terminate(); });
    const bool returned =
        terminated.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A stop the child may ignore leaves terminate() waiting for it; end it so the wait returns.
    if (!returned) testing::kill_process(pid);
    terminated.get();
    EXPECT_TRUE(returned) << end_with_parent;
    EXPECT_FALSE(process.running());
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(pid); }))
        << end_with_parent;
  }
}

// A pipe's ends reach no child that does not name them, not even one that inherits everything
// inheritable: the reader sees end of stream once our write end is closed, while that child runs.
TEST_F(ProcessTest, PipeEndsReachNoChildThatDoesNotNameThem) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  auto bystander = launch(child_request("silent", false));
  ASSERT_TRUE(bystander) << bystander.error().message;
  ASSERT_NE(child_pid(), 0u);  // it runs

  auto contents = std::async(std::launch::async, [read_end = pipe->read] {
    std::string text;
    char buffer[64];
    for (;;) {
      const auto n = read_chunk(read_end, buffer, sizeof buffer);
      if (!n || *n == 0) return text;
      text.append(buffer, *n);
    }
  });
  ASSERT_TRUE(write_all(pipe->write, "policy"));
  close_handle(pipe->write);
  const bool ended = contents.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A bystander holding the write end would keep the reader waiting until it ends.
  bystander->process.terminate();
  EXPECT_TRUE(ended);
  EXPECT_EQ(contents.get(), "policy");
  close_handle(pipe->read);
}

}  // namespace
}  // namespace tarnel
