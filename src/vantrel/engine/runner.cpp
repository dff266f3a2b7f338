// Launching a run, and the run itself. A run is four actors on one strand (its own, or that of
// the group member that runs it, one run at a time), composed in RunLoop::run: the output reader
// (lines decoded into events), the standard-error reader (its tail), the prompt writer (standard
// input; none for a prompt that the pipe takes at once, which the run writes as it starts), and the
// child's actor (child_actor.h), which waits once for the agent's exit, gives the pipes their
// grace, and alone kills and reaps. The events go straight into the caller's bounded stream (the
// run's own, or its group's, tagged) while it has room; what finds it full waits in a backlog that
// a forwarder of its own passes on, apart from the actors, so that a slow reader never holds up the
// run or its outcome.
#include "vantrel/engine/runner.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/child/child_actor.h"
#include "vantrel/child/line_reader.h"
#include "vantrel/child/pipe_reader.h"
#include "vantrel/child/read_ahead.h"
#include "vantrel/child/tail.h"
#include "vantrel/json/json.h"
#include "vantrel/protocol/args.h"
#include "vantrel/protocol/claude_args.h"
#include "vantrel/protocol/grok_args.h"
#include "vantrel/protocol/line_decoder.h"
#include "vantrel/runtime/live_work.h"
#include "vantrel/runtime/runtime.h"
#include "vantrel/runtime/select.h"
#include "vantrel/support/check.h"

namespace vantrel {
namespace {

using boost::asio::awaitable;
using runtime::CancellationToken;

WallTime wall_clock() { return std::chrono::system_clock::now(); }

// Where a run's events go. Used on the run's strand.
class EventOutlet {
 public:
  virtual ~EventOutlet() = default;
  // False once the reader is gone: nothing more is passed on.
  virtual bool open() const = 0;
  // Passes `events` on in order, clearing it, without waiting.
  virtual void pass_on(std::vector<SharedEvent>& events,
                       const boost::asio::any_io_executor& strand) = 0;
};

// An outlet into a bounded stream of the items `Tag` makes of events, and, once that was found
// full, a backlog in front of it. Shared by the run loop and the backlog's forwarder. The stream
// ends (unless other senders share it) once both have let go of it.
template <class Tag>
class StreamOutlet final : public EventOutlet,
                           public std::enable_shared_from_this<StreamOutlet<Tag>> {
 public:
  using Item = std::invoke_result_t<const Tag&, SharedEvent&&>;

  StreamOutlet(runtime::BoundedSender<Item> stream, Tag tag)
      : stream_(std::move(stream)), tag_(std::move(tag)) {}

  bool open() const override { return open_; }

  // Into the stream as far as it has room; the rest, and everything after it until the backlog
  // is gone, into the backlog, which a forwarder started here on `strand` passes on as the
  // reader makes room. The backlog is offered to the stream here too, since a fast agent's run
  // may not yield to the forwarder for long.
  void pass_on(std::vector<SharedEvent>& events,
               const boost::asio::any_io_executor& strand) override {
    if (open_)
      for (SharedEvent& event : events) backlog_.push_back(tag_(std::move(event)));
    events.clear();
    if (!open_) return;
    if (!stream_.try_send_some(backlog_)) return close();
    if (backlog_.empty() || forwarding_) return;
    forwarding_ = true;
    boost::asio::co_spawn(strand, forward_backlog(this->shared_from_this()), boost::asio::detached);
  }

 private:
  // Waits for room in the stream until the backlog is passed on, or the reader is gone. `self`
  // keeps the outlet while it waits.
  awaitable<void> forward_backlog(std::shared_ptr<StreamOutlet> self) {
    (void)self;
    while (!backlog_.empty()) {
      bool sent = co_await stream_.send_some(backlog_);
      if (!sent) {
        close();
        break;
      }
    }
    forwarding_ = false;
  }

  void close() {
    open_ = false;
    std::deque<Item>().swap(backlog_);
  }

  runtime::BoundedSender<Item> stream_;
  Tag tag_;
  std::deque<Item> backlog_;
  bool forwarding_ = false;
  bool open_ = true;
};

// Runs `actors` at once on `executor` until all have ended, in one group: should one fail, the
// others are stopped through their cancellation slots, and the first failure is rethrown once all
// have ended.
template <class... Actors>
awaitable<void> all_of(const boost::asio::any_io_executor& executor, Actors... actors) {
  auto ended =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(actors), boost::asio::deferred)...)
          .async_wait(boost::asio::experimental::wait_for_one_error(), boost::asio::deferred);
  auto [order, failures] = std::apply(
      [](auto order, auto... failure) {
        return std::pair(order, std::array<std::exception_ptr, sizeof...(failure)>{failure...});
      },
      std::move(ended));
  for (std::size_t index : order)
    if (failures[index]) std::rethrow_exception(failures[index]);
}

