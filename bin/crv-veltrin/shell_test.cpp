#include "crv-veltrin/shell.h"

#include <gtest/gtest.h>

#include <map>

namespace crv::veltrin {
namespace {

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ShellStart, ValuesFromTheEnvironment) {
  const std::string fallback = kDefaultServiceBase;
  const std::tuple<std::map<std::string, std::string>, std::string, std::string> cases[] = {
      {{}, fallback, fallback},
      {{{"CORVANE_API_URL", "  https://api.test/v1//  "}}, "https://api.test/v1", fallback},
      {{{"CORVANE_API_URL", "http://127.0.0.1:3000"}, {"CORVANE_WEB_URL", "   "}},
       "http://127.0.0.1:3000",
       fallback},
      {{{"CORVANE_WEB_URL", "\xE3\x80\x80\t"}}, fallback, fallback},  // ideographic space
      {{{"CORVANE_API_URL", ""}, {"CORVANE_WEB_URL", "https://web.test/"}},
       fallback,
       "https://web.test"},
      {{{"CORVANE_API_URL", "///"}}, "", fallback},  // not blank, so it counts
  };
  for (const auto& [env, api, web] : cases) {
    EXPECT_EQ(shell_start_values(table(env), 4321),
              (ShellStartValues{api, "\\\\.\\pipe\\corvane-vl-4321", web}));
  }
  EXPECT_EQ(shell_pipe_name(0), "\\\\.\\pipe\\corvane-vl-0");
  EXPECT_EQ(shell_pipe_name(4294967295u), "\\\\.\\pipe\\corvane-vl-4294967295");
}

TEST(ShellNavigation, OnlyTheOwnOriginAndLocalhost) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"https", "veltrin.localhost", true},
      {"http", "localhost", true},
      {"https", "localhost", true},
      {"https", "example.com", false},
      {"http", "127.0.0.1", false},
      {"file", "", false},
      {"https", "", false},
      {"javascript", "localhost", false},
      {"ftp", "localhost", false},
      {"https", "localhost.example.com", false},
  };
  for (const auto& [scheme, host, allowed] : cases) {
    EXPECT_EQ(allow_navigation(scheme, host, "https", "veltrin.localhost"), allowed)
        << scheme << "://" << host;
  }
}

TEST(ShellNavigation, WholeUrls) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://veltrin.localhost/index.html", true},
      {"HTTPS://Veltrin.LocalHost/x", true},
      {"http://localhost:8080/a?b#c", true},
      {"https://user@localhost/", true},
      {"https://localhost@evil.test/", false},
      {"https://evil.test/?https://localhost/", false},
      {"http://127.0.0.1/", false},
      {"file:///C:/Windows/win.ini", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"no scheme", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(allow_navigation(url, "https", "veltrin.localhost"), allowed) << url;
  }
}

}  // namespace
}  // namespace crv::veltrin
