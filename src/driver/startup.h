// Start-up and the exit handler.
#pragma once

/// Runs at every exit: closes the dump file, restores the console colours and
/// releases the start-up buffers.
void cleanup();

/// The start-up sequence of main: registers cleanup, sets the state to its
/// start values, captures the console, starts the socket library and
/// allocates the buffers.
void startup();