// A run's own stream carries its events as they are.
struct Untagged {
  SharedEvent operator()(SharedEvent&& event) const { return std::move(event); }
};

// A group's stream carries each event with its run's id and its request's position.
struct GroupTag {
  std::string run_id;
  std::size_t position;
  RunEvent operator()(SharedEvent&& event) const {
    return RunEvent{.event = std::move(event), .run_id = run_id, .position = position};
  }
};

// Everything launch hands to the run loop.
struct RunParts {
  runtime::Child child;
  std::string stdin_text;
  DecoderState decoder;
  std::string run_id;
  std::vector<TempFile> temp_files;
  std::shared_ptr<TailBuffer> tail;
  std::shared_ptr<EventOutlet> events;
  CancellationToken token;
  std::shared_ptr<Latch<Outcome>> latch;
  std::shared_ptr<ThreadIdSlot> thread_id;
  EventHandler handler;
  std::size_t scan_max_bytes;
  Agent agent;
  // Dropped with the run loop, once the outcome is stored.
  runtime::LiveWork::Enrolment live;
};

// The run's actors, their working values, and the rules that end the run.
class RunLoop {
 public:
  explicit RunLoop(RunParts parts)
      : started_at_(wall_clock()),
        parts_(std::move(parts)),
        child_(std::move(parts_.child.process), /*pipes=*/3),
        reader_(std::move(parts_.child.stdout_pipe), parts_.scan_max_bytes, &store_.arena()),
        stderr_(std::move(parts_.child.stderr_pipe)),
        stdin_(std::move(parts_.child.stdin_pipe)),
        run_id_(store_.keep(parts_.run_id)) {}
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  // However the loop ended, a cancel relayed later finds nothing.
  ~RunLoop() { *relay_ = nullptr; }

  // The run, composed. How it stops:
  // - The cancel (the run's one token; a decode or handler failure records its error and cancels
  //   it too): the run reads Cancelled unless an error is recorded, the agent's group is killed,
  //   and no further line is handled.
  // - The agent's exit: its temporary files go at once; its pipes get the grace to be let go.
  // - The grace's end with a pipe still held: what is left of the group is killed, the readers
  //   take what their pipes hold and end, the writer stops and its pipe is closed.
  // - Once every actor is done: the last look at the token, the reap, the outcome.
  // Should an actor fail (out of memory), the others are stopped through their cancellation
  // slots and end at their next wait, as a value, so the one failure is the one passed on.
  awaitable<void> run() {
    strand_ = co_await boost::asio::this_coro::executor;
    relay_cancel(strand_);
    // A prompt that the pipe takes at once needs no writer of its own.
    if (write_prompt_now())
      co_await all_of(strand_, watch_child(), read_output(), read_stderr());
    else
      co_await all_of(strand_, watch_child(), read_output(), read_stderr(), write_prompt());
    co_await finish();
  }

 private:
  // The token may be cancelled on any thread: the cancel is carried onto the run's strand, and
  // one that comes after the loop is gone finds nothing there.
  void relay_cancel(const boost::asio::any_io_executor& strand) {
    cancel_relay_ = parts_.token.on_cancel([strand, relay = relay_] {
      boost::asio::post(strand, [relay] {
        if (*relay) (*relay)->on_cancel();
      });
    });
  }

  // The run's one stop, however many times the token is seen cancelled.
  void on_cancel() {
    if (stopped_) return;
    stopped_ = true;
    if (!error_) error_ = RunError::cancelled();
    child_.kill();
    stop_reading();
  }

  // The child's actor: the exit, the grace, and the kill when the pipes are still held.
  awaitable<void> watch_child() {
    co_await runtime::stops_as_values();
    status_ = co_await child_.run([this] { parts_.temp_files.clear(); },
                                  [this] {
                                    stop_reading();
                                    stderr_.stop();
                                    runtime::stop_waits(stdin_);
                                  });
  }

