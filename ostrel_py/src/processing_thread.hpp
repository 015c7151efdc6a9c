#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "callback_slot.hpp"
#include "frame_transforms.hpp"
#include "ostrel_core/channel.hpp"
#include "ostrel_core/guarded.hpp"
#include "ostrel_core/room.hpp"
#include "ostrel_core/thread_failure.hpp"
#include "ostrel_reg/odometry_output.hpp"
#include "ostrel_reg/pipeline/pipeline.hpp"
#include "processing_progress.hpp"
#include "result_dict.hpp"
#include "tovara/processed_cloud.hpp"
#include "tovara/registration_link.hpp"

// The processing thread of a handle: registers every processed frame of the front end and
// delivers one result per frame, to the Python callback when one is set, else into the
// handle's result queue.
namespace ostrel_py {

using ReadySender = ostrel_core::Sender<tovara::ReadyToken>;
using ResultSender = ostrel_core::Sender<ostrel_reg::OdometryOutput>;
using ResultReceiver = ostrel_core::Receiver<ostrel_reg::OdometryOutput>;

// The sending end of ready_for_next, shared by the processing thread and the handle. Either
// side closes it: the thread when it ends, the handle when it shuts down, so that a sync
// worker waiting for a token gives up instead of waiting for frames nobody will register.
using ReadySlot = std::shared_ptr<ostrel_core::Guarded<std::optional<ReadySender>>>;

// Drops the slot's sender (whatever state its lock is in).
void close_ready_slot(ostrel_core::Guarded<std::optional<ReadySender>>& slot) noexcept;

struct ProcessingState {
  ostrel_reg::pipeline::Pipeline pipeline;
  ostrel_core::Receiver<tovara::ProcessedCloud> frames;
  ResultSender results;
  ReadySlot ready_for_next;
  SharedCallbackSlot callback;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ProcessingProgress> progress;
  // Where the thread records the failure that ends it, shared with the front end's threads and
  // the handle.
  std::shared_ptr<ostrel_core::ThreadFailure> failure;
  // The front end's intake, closed when the thread ends: a caller waiting to feed a cloud would
  // otherwise wait for registrations that never come.
  std::shared_ptr<ostrel_core::Room> intake;
};

// The thread body: runs the loop, releases the state, closes the intake, then reports the thread
// finished. No
// failure escapes it: one that ends the loop is logged and recorded in the state's `failure`
// before the thread lets go of its queues. The one thing let through is the interpreter ending
// the thread from inside a callback that outlived the interpreter's exit, which releases the
// state on the way.
void processing_thread_entry(ProcessingState state);

// The read-only view of a result for the dictionary.
OdometryView view_of(const ostrel_reg::OdometryOutput& result);

}  // namespace ostrel_py
