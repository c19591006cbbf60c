// Structured logging: an event is a level, a target naming the module, a fixed message and
// named fields. One process-wide subscriber (console or file) filters and writes them; each
// event is formatted whole and written with one call, so lines of different threads never mix.
// Safe to call from any thread; before a subscriber is installed events go nowhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crv::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A duration field, written as a number of seconds with the unit: 1s, 3600s, 0.5s.
struct Seconds {
  double value;
  template <typename Rep, typename Period>
  Seconds(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : value(std::chrono::duration<double>(d).count()) {}
};

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Seconds>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, Seconds v) : name(n), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

// Level directives: "info", "warn,crv_agent::media=debug", "crv_webrtc::dtls=error".
// A directive with a target applies to that target and its sub-targets ("a" covers "a::b");
// the most specific directive wins; without a matching directive nothing is logged.
class Filter {
 public:
  // nullopt for a malformed directive list.
  static std::optional<Filter> parse(std::string_view directives);
  [[nodiscard]] bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// The environment variable that overrides a run's default filter.
inline constexpr const char* kFilterVariable = "CORVANE_LOG";
// Agent runs and `register`: info, but only errors from the WebRTC stack's DTLS layer.
inline constexpr const char* kAgentFilter = "info,crv_webrtc::dtls=error";
// The service process.
inline constexpr const char* kServiceFilter = "info";

// The filter from CORVANE_LOG when it holds a valid directive list, else the given default.
Filter filter_from_environment(std::string_view default_directives);

// One formatted line, without the line end:
// 2026-12-14T09:37:19.123456Z  INFO crv_agent: crv-agent starting version="0.1.7" machine=false
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

// Where lines go. write() receives one whole line with its line end.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Standard output; colours unless NO_COLOR is set to a non-empty value.
std::unique_ptr<Sink> console_sink();
bool console_colours_wanted();

struct Subscriber {
  Filter filter;
  std::unique_ptr<Sink> sink;
  bool colour = false;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// Installs the process-wide subscriber. A second installation ends the process with
// "Unable to install global subscriber".
void install(Subscriber subscriber);

// For tests: swaps the subscriber (installed or not) and returns the previous one.
std::shared_ptr<Subscriber> swap_for_testing(std::shared_ptr<Subscriber> subscriber);

// Turns on ANSI sequences for the console where the platform needs that.
void enable_console_colours();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}

}  // namespace crv::log