  // Keeps the newest bytes of the agent's standard error.
  awaitable<void> read_stderr() {
    co_await runtime::stops_as_values();
    (void)co_await stderr_.read_all([&](std::string_view chunk) { parts_.tail->push(chunk); });
    child_.let_go();
  }

  // Feeds the agent what its standard input takes of the prompt now, without waiting: true when
  // that was all of it (or the write failed), and the input is closed; else write_prompt writes
  // the rest.
  bool write_prompt_now() {
    auto written = runtime::try_write_some(stdin_, boost::asio::buffer(parts_.stdin_text));
    if (written.has_value() && *written < parts_.stdin_text.size()) {
      prompt_written_ = *written;
      return false;
    }
    end_prompt();
    return true;
  }

  // Feeds the agent the rest of its standard input. A failed write (the agent exited or closed
  // its input first) is not reported.
  awaitable<void> write_prompt() {
    co_await runtime::stops_as_values();
    (void)co_await runtime::write_all(stdin_,
                                      boost::asio::buffer(parts_.stdin_text) + prompt_written_);
    end_prompt();
  }

  // Closes the agent's standard input, so that it reads end of file, and lets go of the text.
  void end_prompt() {
    stdin_.close();
    std::string().swap(parts_.stdin_text);
    child_.let_go();
  }

  // Reads and handles lines until the output ends, the token is cancelled or a line fails.
  awaitable<void> read_output() {
    co_await runtime::stops_as_values();
    for (;;) {
      // The token is looked at before every line, even when lines are already buffered.
      if (parts_.token.is_cancelled()) break;
      LineReader::Item item = ahead_ ? ahead_->next() : reader_.next();
      if (item.kind == LineReader::Item::NeedData) {
        // Everything decoded from the last chunk is passed on before the next wait.
        publish();
        const bool more = co_await read_more();
        if (!more) break;
        continue;
      }
      if (item.kind == LineReader::Item::End) break;
      ++line_;
      if (item.kind == LineReader::Item::Failed) {
        stop_with(RunError::decode(std::move(item.failure), std::nullopt, line_));
        break;
      }
      // Without a handler a line needs no waiting, so it is taken without a coroutine.
      bool go_on;
      if (parts_.handler)
        go_on = co_await handle_line(item);
      else
        go_on = record_line(item);
      if (!go_on) break;
    }
    publish();
    if (ahead_)
      co_await ahead_->close();
    else
      reader_.close();
    child_.let_go();
  }

  // Reads the next lines: false when nothing further comes. A writer that keeps ahead of the
  // reading is read from then on on a strand of its own, while this one decodes.
  awaitable<bool> read_more() {
    if (!ahead_ && reader_.writer_ahead()) {
      auto lines = std::make_shared<Arena>();
      // The run's texts and events may point into the lines: its store keeps them.
      store_.arena().create<std::shared_ptr<Arena>>(lines);
      ahead_.emplace(std::move(reader_), std::move(lines));
    }
    if (ahead_) {
      const bool more = co_await ahead_->fill();
      if (more) read_at_ = ahead_->read_at();
      co_return more;
    }
    const bool more = co_await reader_.fill();
    // The lines of one read arrived together.
    if (more) read_at_ = wall_clock();
    co_return more;
  }

  void stop_reading() {
    if (ahead_)
      ahead_->stop();
    else
      reader_.stop();
  }

  // Decodes a line into `decoded_` (left empty for a blank line). False, and the run stopped,
  // when the line fails to decode. The line is kept once in the run's store (where the reader
  // read it, mostly), and its events' texts are parts of it wherever they can be.
  bool decode_into_buffer(const LineReader::Item& read) {
    decoded_.clear();
    std::string_view line = json::trim_unicode_space(read.line);
    if (line.empty()) return true;
    // The line reader checked the line as UTF-8, and trimming keeps it so.
    const LineFrame frame{run_id_, store_.text_of(keeper_.thread_id()), read_at_, &store_,
                          Utf8::checked};
    const Text kept = read.kept ? store_.text_of(line) : store_.keep(line);
    if (auto failure = decode_line_into(parts_.decoder, kept, frame, keeper_, decoded_))
      return fail_line(*failure, line);
    return true;
  }

