// Groups of runs: the scheduler that starts as many members as the limit allows, and the members,
// each of which drives one run after another, whose events go straight into the caller's bounded
// event stream.
#include "vantrel/engine/group.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "vantrel/runtime/live_work.h"
#include "vantrel/runtime/runtime.h"
#include "vantrel/runtime/task_set.h"
#include "vantrel/support/check.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using runtime::BoundedSender;
using runtime::CancellationToken;

using Config = std::shared_ptr<const RunnerConfig>;
using Handler = EventHandler;
using Results = std::shared_ptr<Latch<GroupResults>>;
using StreamEnd = std::shared_ptr<const CancellationToken::Forwarding>;

// A member's answer: the position it was admitted at and that request's record.
using Answer = std::pair<std::size_t, GroupResult>;

// The record of a request that ended with `error` and no result; `run_id` is empty when no run
// was started.
GroupResult error_record(std::size_t position, RunError error, std::string run_id = {}) {
  return {
      .run_id = std::move(run_id), .result = {}, .error = std::move(error), .position = position};
}

// The record of a request that never ran: not admitted before the group was cancelled, or
// whose member ended without an answer.
GroupResult cancelled_record(std::size_t position) {
  return error_record(position, RunError::cancelled());
}

// A run that ran keeps its result, events and standard-error tail among it, beside its error.
GroupResult record_of_outcome(const std::string& run_id, const Outcome& outcome,
                              std::size_t position) {
  return {.run_id = run_id, .result = outcome.result, .error = outcome.error, .position = position};
}

// Runs `spawned` on this strand to its stored outcome, while a cancel of the group cancels the
// run.
asio::awaitable<std::shared_ptr<const Outcome>> run_cancelling_with(
    SpawnedRun& spawned, const CancellationToken& group_cancel) {
  auto relay = group_cancel.on_cancel([run = spawned.session.cancel] { run.cancel(); });
  co_await std::move(spawned.run);
  // The loop stores the outcome before it ends, or poisons the latch, which stops this.
  auto outcome = spawned.session.latch->get();
  check(outcome != nullptr, "a group's run ended without its outcome");
  co_return outcome;
}

// What a group's members share: the requests, the next one to admit, and what each run is
// launched with. Once the last member lets go of it, no member holds the stream's sender.
struct Admissions {
  std::vector<RunRequest> requests;
  std::atomic<std::size_t> next{0};
  Config config;
  BoundedSender<RunEvent> to;
  CancellationToken cancel;
  std::shared_ptr<LaunchGate> gate;
  Handler handler;
  // What the requests that set no variables of their own start with, laid out once.
  GroupEnvironment environment{};

  // The position of the next request, in list order; none once every one was taken.
  std::optional<std::size_t> take() {
    std::size_t position = next.fetch_add(1, std::memory_order_relaxed);
    if (position >= requests.size()) return std::nullopt;
    return position;
  }
};

// Runs the admitted request at `position`: its run sends its events into the group's stream
// itself, and a cancel of the group is passed on to the run.
asio::awaitable<Answer> run_admitted(Admissions& admissions, std::size_t position) {
  // The token is looked at as the request is taken: a cancel before starts nothing.
  auto pass = admissions.gate->enter(admissions.cancel);
  if (!pass) co_return Answer{position, cancelled_record(position)};
  auto spawned =
      launch_into(admissions.config, std::move(admissions.requests[position]),
                  GroupStream{admissions.to, position}, admissions.environment, admissions.handler);
  pass.reset();
  if (!spawned) co_return Answer{position, error_record(position, std::move(spawned).error())};
  auto outcome = co_await run_cancelling_with(*spawned, admissions.cancel);
  co_return Answer{position, record_of_outcome(spawned->session.run_id, *outcome, position)};
}

// One of the group's at most `max_concurrent` members: it takes the requests one at a time, in
// list order with the other members, and runs each on its own strand, where the run's outcome
// finds it with no hop, so a run's process has been waited for before the next request takes
// its place, and no hop through a scheduler lies between. Its answers, in the order it made them.
asio::awaitable<std::vector<Answer>> take_requests(std::shared_ptr<Admissions> admissions) {
  std::vector<Answer> answers;
  while (auto position = admissions->take()) {
    try {
      answers.push_back(co_await run_admitted(*admissions, *position));
    } catch (...) {
      // A run that ended abnormally gave no answer: its slot is filled as cancelled, and the
      // member goes on with the next request.
    }
  }
  co_return answers;
}

// A member, started on a strand of its own. A task set may start a task inline, on the
// scheduler's thread; the strand's fresh turn of the runtime lets the scheduler go on starting
// members while this one's spawn runs on another worker.
asio::awaitable<std::vector<Answer>> run_group_member(std::shared_ptr<Admissions> admissions) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, take_requests(std::move(admissions)),
                                    asio::use_awaitable);
}

