#include "crv-agent/service/service_verbs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crv-agent/service/service_stand_ins.h"

namespace crv {
namespace {

// A machine made of stand-ins, with the service's program at a fixed path.
struct Machine {
  StandInServiceManager scm;
  StandInRegistry registry;
  StandInWaitClock clock;
  std::ostringstream out;
  bool data_folder_made = false;
  std::optional<std::string> refuse_folder;
  bool dispatcher_fails = true;
  // The lambdas capture this and system holds member addresses, so a Machine must stay where it
  // was made and is never copied or moved.
  ServiceSystem system{
      &scm,
      &registry,
      &clock,
      [] {
        // The blank in the folder name forces the program path to be quoted in the command line.
        return Result<std::filesystem::path>(std::filesystem::path("/opt/Corvane App/crv.exe"));
      },
      [this]() -> Result<void> {
        data_folder_made = true;
        return {};
      },
      [this](const std::filesystem::path&) -> Result<void> {
        if (refuse_folder) return fail(*refuse_folder);
        return {};
      },
      [this]() -> Result<void> {
        if (dispatcher_fails) return fail(Error::os("StartServiceCtrlDispatcherW", 1063));
        return {};
      },
      &out,
  };

  std::string run(std::string_view verb) {
    // Clears the output first, so each check sees only this verb's line; a failure returns the
    // error chain, context first, then call and OS code on its own line.
    out.str("");
    auto r = run_service_verb(verb, system);
    return r ? "ok" : r.error().chain();
  }
  [[nodiscard]] std::optional<std::uint32_t> value(const char* key, const char* name) {
    auto v = registry.read_dword(key, name);
    // A missing key, a missing value and a read error all become nullopt.
    return v ? std::optional(*v) : std::nullopt;
  }
};

TEST(ServiceVerbs, InstallRegistersTheServiceAndThePolicy) {
  Machine m;
  EXPECT_EQ(m.run("install"), "ok");
  EXPECT_EQ(m.out.str(), "CorvaneService installed\n");
  ASSERT_TRUE(m.scm.service);
  EXPECT_EQ(m.scm.service->config.command_line, "\"/opt/Corvane App/crv.exe\" service run");
  EXPECT_EQ(m.scm.service->config.display_name, "Corvane");
  EXPECT_EQ(m.scm.service->description, kServiceDescription);
  ASSERT_TRUE(m.scm.service->failure_actions);
  EXPECT_EQ(m.scm.service->failure_actions->reset_period_s, 86'400u);
  EXPECT_EQ(m.scm.service->failure_actions->restart_delays_ms,
            (std::vector<std::uint32_t>{5000, 5000, 5000}));
  EXPECT_TRUE(m.scm.service->failure_actions_on_non_crash);
  EXPECT_TRUE(m.data_folder_made);
  EXPECT_EQ(m.value(kSasPolicyKey, kSasPolicyValue), 1u);
  EXPECT_EQ(m.value(kProductKey, kSasMarkerValue), 1u);
  EXPECT_EQ(m.scm.calls, (std::vector<std::string>{"connect 0x3", "open 0x36", "create 0x36"}));

  // Twice: updated in place, no second marker decision (the policy is already 1).
  m.registry.keys[kProductKey].erase(kSasMarkerValue);
  // Without clearing, the second install's calls would follow the first's in the same log.
  m.scm.calls.clear();
  EXPECT_EQ(m.run("install"), "ok");
  EXPECT_EQ(m.out.str(), "CorvaneService installed\n");
  EXPECT_EQ(m.scm.calls, (std::vector<std::string>{"connect 0x3", "open 0x36", "change"}));
  EXPECT_EQ(m.value(kProductKey, kSasMarkerValue), std::nullopt);
}

TEST(ServiceVerbs, PolicyValueAndMarkerAcrossInstallAndUninstall) {
  struct Case {
    std::string what;
    std::optional<std::uint32_t> policy_before;
    std::optional<std::uint32_t> policy_after_install, marker_after_install;
    std::optional<std::uint32_t> policy_after_uninstall;
  };
  // Each row starts from a fresh Machine, so the policy value is the only preset state; 3 and a
  // preset 1 show that a value install did not write survives uninstall.
  const Case cases[] = {
      {"no policy value", std::nullopt, 1, 1, std::nullopt},
      {"policy 0", 0, 1, 1, std::nullopt},
      {"policy 3 set by policy", 3, 3, std::nullopt, 3},
      {"policy 1 set by someone else", 1, 1, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Machine m;
    // A nullopt row leaves the policy key absent, the case install treats like a zero value.
    if (c.policy_before) m.registry.keys[kSasPolicyKey][kSasPolicyValue] = *c.policy_before;
    ASSERT_EQ(m.run("install"), "ok") << c.what;
    EXPECT_EQ(m.value(kSasPolicyKey, kSasPolicyValue), c.policy_after_install) << c.what;
    EXPECT_EQ(m.value(kProductKey, kSasMarkerValue), c.marker_after_install) << c.what;
    ASSERT_EQ(m.run("uninstall"), "ok") << c.what;
    EXPECT_EQ(m.out.str(), "CorvaneService removed\n") << c.what;
    EXPECT_EQ(m.value(kSasPolicyKey, kSasPolicyValue), c.policy_after_uninstall) << c.what;
    EXPECT_FALSE(m.registry.keys.contains(kProductKey)) << c.what;
    EXPECT_FALSE(m.scm.service) << c.what;
  }
}

TEST(ServiceVerbs, UninstallAndStopOfAMissingService) {
  Machine m;
  m.registry.keys[kSasPolicyKey][kSasPolicyValue] = 1;
  m.registry.keys[kProductKey][kSasMarkerValue] = 1;
  // A second value under the product key is expected to survive uninstall's clean-up.
  m.registry.keys[kProductKey]["Other"] = 7;
  EXPECT_EQ(m.run("uninstall"), "ok");
  EXPECT_EQ(m.out.str(), "CorvaneService is not installed\n");
  EXPECT_EQ(m.value(kSasPolicyKey, kSasPolicyValue), std::nullopt);
  EXPECT_EQ(m.value(kProductKey, kSasMarkerValue), std::nullopt);
  EXPECT_TRUE(m.registry.keys.contains(kProductKey));  // the key stays on this path

  EXPECT_EQ(m.run("stop"), "ok");
  EXPECT_EQ(m.out.str(), "CorvaneService is not installed\n");
  // Start has no not-installed case: the open failure comes back bare, with no context and no
  // printed line.
  EXPECT_EQ(m.run("start"), "OpenServiceW\nos error: 0x80070424");
  EXPECT_EQ(m.out.str(), "");
}

TEST(ServiceVerbs, AccessDeniedIsAnErrorNeverNotInstalled) {
  struct Case {
    std::string verb;
    bool deny_manager;
    std::string want;
  };
  const Case cases[] = {
      {"uninstall", false, "OpenServiceW\nos error: 0x80070005"},
      {"stop", false, "OpenServiceW\nos error: 0x80070005"},
      {"start", false, "OpenServiceW\nos error: 0x80070005"},
      {"install", false, "creating the service: CreateServiceW\nos error: 0x80070005"},
      {"stop", true, "opening the service control manager: OpenSCManagerW\nos error: 0x80070005"},
      {"install", true,
       "opening the service control manager: OpenSCManagerW\nos error: 0x80070005"},
  };
  for (const auto& c : cases) {
    Machine m;
    // The service exists but opening it is denied; the error must not be read as not installed.
    m.scm.service = StandInService{};
    // The preset marker proves no clean-up ran: uninstall would delete it if it had treated the
    // denial as a missing service.
    m.registry.keys[kProductKey][kSasMarkerValue] = 1;
    m.scm.deny_service = true;
    m.scm.deny_manager = c.deny_manager;
    EXPECT_EQ(m.run(c.verb), c.want) << c.verb;
    EXPECT_EQ(m.out.str(), "") << c.verb;
    EXPECT_EQ(m.value(kProductKey, kSasMarkerValue), 1u) << c.verb;
  }
}

TEST(ServiceVerbs, StartAndStop) {
  Machine m;
  m.scm.service = StandInService{};
  EXPECT_EQ(m.run("start"), "ok");
  EXPECT_EQ(m.out.str(), "CorvaneService started\n");
  m.scm.calls.clear();
  EXPECT_EQ(m.run("start"), "ok");  // already running: not started again
  EXPECT_EQ(m.out.str(), "CorvaneService started\n");
  // Expects "connect 0x1", "open 0x14" and no "start" entry.
  EXPECT_EQ(m.scm.calls, (std::vector<std::string>{"connect 0x1", "open 0x14"}));

  EXPECT_EQ(m.run("stop"), "ok");
  // A successful stop prints nothing.
  EXPECT_EQ(m.out.str(), "");
  m.scm.calls.clear();
  EXPECT_EQ(m.run("stop"), "ok");  // already stopped: no control sent
  EXPECT_EQ(m.scm.calls, (std::vector<std::string>{"connect 0x1", "open 0x24"}));
}

TEST(ServiceVerbs, AServiceThatNeverStopsFailsAfterTwentySeconds) {
  for (const char* verb : {"stop", "uninstall"}) {
    Machine m;
    m.scm.service = StandInService{};
    m.scm.service->state = kServiceRunning;
    m.scm.ignores_stop = true;
    m.registry.keys[kProductKey][kSasMarkerValue] = 1;
    const auto before = m.clock.now();
    EXPECT_EQ(m.run(verb), "CorvaneService did not stop in time") << verb;
    EXPECT_EQ(m.clock.now() - before, std::chrono::seconds(20)) << verb;
    EXPECT_TRUE(m.scm.service) << verb;  // still registered
    EXPECT_EQ(m.value(kProductKey, kSasMarkerValue), 1u) << verb;
  }
}

TEST(ServiceVerbs, InstallFailures) {
  {
    Machine m;
    // The refusal comes from the folder callback before any connect, so the calls log stays empty.
    m.refuse_folder =
        "refusing to register a service for a program in /opt/Corvane App: users "
        "other than the administrators can change that folder";
    EXPECT_EQ(m.run("install"), *m.refuse_folder);
    EXPECT_FALSE(m.scm.service);
    EXPECT_TRUE(m.scm.calls.empty());
  }
  {
    // Wine does not implement the failure actions: the service stays created, nothing further.
    Machine m;
    // The error is set before install, so the service gets created and described before the
    // failure actions call fails.
    m.scm.failure_actions_error = Error::os("ChangeServiceConfig2W", 124);
    EXPECT_EQ(m.run("install"), "ChangeServiceConfig2W\nos error: 124");
    EXPECT_TRUE(m.scm.service);
    EXPECT_EQ(m.out.str(), "");
    // The data folder comes after the failure actions in install, so the failure stops install
    // before it.
    EXPECT_FALSE(m.data_folder_made);
  }
}

TEST(ServiceVerbs, RunOutsideTheServiceManagerAndUnknownVerbs) {
  Machine m;
  EXPECT_EQ(m.run("run"),
            "starting the service dispatcher (run this from the service control manager): "
            "StartServiceCtrlDispatcherW\nos error: 1063");
  m.dispatcher_fails = false;
  EXPECT_EQ(m.run("run"), "ok");
  // "Install" shows that verbs are matched case-sensitively.
  for (const char* verb : {"", "restart", "Install"}) {
    EXPECT_FALSE(is_service_verb(verb)) << verb;
    EXPECT_EQ(m.run(verb), "usage: crv-agent service <install | uninstall | start | stop | run>");
  }
}

TEST(ServiceVerbs, WindowsArgumentQuoting) {
  // Pairs of input and expected output; the last two cover backslashes before the closing quote
  // and before an embedded quote.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\a\\crv.exe", "C:\\a\\crv.exe"},
      {"C:\\Program Files\\Corvane\\crv.exe", "\"C:\\Program Files\\Corvane\\crv.exe\""},
      {"a\tb", "\"a\tb\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_windows_argument(in), want) << in;
}

}  // namespace
}  // namespace crv