  bool fail_line(DecodeFailure& failure, std::string_view line) {
    stop_with(RunError::decode(std::move(failure.text), std::string(line), line_));
    return false;
  }

  // Records every event of a line; for runs without a handler. False when the line failed.
  bool record_line(const LineReader::Item& read) {
    if (!decode_into_buffer(read)) return false;
    for (SharedEvent& event : decoded_) record_event(std::move(event));
    decoded_.clear();
    return true;
  }

  // Records and hands each event of a line to the handler in turn. False when the line ended
  // the reading: it failed, or the handler failed (the rest of the line's events are then
  // dropped).
  awaitable<bool> handle_line(const LineReader::Item& read) {
    if (!decode_into_buffer(read)) co_return false;
    bool handled_all = true;
    for (SharedEvent& event : decoded_) {
      record_event(std::move(event));
      // The reader sees the event before the handler is awaited.
      publish();
      auto handled = co_await parts_.handler(event_of(last_recorded()));
      if (!handled) {
        stop_with(RunError::handler(std::move(handled).error()));
        handled_all = false;
        break;
      }
    }
    decoded_.clear();
    co_return handled_all;
  }

  // Applies a kept event to the run's values and adds it to the run's events, to be published
  // with the next batch.
  void record_event(SharedEvent&& kept) {
    const EventRecord& event = *kept;
    if (event.type == EventType::ThreadStarted)
      parts_.thread_id->set(std::string(event.thread_id()));
    if (event.type == EventType::ItemCompleted && event.item()->kind() == ItemKind::AgentMessage)
      final_message_ = kept;
    if (event.has_usage()) usage_ = event.usage();
    // The run's events are those its keeper kept, up to the last one recorded: a line's events
    // that are not recorded end the run.
    check(&event == &keeper_.events().record(recorded_), "events recorded out of order");
    ++recorded_;
    // The result and the readers share the one kept event, which the keeper lends until it is
    // published. Once the reader is gone, nothing more is published.
    if (parts_.events->open()) unpublished_.push_back(SharedEvent(store_.share(), &event));
  }

  // The text of the run's last agent message.
  std::string final_message() const {
    if (!final_message_) return {};
    std::string scratch;
    return std::string(final_message_->item()->text(ItemText::Text, scratch));
  }

  // Passes on the events not yet passed on, all at once.
  void publish() {
    if (!unpublished_.empty()) parts_.events->pass_on(unpublished_, strand_);
  }

  // The run's events so far, in order.
  EventList recorded_events() const { return keeper_.events().first(recorded_); }
  // The run's last event so far; there must be one.
  const EventRecord& last_event() const { return keeper_.events().record(recorded_ - 1); }
  SharedEvent last_recorded() const { return keeper_.events().at(recorded_ - 1); }
  bool has_events() const { return recorded_ != 0; }

  void stop_with(RunError error) {
    error_ = std::move(error);
    parts_.token.cancel();
  }

  awaitable<void> finish() {
    // The last look at the token: a later cancellation changes nothing.
    if (parts_.token.is_cancelled()) on_cancel();
    *relay_ = nullptr;
    cancel_relay_ = {};
    co_await child_.release();
    std::string stderr_text = tail_snapshot(*parts_.tail);
    WallTime finished_at = wall_clock();
    std::optional<RunError> error = choose_error(*status_, stderr_text);
    parts_.latch->set(Outcome{RunResult{std::move(parts_.run_id), std::string(keeper_.thread_id()),
                                        final_message(), std::move(usage_), recorded_events(),
                                        std::move(stderr_text), started_at_, finished_at},
                              std::move(error)});
  }

  std::optional<RunError> choose_error(const runtime::Result<runtime::ExitStatus>& status,
                                       const std::string& stderr_text) {
    if (error_) return std::move(error_);
    if (has_events() && last_event().has_error())
      return agent_failure(parts_.agent, event_of(last_recorded()));
    if (!status.has_value()) return RunError::process(status.error());
    if (!status.value().success()) {
      std::optional<Event> last;
      if (has_events()) last = event_of(last_recorded());
      return RunError::exit(stderr_text, std::move(last), status.value().code());
    }
    return std::nullopt;
  }

