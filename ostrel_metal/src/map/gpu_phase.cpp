/*
 * Acquires a command buffer and its single compute encoder when constructed, failing with short
 * errors if either is missing. commit closes the encoder and submits; commit_and_wait also blocks
 * until completion.
 */
#include "map/gpu_phase.hpp"

#include "ostrel_core/error.hpp"

namespace ostrel_metal {

GpuPhase::GpuPhase(const stream::Stream& stream, const PipelineSet& pipelines)
    : pipelines_(pipelines), command_buffer_(stream.queue().command_buffer()) {
  if (!command_buffer_) throw ostrel_core::Error("cb");
  encoder_ = command_buffer_->compute_command_encoder();
  if (!encoder_) throw ostrel_core::Error("enc");
}

void GpuPhase::commit() {
  encoder_->end_encoding();
  command_buffer_->commit();
}

void GpuPhase::commit_and_wait() {
  commit();
  command_buffer_->wait_until_completed();
}

}  // namespace ostrel_metal
