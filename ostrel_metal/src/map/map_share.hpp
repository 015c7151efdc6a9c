#pragma once

namespace ostrel_metal {

// The exit handler's part: releases the map unless a share holds it (see MapShare) or a share
// is being taken or given up at this moment. Never blocks on the share bookkeeping and never
// throws.
void release_unshared_map_at_exit() noexcept;

}  // namespace ostrel_metal
