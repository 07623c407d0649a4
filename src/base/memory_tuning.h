#pragma once

namespace ovrel {

// Large blocks go back to the system as soon as they are freed. A Resolume composition arrives as one message
// of many megabytes; with the allocator's default the space it passed through stays with the process after
// the message is parsed. Called once, when the windows are made and before Resolume is reached: WebKit's
// start-up allocates and frees many large blocks, which the allocator's adaptive default keeps in the heap;
// fixed from the first line, each was a map and unmap of its own and the main window took 40 ms longer.
void return_large_blocks_to_system();

}  // namespace ovrel
