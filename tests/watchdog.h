// What the watchdog of every test program (watchdog.cpp) offers the tests: an end with a name for what
// a test cannot bound by itself.
#pragma once

#include <windows.h>

#include <thread>

// Names on standard output what did not end, and ends the process with the watchdog's failing code.
[[noreturn]] void endHungProgram(const char *what);
// Joins THREAD; when it has not ended within MS, ends the program naming WHAT instead, since a thread
// still running cannot be left behind with the state of a test that is over.
void joinWithin(std::thread &thread, DWORD ms, const char *what);
