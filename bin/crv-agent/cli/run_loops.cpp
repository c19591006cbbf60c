#include "crv-agent/cli/run_loops.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "base/async/blocking.h"
#include "crv-agent/ipc/ipc_server.h"
#include "crv-agent/signaling/signaling_run.h"

namespace crv {
namespace {

using boost::asio::awaitable;

awaitable<Result<RegisteredSupportHost>> register_on_pool(boost::asio::thread_pool& pool,
                                                          std::string api_base) {
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto call = [api_base = std::move(api_base)] { return register_support_host(api_base); };
  auto registering = async::run_blocking(pool, std::move(call));
  auto registered = co_await std::move(registering);
  co_return registered;
}

// How the run ended, with an exception other than its cancellation carried as a value: inside
// `||` an exception counts as "not finished" and would leave the loop waiting for Ctrl+C. A
// struct, not a variant: `||` flattens a variant operand into its own result.
struct RunEnd {
  std::optional<Result<SignalingOutcome>> result;
  std::exception_ptr failure;
};

awaitable<RunEnd> guarded(awaitable<Result<SignalingOutcome>> run) {
  RunEnd end;
  try {
    auto result = co_await std::move(run);
    end.result.emplace(std::move(result));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    end.failure = std::current_exception();
  } catch (...) {
    end.failure = std::current_exception();
  }
  co_return end;
}

std::optional<Result<SignalingOutcome>> finished(RunEnd end) {
  if (end.failure) std::rethrow_exception(end.failure);
  return std::move(end.result);
}

}  // namespace

LoopServices agent_loop_services(async::Clock& clock, const async::CtrlC& ctrl_c,
                                 boost::asio::thread_pool& blocking_pool,
                                 async::Lane& update_lane) {
  return LoopServices{
      .clock = clock,
      .ctrl_c = ctrl_c,
      .run_signaling = agent_run_signaling(clock, agent_session_setup(clock, blocking_pool)),
      .run_ipc_server =
          [&update_lane](std::string pipe, std::shared_ptr<AgentState> state) {
            return ipc::run_ipc_server(std::move(pipe), std::move(state),
                                       ipc::agent_update_jobs(update_lane));
          },
      .register_support_host =
          [&blocking_pool](std::string api_base) {
            return register_on_pool(blocking_pool, std::move(api_base));
          },
  };
}

async::Clock::Duration next_retry_delay(async::Clock::Duration delay) {
  return delay > kMaxRetryDelay / 2 ? async::Clock::Duration(kMaxRetryDelay) : delay * 2;
}

awaitable<std::optional<Result<SignalingOutcome>>> signaling_unless_ctrl_c(
    awaitable<Result<SignalingOutcome>> run, const async::CtrlC& ctrl_c, std::minstd_rand& rng) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The awaitables are made outside the co_await expressions (see register_on_pool).
  auto watched = guarded(std::move(run));
  auto stop = ctrl_c.wait();
  if (std::bernoulli_distribution()(rng)) {
    auto either = std::move(watched) || std::move(stop);
    auto first = co_await std::move(either);
    if (first.index() == 1) co_return std::nullopt;
    co_return finished(std::move(std::get<0>(first)));
  }
  auto either = std::move(stop) || std::move(watched);
  auto first = co_await std::move(either);
  if (first.index() == 0) co_return std::nullopt;
  co_return finished(std::move(std::get<1>(first)));
}

}  // namespace crv
