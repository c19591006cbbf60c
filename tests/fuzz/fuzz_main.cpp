// A bounded, deterministic driver for fuzz targets that define LLVMFuzzerTestOneInput, for
// compilers without libFuzzer and for ctest: every seed input runs once, then a fixed number of
// mutations of the seeds, all derived from --seed so that a failure repeats exactly.
//
//   <target> --iterations N --seed S [--max-len L] [seed files or folders...]
//
// A failing input (sanitizer report, abort, crash) is written to fuzz-crash.bin in the current
// folder and shown in hexadecimal on stderr.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Set for GCC's address sanitizer macro or Clang's __has_feature check; only then is the sanitizer
// header included and the death callback registered in main.
#define CRV_FUZZ_HAVE_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRV_FUZZ_HAVE_SANITIZER 1
#endif
#endif
#ifdef CRV_FUZZ_HAVE_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

// Supplied by the fuzz target linked with this driver; run ignores its return value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

// The input being run, for the crash report.
const Input* g_current = nullptr;

// Loops because write may accept fewer bytes than asked; a zero or negative result stops silently,
// so a report can be cut short rather than retried.
void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Runs from signal handlers and the sanitizer's death callback: plain system calls only.
void report_current_input() {
  const Input* input = g_current;
  if (input == nullptr) return;
  // Clearing the pointer first means that if both the death callback and a signal handler fire for
  // one failure, only the first writes the report.
  g_current = nullptr;
  // O_TRUNC replaces any earlier crash file, and the file gets the whole input even when the
  // stderr dump is cut at 512 bytes.
  const int fd = ::open("fuzz-crash.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    write_all(fd, input->data(), input->size());
    ::close(fd);
  }
  static const char kHex[] = "0123456789ABCDEF";
  const char head[] = "fuzz: failing input written to fuzz-crash.bin:";
  write_all(2, head, sizeof head - 1);
  // For example, a 600-byte input prints 512 hex groups followed by " ...".
  const std::size_t shown = std::min<std::size_t>(input->size(), 512);
  for (std::size_t i = 0; i < shown; ++i) {
    // Each byte becomes a space and two upper-case hex digits, high nibble first: 0x3A prints "
    // 3A".
    const char byte[3] = {' ', kHex[(*input)[i] >> 4], kHex[(*input)[i] & 15]};
    write_all(2, byte, 3);
  }
  write_all(2, shown < input->size() ? " ...\n" : "\n", shown < input->size() ? 5 : 1);
}