  WallTime started_at_;
  RunParts parts_;
  ChildActor child_;
  // The run's lines, texts and events; the result and every published event keep it alive. Its
  // texts are lent: the decoded events that hold them last no longer than the run, and are kept
  // compactly. Made before the reader, which reads the lines into it.
  RunStore store_{RunStore::LendTexts{}};
  LineReader reader_;
  // Takes over from reader_ once its writer keeps ahead of the reading.
  std::optional<ReadAhead> ahead_;
  PipeReader stderr_;
  runtime::Pipe stdin_;
  std::size_t prompt_written_ = 0;  // the bytes of the prompt written before write_prompt
  // Its events are lent while the loop holds them, and shared as they are published.
  EventKeeper keeper_{store_, EventKeeper::LendEvents{}};
  Text run_id_;  // kept in the store, so that each line's frame takes it without a count
  std::uint64_t line_ = 0;
  WallTime read_at_;           // when the last read took its bytes
  SharedEvent final_message_;  // the last agent message
  Usage usage_;
  std::size_t recorded_ = 0;              // of the keeper's events, those of the run
  std::vector<SharedEvent> unpublished_;  // the last of them, not yet passed on
  std::vector<SharedEvent> decoded_;      // the events of the line at hand, its capacity reused
  boost::asio::any_io_executor strand_;   // the run's, where the loop runs
  std::optional<RunError> error_;
  // Whether the token's stop was made.
  bool stopped_ = false;
  std::optional<runtime::Result<runtime::ExitStatus>> status_;  // from the child's actor
  // The loop, for cancels carried onto the strand; null once it is done.
  std::shared_ptr<RunLoop*> relay_ = std::make_shared<RunLoop*>(this);
  CancellationToken::Forwarding cancel_relay_;
};

// The outcome of a run whose engine could not allocate: a Process error saying so, the run's
// id and thread id kept. None when even that cannot be made.
std::optional<Outcome> out_of_memory(std::string run_id, ThreadIdSlot& thread_id) {
  try {
    WallTime now = wall_clock();
    return Outcome{RunResult{std::move(run_id), thread_id.get(), {}, {}, {}, {}, now, now},
                   RunError::process("the run engine ran out of memory")};
  } catch (...) {
    return std::nullopt;
  }
}

// The run loop task. Whatever ends it, the outcome is stored before the loop lets go of the event
// stream (its outlet lives in `parts`). Running out of memory is stored as the outcome; any other
// failure (a poisoned lock) poisons the latch, so its waiters stop with "latch poisoned" instead
// of waiting for ever. Dropping the parts kills the child and deletes the temporary files.
awaitable<void> run_agent_loop(RunParts parts) {
  auto latch = parts.latch;
  auto thread_id = parts.thread_id;
  std::string run_id = parts.run_id;
  std::exception_ptr failure;
  try {
    RunLoop loop(std::move(parts));
    co_await loop.run();
  } catch (...) {
    failure = runtime::first_bundled(std::current_exception());
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    if (auto outcome = out_of_memory(std::move(run_id), *thread_id)) {
      latch->set(std::move(*outcome));
      co_return;
    }
  } catch (...) {
  }
  latch->poison();
}

BuildResult build_invocation(const RunnerConfig& config, const RunRequest& request) {
  switch (config.agent) {
    case Agent::Codex: return codex_args(request, config.default_sandbox, config.default_approval);
    case Agent::Grok: return grok_args(request, config.default_sandbox, config.default_approval);
    default: return claude_args(request);
  }
}

// A run's environment: `inherited` with the config's variables, then `own` (the request's), on
// top.
runtime::Environment run_environment(const RunnerConfig& config,
                                     const std::shared_ptr<const EnvPairs>& inherited,
                                     std::vector<runtime::EnvVar> own) {
  std::vector<runtime::EnvVar> overrides = config.env;
  overrides.insert(overrides.end(), std::make_move_iterator(own.begin()),
                   std::make_move_iterator(own.end()));
  return runtime::environment_with(inherited_variables(inherited), overrides);
}

// The command of the run; its environment is `shared`'s when the request's would be the same.
runtime::Command child_command(const RunnerConfig& config, RunRequest& request,
                               Invocation& invocation, const GroupEnvironment* shared) {
  bool shares =
      shared != nullptr && request.env.empty() && request.inherited_env == shared->inherited;
  return runtime::Command{
      config.executable, std::move(invocation.args),
      shares ? shared->env : run_environment(config, request.inherited_env, std::move(request.env)),
      std::move(invocation.cwd)};
}

