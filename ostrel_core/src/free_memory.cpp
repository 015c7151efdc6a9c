#include "ostrel_core/free_memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel_core {

void return_free_memory() {
#if defined(__GLIBC__)
  // Every arena, the top of each heap and the free pages inside it.
  malloc_trim(0);
#endif
}

}  // namespace ostrel_core
