#pragma once

#include "ostrel_core/channel.hpp"
#include "tovara/registration_link.hpp"

namespace ostrel_reg::registration {

// The sending end of the front end's ready_for_next channel: one token per regular scan tells
// the front end that registration has passed the scan's filter update.
using ReadyToken = tovara::ReadyToken;
using ReadySender = ostrel_core::Sender<ReadyToken>;

}  // namespace ostrel_reg::registration
