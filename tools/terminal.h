// The little the tools need of the terminal and of being asked to stop, on
// both systems.
#pragma once

#include <cstdio>

namespace qz::consumer {

// True when the stream is an interactive terminal (live progress goes there).
bool is_terminal(std::FILE* stream);

// Catches every request to stop that a program can catch and only raises a
// flag, which interrupted() reads; the tools poll it in their loops and
// finish cleanly. POSIX: SIGINT, SIGTERM, SIGHUP. Windows: the console
// control events (Ctrl-C, Ctrl-Break, closing the console window, logging
// off, shutting down).
void catch_interrupt();
bool interrupted();

// Says that the program has written what it had to. Windows ends a process
// as soon as its handler of a close, logoff or shutdown event returns, so
// that handler waits for this (within the few seconds the system allows).
void interrupt_handled();

#if defined(_WIN32)
// The console control handler itself, for tests; returns TRUE (handled).
int handle_console_event(unsigned long event);
#endif

}  // namespace qz::consumer
