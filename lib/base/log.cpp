/*
 * Implements the filtering, formatting and delivery of log events through one process-wide
 * subscriber. Filter::parse turns a comma-separated list into directives, and allows lets the
 * longest covering target decide the level. install stores the subscriber once, in a shared
 * pointer that is swapped atomically. event and enabled each read their own copy of it, so a
 * subscriber swapped out during an event stays alive until that event is written. event formats
 * the whole line, adds its end and hands it to the sink in one write.
 */
#include "base/log.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/env.h"
#include "base/strings.h"

namespace crv::log {
namespace {

// Level names match in any case, so "INFO" and "info" are the same; anything else gives nullopt,
// which Filter::parse then tries as a target.
std::optional<Level> parse_level(std::string_view s) {
  const std::string l = ascii_lower(s);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

// A target is a non-empty run of letters, digits, '_', ':' and '-', so "a b=info" is rejected for
// its space.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty directive target covers every target; otherwise the target must equal it or continue
// with "::", so "crv_webrtc::dtls" covers "crv_webrtc::dtls::x" but not "crv_webrtc::dtlsx".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

// Each name is five characters wide, so the target column lines up.
const char* level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// Writes the shortest text that reads back as the same double, so 30.5 gives "30.5" and 30.0 gives
// "30"; if to_chars fails, nothing is appended.
void append_number(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

// Strings go through quote, which escapes quotes and newlines as the golden test shows; a Seconds
// value gets its unit 's'; signed and unsigned integers both reach the last branch.
void append_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += quote(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_number(out, v);
        } else if constexpr (std::is_same_v<T, Seconds>) {
          append_number(out, v.value);
          out += 's';
        } else {
          out += std::to_string(v);
        }
      },
      value);
}

// g_subscriber is written only under this mutex, while readers use atomic_load without it.
std::mutex g_install_mutex;
std::shared_ptr<Subscriber> g_subscriber;  // guarded by g_install_mutex for writes
// Set by the first install and never cleared, and swap_for_testing leaves it alone.
std::atomic<bool> g_installed{false};

std::shared_ptr<Subscriber> current() {
  return std::atomic_load(&g_subscriber);
}

class ConsoleSink final : public Sink {
 public:
  void write(std::string_view line) override {
    // The lock keeps one thread's write and flush together, so another thread's line cannot start
    // in the middle of it.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  for (std::string_view part : split(directives, ',')) {
    part = trim(part);
    if (part.empty()) continue;
    Directive d;
    // Without '=', a word that names a level sets the level for all targets, and any other valid
    // word is a bare target; so a target spelled like a level name cannot be given bare.
    if (const auto eq = part.find('='); eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        d.level = *level;
      } else if (valid_target(part)) {
        d.target = std::string(part);  // a bare target enables it at every level
        d.level = Level::Trace;
      } else {
        return std::nullopt;
      }
    } else {
      const auto target = trim(part.substr(0, eq));
      const auto level = parse_level(trim(part.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      d.target = std::string(target);
      d.level = *level;
    }
    filter.directives_.push_back(std::move(d));
  }
  // A list of only blanks and commas, such as "" or " , ", yields no directives and counts as
  // malformed.
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The longest covering target wins, and because of >= a later directive of equal length
    // replaces an earlier one. For "info,crv_webrtc::dtls=error", the target "crv_webrtc::dtls"
    // picks the dtls directive, so Warn (2) fails against Error (1).
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With no covering directive nothing is logged; an event at Off never passes, and a directive at
  // Off admits nothing.
  return best != nullptr && level != Level::Off && level <= best->level;
}

Filter filter_from_environment(std::string_view default_directives) {
  if (auto value = env_var(kFilterVariable)) {
    if (auto filter = Filter::parse(*value)) return *filter;
  }
  // Used when the variable is unset or malformed; the default must itself be a valid list.
  return *Filter::parse(default_directives);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1'000'000);
  // Division truncates toward zero, so times before the epoch need this step: micros = -1 gives
  // secs 0 and frac -1, which become secs -1 and frac 999999.
  auto frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  // The time is converted as UTC, hence the 'Z'; the two platform calls take their arguments in
  // opposite order.
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));

  std::string out;
  out.reserve(128);
  if (colour) out += kDim;
  out += stamp;
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += message;
  for (const Field& f : fields) {
    out += ' ';
    if (colour) out += kItalic;
    out += f.name;
    if (colour) out += kReset;
    if (colour) out += kDim;
    out += '=';
    if (colour) out += kReset;
    append_value(out, f.value);
  }
  return out;
}

bool console_colours_wanted() {
  const auto no_colour = env_var("NO_COLOR");
  return !no_colour || no_colour->empty();
}

std::unique_ptr<Sink> console_sink() {
  enable_console_colours();
  return std::make_unique<ConsoleSink>();
}

void install(Subscriber subscriber) {
  std::lock_guard lock(g_install_mutex);
  // Because exchange runs under the mutex, only one install succeeds, and every later call aborts,
  // even after swap_for_testing has replaced the subscriber.
  if (g_installed.exchange(true)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  std::atomic_store(&g_subscriber, std::make_shared<Subscriber>(std::move(subscriber)));
}

std::shared_ptr<Subscriber> swap_for_testing(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_install_mutex);
  return std::atomic_exchange(&g_subscriber, std::move(subscriber));
}

bool enabled(Level level, std::string_view target) {
  const auto sub = current();
  return sub && sub->filter.allows(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const auto sub = current();
  // A subscriber without a sink drops every event, and the filter runs before formatting, so a
  // rejected event builds no string.
  if (!sub || !sub->sink || !sub->filter.allows(level, target)) return;
  std::string line = format_line(sub->now(), level, target, message, fields, sub->colour);
  line += '\n';
  sub->sink->write(line);
}

}  // namespace crv::log
