#pragma once
// Descriptors 0, 1 and 2 as a program started by a script or launcher may find them.

namespace pix {

// Puts /dev/null on each of 0, 1 and 2 that is closed, before the program opens any file,
// socket or memory file of its own: otherwise the first of those takes the free number, and
// whatever then reads "standard input" or prints to "standard output" reads or writes it.
// The stand-in is opened the other way round (standard input for writing, the outputs for
// reading), so using a stream that was closed still fails as it would have (EBADF), and a
// program can still report that its output went nowhere. Call it first thing in main().
void openStandardStreams();

}  // namespace pix
