#pragma once
// The process's memory as the system sees it.

namespace velkor {

// Gives the system back what the allocator keeps of freed memory.
void returnFreedMemory();

}  // namespace velkor
