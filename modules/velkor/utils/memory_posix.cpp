#include <malloc.h>

#include "velkor/utils/memory.h"

namespace velkor {

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace velkor