// Restoring the default action and raising again ends the process by the same signal, so the exit
// status still shows the crash.
void on_fatal_signal(int sig) {
  report_current_input();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  // The same seed gives the same sequence on every platform, which is what makes a --seed run
  // repeat exactly.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Returns a value in [0, n); for n == 0 it returns 0 without drawing, so the stream advances
  // only when n > 0, which keeps runs with empty inputs in step.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// g_current is set only while the target runs, so a failure outside a target call writes no crash
// file.
void run(const Input& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
}

// Reads raw bytes; an empty file gives an empty input that still counts as a seed.
bool read_file(const std::filesystem::path& path, Input& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// A folder is walked recursively and each regular file becomes a seed; any other path is read as
// one file. Returns false if a file cannot be opened or the walk reports an error.
bool load_seeds(const std::string& arg, std::vector<Input>& seeds) {
  std::error_code ec;
  const std::filesystem::path path(arg);
  if (std::filesystem::is_directory(path, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());  // the order must not depend on the file system
    for (const auto& f : files) {
      Input in;
      if (!read_file(f, in)) return false;
      seeds.push_back(std::move(in));
    }
    return !ec;
  }
  Input in;
  if (!read_file(path, in)) return false;
  seeds.push_back(std::move(in));
  return true;
}

class Mutator {
 public:
  // Keeps references to rng and pool, so both must outlive the mutator; main keeps them alive for
  // the whole loop.
  Mutator(Rng& rng, const std::vector<Input>& pool, std::size_t max_len)
      : rng_(rng), pool_(pool), max_len_(max_len) {}

  void mutate(Input& b) {
    // One to four edits are stacked, and the length cap applies only after all rounds, so inputs
    // may exceed max_len between rounds.
    const std::size_t rounds = 1 + rng_.below(4);
    for (std::size_t r = 0; r < rounds; ++r) mutate_once(b);
    if (b.size() > max_len_) b.resize(max_len_);
  }

 private:
  // extra = 1 allows the position just past the end, which insertions and cuts need; on an empty
  // input pos(b) is 0, which is why the byte-editing cases check for empty first.
  std::size_t pos(const Input& b, std::size_t extra = 0) { return rng_.below(b.size() + extra); }

  void mutate_once(Input& b) {
    switch (rng_.below(9)) {
      case 0:  // bit flip
        if (!b.empty()) b[pos(b)] ^= static_cast<std::uint8_t>(1u << rng_.below(8));
        break;
      case 1: {  // insert random bytes
        const std::size_t n = 1 + rng_.below(4);
        // All n bytes go in at the same index, each pushing the earlier ones right, so they end up
        // in reverse order of drawing.
        const std::size_t at = pos(b, 1);
        for (std::size_t i = 0; i < n; ++i) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                   static_cast<std::uint8_t>(rng_.next()));
        }
        break;
      }
      case 2: {  // delete a run
        if (b.empty()) break;
        const std::size_t at = pos(b);
        // The run is clamped to what remains: at index 9 of a 10-byte input only one byte is
        // deleted.
        const std::size_t n = std::min(b.size() - at, 1 + rng_.below(4));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 3:  // overwrite a byte
        if (!b.empty()) b[pos(b)] = static_cast<std::uint8_t>(rng_.next());
        break;
      case 4:
        interesting(b);
        break;
      case 5: {  // splice: a prefix of this input and a suffix of another
        // pool_ is never empty because main adds the empty input when there are no seeds.
        const Input& other = pool_[rng_.below(pool_.size())];
        const std::size_t cut = pos(b, 1);
        // from may equal other.size(), giving an empty suffix, so a splice can act as a plain
        // truncation.
        const std::size_t from = rng_.below(other.size() + 1);
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 6:  // truncate
        b.resize(pos(b, 1));
        break;
      case 7: {  // copy a chunk of the input elsewhere in it
        if (b.empty()) break;
        const std::size_t from = pos(b);
        // The chunk is 1 to 16 bytes and never runs past the end: from 5 in an 8-byte input allows
        // at most 3.
        const std::size_t n = 1 + rng_.below(std::min<std::size_t>(b.size() - from, 16));
        const Input chunk(b.begin() + static_cast<std::ptrdiff_t>(from),
                          b.begin() + static_cast<std::ptrdiff_t>(from + n));
        // The chunk is copied out before inserting, since inserting a range of b into b itself
        // would invalidate the iterators; at may land inside the copied region.
        const std::size_t at = pos(b, 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        break;
      }
      default: {  // a byte of the input bumped by a small amount
        if (b.empty()) break;
        // delta is -16..16 and the cast wraps modulo 256: 0x05 plus -16 becomes 0xF5.
        const int delta = static_cast<int>(rng_.below(33)) - 16;
        auto& x = b[pos(b)];
        x = static_cast<std::uint8_t>(x + delta);
        break;
      }
    }
  }

  // Values at the edges of integer and varint encodings, written over the input.
  void interesting(Input& b) {
    static const std::uint64_t values[] = {
        0,          1,      0x7f,   0x80,       0xff,       0x100,      0x3fff,     0x4000,
        0x7fff,     0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 1ull << 32, ~0ull >> 1,
        1ull << 63, ~0ull,  64,     63,         65,         100,        101,        300};
    const std::uint64_t v = values[rng_.below(std::size(values))];
    Input bytes;
    switch (rng_.below(3)) {
      case 0: {  // as a varint
        std::uint64_t x = v;
        // Seven bits per byte, lowest group first, with the high bit marking that more follow: 300
        // becomes 0xAC 0x02.
        while (x >= 0x80) {
          bytes.push_back(static_cast<std::uint8_t>(x | 0x80));
          x >>= 7;
        }
        bytes.push_back(static_cast<std::uint8_t>(x));
        break;
      }
      case 1:  // little-endian, 1, 2, 4 or 8 bytes
      {
        // Width is 1, 2, 4 or 8, and higher bytes of v are dropped: 0x100 at width 1 writes 0x00.
        const std::size_t width = std::size_t{1} << rng_.below(4);
        for (std::size_t i = 0; i < width; ++i)
          bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        break;
      }
      default:
        bytes.push_back(static_cast<std::uint8_t>(v));
        break;
    }
    const std::size_t at = pos(b, 1);
    // Half the time the bytes are inserted; otherwise they overwrite from at onward and extend the
    // input where they run past its end.
    if (rng_.below(2) == 0) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    } else {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (at + i < b.size()) {
          b[at + i] = bytes[i];
        } else {
          b.push_back(bytes[i]);
        }
      }
    }
  }

  Rng& rng_;
  const std::vector<Input>& pool_;
  std::size_t max_len_;
};

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --iterations N --seed S [--max-len L] [seed files or folders...]\n",
               argv0);
  return 2;
}

