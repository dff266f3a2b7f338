// The child's actor in a run or a query: the one wait for the child's exit, the grace its pipes
// get after it, and the kill and reap of the child.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "vantrel/runtime/child_process.h"
#include "vantrel/runtime/select.h"

namespace vantrel {

// An actor of a child's pipes: its work, and how many of the child's pipes it is done with once
// the work has ended.
struct PipeActor {
  boost::asio::awaitable<void> work;
  std::size_t pipes;
};

// Owns the child process of a run or a query and alone kills or reaps it. Its actor (`run`) waits
// once for the child's exit, then gives the pipes runtime::pipe_grace to be let go, since a
// process the child left behind may hold them for its whole life. When the grace ends with a
// pipe still held, what is left of the unreaped child's group is killed and the pipes' actors
// stopped. Everything runs on the run's strand, so the actors and their stops never overlap.
class ChildActor {
 public:
  // `pipes`: how many of the child's pipes have an actor that lets go of it (run_beside counts
  // them itself).
  explicit ChildActor(runtime::ChildProcess child, std::size_t pipes = 0)
      : child_(std::move(child)), held_(pipes) {}

  // A pipe's actor is done with `pipes` of the child's pipes; once all are let go, a grace under
  // way ends at once.
  void let_go(std::size_t pipes = 1) {
    held_ -= std::min(pipes, held_);
    if (held_ == 0 && grace_) grace_->cancel();
  }

  // Begins to kill the child's whole tree, once (see runtime::ChildProcess::kill): the stop runs
  // off the strand, and `release` waits for it.
  void kill() { child_.kill(); }
  // Completes once the kill begun, if any, has ended the child's tree.
  boost::asio::awaitable<void> killed() { return child_.killed(); }

  // Waits for the child's exit and calls `on_exit`; then the grace, and at its end with a pipe
  // still held, the kill and `stop_pipes`. The status, or why it could not be collected (the
  // group is then killed and the pipes stopped at once). Stopped through the caller's
  // cancellation slot, it ends without waiting further.
  template <class OnExit, class StopPipes>
  boost::asio::awaitable<runtime::Result<runtime::ExitStatus>> run(OnExit on_exit,
                                                                   StopPipes stop_pipes) {
    auto status = co_await child_.wait();
    on_exit();
    if (!status.has_value()) {
      end_pipes(stop_pipes);
      co_return status;
    }
    if (held_ > 0) {
      grace_.emplace(co_await boost::asio::this_coro::executor, runtime::pipe_grace);
      (void)co_await grace_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      grace_.reset();
      if (held_ > 0) end_pipes(stop_pipes);
    }
    co_return status;
  }

  // Reaps the child once its status is collected and its kill, if begun, has ended: nothing is
  // killed after this.
  boost::asio::awaitable<void> release() { return child_.release(); }

  // A query's actors: this one beside the two actors of the child's pipes, until all three have
  // ended on the caller's strand; then the child is reaped. The grace waits for as many pipes as
  // the two serve. The child's status, as `run` gives it.
  template <class StopPipes>
  boost::asio::awaitable<runtime::Result<runtime::ExitStatus>> run_beside(PipeActor first,
                                                                          PipeActor second,
                                                                          StopPipes stop_pipes) {
    using namespace boost::asio::experimental::awaitable_operators;
    held_ = first.pipes + second.pipes;
    std::optional<runtime::Result<runtime::ExitStatus>> status;
    auto watch = [&]() -> boost::asio::awaitable<void> {
      co_await runtime::stops_as_values();
      status = co_await run([] {}, stop_pipes);
    };
    co_await (watch() && serve(std::move(first)) && serve(std::move(second)));
    co_await release();
    co_return std::move(*status);
  }

 private:
  boost::asio::awaitable<void> serve(PipeActor actor) {
    co_await runtime::stops_as_values();
    co_await std::move(actor.work);
    let_go(actor.pipes);
  }

  template <class StopPipes>
  void end_pipes(StopPipes& stop_pipes) {
    child_.kill();
    stop_pipes();
  }

  runtime::ChildProcess child_;
  std::size_t held_;
  std::optional<boost::asio::steady_timer> grace_;  // while the grace runs
};

}  // namespace vantrel
