#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/thread.h"

namespace crv {
namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* run_thread(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_current_thread(start->name);
  try {
    start->body();
  } catch (...) {
    // The owner sees the missing result through its own channel.
  }
  return nullptr;
}

Error thread_error(const char* step, int code) {
  return Error::os(std::string(step) + ": " + std::strerror(code), code);
}

}  // namespace

void name_current_thread(const std::string& name) {
  // Linux refuses names of 16 bytes or more instead of cutting them.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

struct NamedThread::Handle {
  pthread_t thread;
};

NamedThread::NamedThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NamedThread::NamedThread(NamedThread&&) noexcept = default;
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
NamedThread::~NamedThread() { detach(); }

Result<NamedThread> NamedThread::start(std::string name, std::size_t stack_bytes,
                                       std::move_only_function<void()> body) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(thread_error("pthread_attr_init", rc));
  }
  // Below the system's minimum (a small or zero setting) the thread gets the minimum.
  stack_bytes = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  if (const int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return fail(thread_error("pthread_attr_setstacksize", rc));
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_thread, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(thread_error("pthread_create", rc));
  start.release();  // the thread owns it now
  return NamedThread(std::make_unique<Handle>(Handle{thread}));
}

void NamedThread::join() {
  if (!handle_) return;
  pthread_join(handle_->thread, nullptr);
  handle_.reset();
}

void NamedThread::detach() {
  if (!handle_) return;
  pthread_detach(handle_->thread);
  handle_.reset();
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace crv
