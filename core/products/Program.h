#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvantile {

// Every program started here begins with default signal dispositions and an
// empty signal mask, whatever this process ignores or blocks (the bridge
// ignores SIGPIPE for itself only).

// Runs the program with the arguments, standard output and error going to the
// null device, and waits for it. A launch failure raises the platform's error;
// a non-zero exit raises NativeError "系统操作未完成，已有内容已保留".
void runProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments);

// Starts the program as a child of this process (output to the null device) and
// returns its process id; the caller waits for it or leaves it running.
pid_t launchProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments);

// Starts the program in its own session, detached: it is not a child of this
// process and nobody waits for it. A program that cannot be started (missing,
// not executable) raises the platform's error, std::system_error with the
// exec's errno ("<path>: No such file or directory").
void startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments);

// True while a process with this id exists (signal 0; any failure counts as gone).
bool processExists(pid_t pid);

// Reaps the child if it has exited; true when it is gone.
bool childExited(pid_t pid);

// Ends a child started by launchProgram and waits for it: SIGTERM, and SIGKILL
// when it has not ended a few seconds later.
void terminateChild(pid_t pid);

} // namespace corvantile
