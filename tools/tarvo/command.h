// Sub-commands of the tarvo program. Each sub-command lives in its own
// cmd_<name>.cpp and registers itself with TARVO_COMMAND, so adding one never
// touches another file. `tarvo NAME --help` (or -h) prints the command's usage
// and summary for every command; a command never sees those arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::cli {

using Args = std::vector<std::string>;

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for `tarvo --help`
  std::string_view usage;    // e.g. "tarvo parse FILE"
  int (*run)(const Args& args);
};

// Adds a command to the process-wide table; returns true so it can
// initialise a static.
bool Register(const Command& command);
const std::vector<Command>& Commands();

// Prints "usage: <usage>" (and the message, when given) on standard error;
// returns 2, the exit code for bad arguments.
int UsageError(const Command& command, std::string_view message = {});

// Reads a whole file, or standard input for "-". Throws std::runtime_error
// with "open FILE: reason" when the file cannot be read.
std::string ReadInput(const std::string& path);

}  // namespace tarvo::cli

#define TARVO_CMD_CONCAT_(a, b) a##b
#define TARVO_CMD_CONCAT(a, b) TARVO_CMD_CONCAT_(a, b)
#define TARVO_COMMAND(...)                                                       \
  [[maybe_unused]] static const bool TARVO_CMD_CONCAT(tarvoCommand_, __LINE__) = \
      ::tarvo::cli::Register(::tarvo::cli::Command{__VA_ARGS__})
