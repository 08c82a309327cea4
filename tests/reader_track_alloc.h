// Forced into the reader's sources in the hand-over test only: the reader's calloc and free go through
// the test's trackers.
#pragma once
#include <stdlib.h>
void *trackedCalloc(size_t count, size_t size);
void trackedFree(void *p);
#define calloc trackedCalloc
#define free trackedFree
