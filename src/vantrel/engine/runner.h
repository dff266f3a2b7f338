// Launching one agent run: its child process and the actors that carry it (see runner.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "vantrel/engine/session.h"
#include "vantrel/protocol/event.h"
#include "vantrel/protocol/request.h"
#include "vantrel/protocol/run_error.h"
#include "vantrel/runtime/child_process.h"
#include "vantrel/support/result.h"

namespace vantrel {

// An optional per-event callback of a run, called from any worker thread with a copy of each
// decoded event and awaited before the run goes on. An error (the message) ends the run with a
// Handler error. An empty function means no handler.
using EventHandler = std::function<boost::asio::awaitable<Result<void, std::string>>(Event event)>;

// Starts one run of the config's agent for `request` and returns its handle, or the builder's
// or the spawn's error ("process": "agent process error: <cause>"; no task is started and the
// invocation's temporary files are deleted). Must run on the shared runtime; never suspends:
// it returns as soon as the child is spawned and the run's tasks are started.
//
// Build the request before the call: g++ 12 miscompiles an aggregate temporary made with
// designated initializers inside a co_await expression (`co_await launch(c, RunRequest{...})`
// frees garbage); `RunRequest r{...}; co_await launch(c, std::move(r));` is fine.
boost::asio::awaitable<Result<SessionHandle, RunError>> launch(
    std::shared_ptr<const RunnerConfig> config, RunRequest request, EventHandler handler = {});

// A group's event stream, as one of its runs sends into it: each event goes in tagged with the
// run's id and the request's `position`.
struct GroupStream {
  runtime::BoundedSender<RunEvent> events;
  std::size_t position = 0;
};

// The environment of a group's runs that set no variables of their own: the copy of the host's
// environment that the group's requests share, with the config's variables on top, laid out once
// for all of them.
struct GroupEnvironment {
  std::shared_ptr<const EnvPairs> inherited;
  runtime::Environment env;
};
GroupEnvironment group_environment(const RunnerConfig& config,
                                   std::shared_ptr<const EnvPairs> inherited);

// A group's run, spawned and not yet running: its handle, and its loop, which runs it to its
// outcome (stored in the handle's latch) on the strand of whoever awaits it.
struct SpawnedRun {
  SessionHandle session;
  boost::asio::awaitable<void> run;
};

// As launch, but the run's events go into the group's stream `to` (while it has room; the rest
// waits in a backlog of the run's, so the run never waits for the reader), the handle has no
// event stream of its own, and the run is left to the caller to await: on a strand the run has
// to itself until it ends, so that no hop lies between the spawn and the run, nor between the
// run's outcome and whoever awaits it. Must run on the shared runtime; a plain call.
// A request that sets no variables and inherits `shared.inherited` starts with `shared.env`.
Result<SpawnedRun, RunError> launch_into(std::shared_ptr<const RunnerConfig> config,
                                         RunRequest request, GroupStream to,
                                         const GroupEnvironment& shared, EventHandler handler = {});

}  // namespace vantrel
