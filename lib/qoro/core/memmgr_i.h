// Heap figures for the crash report, readable at any time (also before the heap is set up).
#pragma once

#include <stddef.h>

struct MemmgrHeapFigures {
  size_t total;
  size_t free;
  size_t minimum_ever_free;
};

MemmgrHeapFigures memmgr_heap_get_figures();