// Base 10 only; rejects empty text, trailing characters, overflow (ERANGE) and a minus as the
// first character, which strtoull would otherwise wrap.
bool parse_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t iterations = 0;
  std::uint64_t seed = 0;
  std::uint64_t max_len = 4096;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Maps each option to the variable it sets; a repeated option overwrites the earlier value.
    std::uint64_t* target = arg == "--iterations" ? &iterations
                            : arg == "--seed"     ? &seed
                            : arg == "--max-len"  ? &max_len
                                                  : nullptr;
    if (target != nullptr) {
      // ++i consumes the value so it is not also loaded as a seed path.
      if (i + 1 >= argc || !parse_number(argv[++i], *target)) return usage(argv[0]);
    } else if (arg.starts_with("--")) {
      return usage(argv[0]);
    } else if (!load_seeds(arg, seeds)) {
      std::fprintf(stderr, "fuzz: cannot read seeds from %s\n", arg.c_str());
      return 2;
    }
  }
  // A zero cap is refused, since mutate would cut every input to nothing.
  if (max_len == 0) return usage(argv[0]);

  // Handlers are installed only after parsing, and they report only while g_current is set.
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
#ifdef CRV_FUZZ_HAVE_SANITIZER
  __sanitizer_set_death_callback(report_current_input);
#endif

  const auto start = std::chrono::steady_clock::now();
  const Input empty;
  run(empty);
  // Seeds run as read, without the max-len cap.
  for (const Input& s : seeds) run(s);

  // Each mutation starts from a copy of a pool entry, never from an earlier mutation, so the pool
  // stays fixed for the run.
  std::vector<Input> pool = seeds;
  if (pool.empty()) pool.push_back(empty);
  // All draws happen after this point, so the inputs depend only on the seed, the iteration count
  // and the seed contents and order.
  Rng rng(seed);
  Mutator mutator(rng, pool, static_cast<std::size_t>(max_len));
  std::size_t largest = 0;
  for (std::uint64_t i = 0; i < iterations; ++i) {
    Input input = pool[rng.below(pool.size())];
    mutator.mutate(input);
    // largest counts mutated inputs only, not the seeds run above.
    largest = std::max(largest, input.size());
    run(input);
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // Printed only when every target call returned; a crash ends the process in a handler instead.
  std::printf(
      "fuzz %s: %zu seed inputs, %llu mutations from seed %llu, largest input %zu bytes, "
      "%lld ms: no failure\n",
      std::filesystem::path(argv[0]).filename().string().c_str(), seeds.size(),
      static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(seed), largest,
      static_cast<long long>(ms));
  return 0;
}
