#pragma once

namespace ostrel_core {

// Hands the memory that the process has freed back to the system. The allocator keeps freed
// memory for later use, so that after a burst (a backlog of clouds that has drained) the
// process would stay at its peak size for good. It takes a few milliseconds: call it where a
// burst is known to be over, never per item.
void return_free_memory();

}  // namespace ostrel_core
