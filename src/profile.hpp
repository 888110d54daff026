// CPU profile of the whole process: SIGPROF samples of the call stacks of all
// threads, written as a gzip-compressed profile.proto file when stopped.
#pragma once

#include <string>

namespace tunnel {

// Creates or truncates the file name (mode 0666 before the umask) and starts
// sampling into memory. Returns false, after logging the error's text, when the
// file can't be created; true otherwise, even if sampling could not start.
// One profile per process.
bool EnableProfile(const std::string& name);

// Stops sampling and writes the profile into the file; nothing when no profile
// is running.
void StopProfile();

}  // namespace tunnel
