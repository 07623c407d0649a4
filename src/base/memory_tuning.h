#pragma once

namespace ovrel {

// Large blocks go back to the system as soon as they are freed. A Resolume composition arrives as one message
// of many megabytes; with the allocator's default the space it passed through stays with the process after
// the message is parsed. Called once, first thing in the program.
void return_large_blocks_to_system();

}  // namespace ovrel
