// The little the tools need of the terminal and of Ctrl-C, on both systems.
#pragma once

#include <cstdio>

namespace qz::consumer {

// True when the stream is an interactive terminal (live progress goes there).
bool is_terminal(std::FILE* stream);

// Installs a SIGINT (Ctrl-C) handler that only raises a flag; interrupted()
// reads it. The tools poll it in their loops and finish cleanly.
void catch_interrupt();
bool interrupted();

}  // namespace qz::consumer
