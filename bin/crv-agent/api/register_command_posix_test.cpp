// `register` as the agent executable runs it: answers piped into standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/json.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/api/test_http_server.h"
#include "crv-agent/lib/test_support.h"

// The parent's environment, copied into the child's with selected names replaced or removed.
extern char** environ;

namespace crv {
namespace {

// exit_code stays -1 until the child has been reaped. output holds standard output and standard
// error mixed together, because both go to one pipe.
struct AgentRun {
  int exit_code = -1;
  std::string output;
};

// The environment is built before fork: the server's thread may hold the allocator's lock.
AgentRun run_agent_with_input(const std::vector<std::string>& args, const std::string& input,
                              const std::map<std::string, std::optional<std::string>>& env) {
  // Keeps each inherited NAME=value whose name is not in env, then adds the entries that carry a
  // value. A nullopt value therefore removes the variable, which is how CORVANE_PASSWORD is taken
  // away to force a prompt.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the executable path, followed by the command's own arguments.
  std::vector<std::string> argv_strings{CRV_AGENT_EXE};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the executed agent; the copies that dup2 places on
  // descriptors 0 to 2 carry no close-on-exec flag, so only those survive execve.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Between fork and execve the child only duplicates descriptors and execs, using the argv and
  // envp built beforehand, because another thread may hold a lock that the child would never see
  // released.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(CRV_AGENT_EXE, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The whole input is written before any output is read, then the write end is closed so the
  // agent's reads reach end of input once the answers run out.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  AgentRun run;
  char buf[4096];
  ssize_t n = 0;
  // Reads until end of file, which comes once the agent has exited and every copy of the write end
  // is closed.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0)
    run.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is reported as 128 plus the signal number, so it cannot be mistaken for an
  // ordinary exit status.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Exercises the piped path. CORVANE_PASSWORD is removed, so both answers come from standard input,
// and the password prompt says input is visible because standard input is not a console.
TEST(RegisterExecutable, PipedAnswersRegisterTheDevice) {
  TempHome home("LOCALAPPDATA");
  TestHttpServer server([](const RecordedRequest& request) {
    if (request.target == "/v1/auth/login") {
      return TestReply{json_response(200, R"({"accessToken":"tok"})")};
    }
    return TestReply{json_response(201, R"({"deviceId":"dev-9","deviceSecret":"s"})")};
  });
  // Neither the trailing slash on the API base nor the spaces around each answer may reach the
  // requests.
  const AgentRun run =
      run_agent_with_input({"register", "--api", server.url() + "/"}, " me@x.example \n pw\n",
                           {{"NO_COLOR", "1"},
                            {"CORVANE_LOG", std::nullopt},
                            {"CORVANE_PASSWORD", std::nullopt},
                            {"COMPUTERNAME", "Desk 1"}});

  const auto device_json = home.path() / "Corvane" / "device.json";
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "E-mail: Password (input is visible): Registered as device dev-9 (" +
                            device_json.string() + ")\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            "{\n  \"client\": \"desktop\",\n  \"email\": \"me@x.example\",\n"
            "  \"password\": \"pw\"\n}");
  EXPECT_EQ(parse_json(requests[1].body)->at("name"), "Desk 1");
  EXPECT_TRUE(std::filesystem::exists(device_json));
}

// A 401 on the first request ends the process with status 1 and an error line built from the
// reply's message and code.
TEST(RegisterExecutable, FailureExitsWithOne) {
  TempHome home("LOCALAPPDATA");
  TestHttpServer server([](const RecordedRequest&) {
    return TestReply{json_response(401, R"({"code":"UNAUTHORIZED","message":"Wrong password"})")};
  });
  const AgentRun run = run_agent_with_input(
      {"register", "--api", server.url(), "--email", "e"}, "",
      {{"NO_COLOR", "1"}, {"CORVANE_LOG", std::nullopt}, {"CORVANE_PASSWORD", "pw"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("agent failed error=\"Wrong password (UNAUTHORIZED)\""),
            std::string::npos)
      << run.output;
  // Nothing is stored when sign-in fails.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Corvane" / "device.json"));
}

// The same refusal as the in-process test, seen from the executable: exit status 1 and no request
// to the server.
TEST(RegisterExecutable, TextThatIsNotUtf8IsRefusedBeforeAnyRequest) {
  TempHome home("LOCALAPPDATA");
  TestHttpServer server([](const RecordedRequest& request) {
    if (request.target == "/v1/auth/login") {
      return TestReply{json_response(200, R"({"accessToken":"tok"})")};
    }
    return TestReply{json_response(201, R"({"deviceId":"dev-9","deviceSecret":"s"})")};
  });
  const AgentRun run = run_agent_with_input(
      {"register", "--api", server.url(), "--email", "e", "--name", "PC\xff"}, "",
      {{"NO_COLOR", "1"}, {"CORVANE_LOG", std::nullopt}, {"CORVANE_PASSWORD", "pw"}});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("device name is not valid UTF-8"), std::string::npos) << run.output;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Corvane" / "device.json"));
}

}  // namespace
}  // namespace crv
