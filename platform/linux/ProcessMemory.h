#pragma once
// The allocator of a process that stays open for days and serves many media sessions, one at a time.

namespace korventa {

// Call first thing in main(), before any thread exists: every thread that allocates otherwise gets a
// malloc arena of its own (up to eight per core), and each arena keeps the fragments of the sessions its
// threads served. Two arenas serve one session at a time; buffers of 128 KiB and more get mappings of
// their own, which go back to the system when freed. Transparent huge pages are off for the process
// (x264 asks for them, and each picture then takes memory in 2 MiB steps).
void tuneAllocatorForLongRuns();

// Hands the free pages of every arena back to the system (after a session's pipeline is gone).
void returnFreedMemoryToTheSystem();

}  // namespace korventa