// Where a run's events go, and the receiver of its own stream when it has one.
struct Outlet {
  std::shared_ptr<EventOutlet> outlet;
  std::optional<runtime::Receiver<SharedEvent>> own_stream;
};

// A stream of the run's own, of the config's size.
Outlet own_stream(const RunnerConfig& config) {
  auto [sender, receiver] =
      runtime::make_bounded_channel<SharedEvent>(std::max<std::size_t>(config.event_buffer, 1));
  return {std::make_shared<StreamOutlet<Untagged>>(std::move(sender), Untagged{}),
          std::move(receiver)};
}

Outlet group_stream(GroupStream to, const std::string& run_id) {
  return {
      std::make_shared<StreamOutlet<GroupTag>>(std::move(to.events), GroupTag{run_id, to.position}),
      std::nullopt};
}

// Spawns the run's agent and makes its loop, not yet started; `outlet_for(run_id)` gives the
// run's Outlet.
template <class OutletFor>
Result<SpawnedRun, RunError> spawn_run(const std::shared_ptr<const RunnerConfig>& config,
                                       RunRequest request, const GroupEnvironment* shared,
                                       EventHandler handler, OutletFor outlet_for) {
  auto executor = runtime::shared_runtime().executor();
  BuildResult built = build_invocation(*config, request);
  if (!built) return fail(std::move(built).error());
  Invocation invocation = std::move(built).value();
  runtime::Command command = child_command(*config, request, invocation, shared);
  auto spawned = runtime::spawn(executor, command);
  // A spawn failure drops the invocation, deleting its temporary files.
  if (!spawned.has_value()) return fail(RunError::process(spawned.error()));
  runtime::Child& child = spawned.value();
  check(child.stdin_pipe.is_open(), "stdin is piped");
  check(child.stdout_pipe.is_open(), "stdout is piped");
  check(child.stderr_pipe.is_open(), "stderr is piped");

  std::string run_id = new_run_id();
  Outlet outlet = outlet_for(run_id);
  CancellationToken token;
  auto live = runtime::live_work().enrol([token] { token.cancel(); });
  auto thread_id = std::make_shared<ThreadIdSlot>();
  auto latch = std::make_shared<Latch<Outcome>>();
  auto run = run_agent_loop(RunParts{
      std::move(child), std::move(invocation.stdin_text), new_decoder_state(config->agent), run_id,
      std::move(invocation.temp_files), std::make_shared<TailBuffer>(config->stderr_limit),
      std::move(outlet.outlet), token, latch, thread_id, std::move(handler), config->scan_max_bytes,
      config->agent, std::move(live)});
  return SpawnedRun{SessionHandle{std::move(run_id), std::move(thread_id), std::move(token),
                                  std::move(latch), std::move(outlet.own_stream)},
                    std::move(run)};
}

}  // namespace

awaitable<Result<SessionHandle, RunError>> launch(std::shared_ptr<const RunnerConfig> config,
                                                  RunRequest request, EventHandler handler) {
  auto spawned = spawn_run(config, std::move(request), nullptr, std::move(handler),
                           [&](const std::string&) { return own_stream(*config); });
  if (!spawned) co_return fail(std::move(spawned).error());
  // The run's loop goes on, on a strand of its own, while the caller holds the handle.
  boost::asio::co_spawn(boost::asio::make_strand(runtime::shared_runtime().executor()),
                        std::move(spawned->run), boost::asio::detached);
  co_return std::move(spawned->session);
}

GroupEnvironment group_environment(const RunnerConfig& config,
                                   std::shared_ptr<const EnvPairs> inherited) {
  runtime::Environment env = run_environment(config, inherited, {});
  return GroupEnvironment{std::move(inherited), std::move(env)};
}

Result<SpawnedRun, RunError> launch_into(std::shared_ptr<const RunnerConfig> config,
                                         RunRequest request, GroupStream to,
                                         const GroupEnvironment& shared, EventHandler handler) {
  return spawn_run(config, std::move(request), &shared, std::move(handler),
                   [&](const std::string& run_id) { return group_stream(std::move(to), run_id); });
}

}  // namespace vantrel
