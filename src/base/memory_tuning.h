#pragma once

namespace ovrel {

// Freed memory stays with the process for reuse. A Resolume composition arrives as one message of many
// megabytes, and Resolume sends it again after each change in a row: each time, the text, its parse and
// what follows pass through as much memory again. Handed back to the system as soon as it was freed (as
// it was), every push took fresh pages, and touching a fresh page costs a fault: for a 19 MB composition
// some 5,000 faults, most of the program's CPU for the push. Called once, when the windows are made:
// before that, the allocator's adaptive default serves WebKit's start-up best.
void keep_freed_memory_for_reuse();

// Hands what is free back to the system; called once large work has gone quiet.
void return_freed_memory_to_system();

}  // namespace ovrel
