#include "tarvo/async/task.hpp"

#include <asio/post.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace tarvo::async {

std::string JoinError::message() const {
  if (kind == Kind::Cancelled) {
    return "task was cancelled";
  }
  try {
    if (exception) {
      std::rethrow_exception(exception);
    }
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
  }
  return "task panicked";
}

namespace detail {

void TaskCore::request_abort() {
  abort_requested.store(true);
  // The signal belongs to the task's strand: emit it there, and only while the body
  // still runs (after that the slot's handler refers to a finished coroutine).
  std::shared_ptr<TaskCore> self = shared_from_this();
  asio::post(strand, [self] {
    if (!self->body_done) {
      self->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

JoinError make_join_error(std::exception_ptr e, bool abort_requested) {
  JoinError err;
  err.kind = abort_requested ? JoinError::Kind::Cancelled : JoinError::Kind::Panicked;
  err.exception = std::move(e);
  return err;
}

}  // namespace detail
}  // namespace tarvo::async