// Admits the requests in list order, at most `max_concurrent` at a time, settles each one once,
// and stores the whole list.
asio::awaitable<void> admit_and_collect(std::vector<RunRequest> requests, Config config,
                                        BoundedSender<RunEvent> to, CancellationToken cancel,
                                        std::shared_ptr<LaunchGate> gate,
                                        std::vector<std::optional<GroupResult>>& slots,
                                        std::size_t max_concurrent, Handler handler) {
  runtime::TaskSet<std::vector<Answer>> members(co_await asio::this_coro::executor);
  {
    std::size_t count = std::min(max_concurrent, requests.size());
    auto admissions =
        std::make_shared<Admissions>(std::move(requests), 0, std::move(config), std::move(to),
                                     std::move(cancel), std::move(gate), std::move(handler));
    // The group's requests share the inherited environment they were made with.
    if (!admissions->requests.empty())
      admissions->environment =
          group_environment(*admissions->config, admissions->requests.front().inherited_env);
    // Only members hold the stream's sender from here on, so the stream ends with the last one.
    for (std::size_t member = 0; member < count; ++member)
      members.spawn(run_group_member(admissions));
  }
  for (;;) {
    auto finished = co_await members.join_next();
    if (!finished) break;
    // A member that ended abnormally lost its answers; their slots are filled as cancelled below.
    if (!finished->value) continue;
    for (Answer& answer : *finished->value) slots[answer.first] = std::move(answer.second);
  }
}

// The group is live work until its results are stored, and its stream ends on a cancel while
// it runs.
asio::awaitable<void> run_group(std::vector<RunRequest> requests, Config config,
                                BoundedSender<RunEvent> to, CancellationToken cancel,
                                std::shared_ptr<LaunchGate> gate, Results results,
                                std::size_t max_concurrent, Handler handler,
                                runtime::LiveWork::Enrolment live, StreamEnd end_stream) {
  std::vector<std::optional<GroupResult>> slots(requests.size());
  try {
    co_await admit_and_collect(std::move(requests), std::move(config), std::move(to), cancel,
                               std::move(gate), slots, max_concurrent, std::move(handler));
  } catch (...) {
    // The scheduler itself failed: whatever still runs is cancelled, and the waiters still get
    // a full list rather than waiting for ever.
    cancel.cancel();
  }
  GroupResults list;
  list.reserve(slots.size());
  for (std::size_t position = 0; position < slots.size(); ++position)
    list.push_back(slots[position] ? std::move(*slots[position]) : cancelled_record(position));
  results->set(std::move(list));
  (void)live;
  (void)end_stream;
}

}  // namespace

GroupHandle launch_group(Config config, std::vector<RunRequest> requests,
                         std::size_t max_concurrent, std::optional<std::size_t> event_buffer,
                         Handler handler) {
  max_concurrent = std::max<std::size_t>(max_concurrent, 1);
  auto [sender, events] = runtime::make_bounded_channel<RunEvent>(
      std::max<std::size_t>(event_buffer.value_or(config->event_buffer), 1));
  CancellationToken cancel;
  // Once the group is cancelled nothing more goes to the reader: it gets what is buffered, then
  // the end, whatever the runs still send.
  StreamEnd end_stream = std::make_shared<const CancellationToken::Forwarding>(
      cancel.on_cancel([closer = sender.closer()] { closer.close(); }));
  auto results = std::make_shared<Latch<GroupResults>>();
  auto gate = std::make_shared<LaunchGate>();
  asio::co_spawn(runtime::shared_runtime().executor(),
                 run_group(std::move(requests), std::move(config), std::move(sender), cancel, gate,
                           results, max_concurrent, std::move(handler),
                           runtime::live_work().enrol([cancel] { cancel.cancel(); }), end_stream),
                 asio::detached);
  return GroupHandle{.events = std::move(events),
                     .cancel = cancel,
                     .results = std::move(results),
                     .gate = gate,
                     .end_stream = std::move(end_stream)};
}

GroupHandle refused_group(std::size_t count) {
  auto [sender, events] = runtime::make_bounded_channel<RunEvent>(1);
  auto results = std::make_shared<Latch<GroupResults>>();
  GroupResults list;
  list.reserve(count);
  for (std::size_t position = 0; position < count; ++position)
    list.push_back(cancelled_record(position));
  results->set(std::move(list));
  CancellationToken cancel;
  cancel.cancel();
  return GroupHandle{.events = std::move(events), .cancel = cancel, .results = std::move(results)};
}

runtime::Receiver<RunEvent> group_take_events(GroupHandle& handle) {
  return take_event_stream(handle.events);
}

namespace {
asio::awaitable<GroupResults> copy_results(Results results) {
  auto copy = co_await results->wait();
  co_return copy ? std::move(*copy) : GroupResults{};
}
}  // namespace

// The latch is shared here, before the wait starts, so the handle need not outlive it.
asio::awaitable<GroupResults> group_wait(const GroupHandle& handle) {
  return copy_results(handle.results);
}

asio::awaitable<std::shared_ptr<const GroupResults>> group_wait_shared(const GroupHandle& handle) {
  return wait_shared(handle.results);
}

void group_cancel(const GroupHandle& handle) { handle.gate->cancel_and_close(handle.cancel); }

std::optional<LaunchGate::Pass> LaunchGate::enter(const CancellationToken& cancel) {
  std::lock_guard lock(mutex_);
  if (closed_ || cancel.is_cancelled()) return std::nullopt;
  ++inside_;
  return Pass(*this);
}

LaunchGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  std::lock_guard lock(gate_->mutex_);
  if (--gate_->inside_ == 0) gate_->left_.notify_all();
}

void LaunchGate::cancel_and_close(const CancellationToken& cancel) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  lock.unlock();
  cancel.cancel();
  lock.lock();
  left_.wait(lock, [&] { return inside_ == 0; });
}

}  // namespace vantrel
