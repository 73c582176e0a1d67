#include <malloc.h>

#include "velkor/utils/memory.h"

namespace velkor {

void returnFreedMemory() { _heapmin(); }

}  // namespace velkor
