// The files the machine writes: the trace, the capture and SDL's disk file.
//
// Each is opened before anything at its name changes, and judged by what is open, not by its
// name: the descriptor's file (device and inode, or the terminal a character device stands
// for) must not be the file to be played, nor standard input, output or error's, nor another
// output's. Only when all of them are open and judged, and the capture's header is written,
// is anything emptied or replaced: a name swapped for a link between a check and an open
// cannot lead a write anywhere that was not judged, and a refusal leaves every name as it was.
//
// A capture never replaces a file in place where it can help it: it is made as a new file in
// the same directory and takes the name once its header is whole.
#pragma once

#include <string>

namespace emulated
{

struct Settings;

// Opens every output that `settings` names and judges it against `input` (the file to be
// played, or null), the standard descriptors and the others. False with `problem` set (one
// line, naming the setting and why) when one cannot be used: nothing at any name has changed.
// An output that names the missing file to be played is dropped, so that the player says it
// cannot open the file, as it does of any missing file. Points SDL's disk driver at the
// descriptor judged for its file.
bool open_outputs(const char *input, const Settings &settings, std::string &problem);

// After open_outputs: where the capture's header and samples go (a new file not yet under its
// name, or the file itself where it cannot be replaced), or -1 without a capture.
int capture_descriptor();

// Once the capture's header is written: the new files take their names, the capture replaces
// what was at its name, and an existing trace is emptied. False with `problem` set when a name
// changed under the run since it was judged; what this call had made is taken back.
bool publish_outputs(std::string &problem);

// After publish_outputs: the trace's descriptor, or -1 without a trace.
int trace_descriptor();

}  // namespace emulated
