/*
 * Gathers the sub-commands in one table during static initialisation, then finds one by its exact
 * name and runs it with the arguments that follow. Help requests are answered before the command
 * runs, and a std::exception that escapes it becomes a message and exit code 1. A missing or
 * unknown command gives the help on standard error and exit code 2.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "command.h"

namespace tarvo::cli {

namespace {
// Built on first call, so registrations made by static initialisers in other files find a live
// table in whatever order those files are initialised.
std::vector<Command>& table() {
  static std::vector<Command> commands;
  return commands;
}

// `tarvo COMMAND --help` (or -h anywhere among its arguments).
bool asksForHelp(const Args& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

void printHelp(std::ostream& out) {
  out << "tarvo: GraphQL security and observability agent tools\n\n"
         "usage: tarvo COMMAND [ARGS...]\n       tarvo COMMAND --help\n\ncommands:\n";
  // Sorts a copy: the table itself is const here and keeps its registration order.
  auto commands = Commands();
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  for (const auto& c : commands) {
    out << "  " << c.usage << "\n      " << c.summary << "\n";
  }
}
}  // namespace

bool Register(const Command& command) {
  // Duplicate names are not rejected; main runs whichever was registered first.
  table().push_back(command);
  return true;
}

const std::vector<Command>& Commands() { return table(); }

int UsageError(const Command& command, std::string_view message) {
  if (!message.empty()) std::cerr << "tarvo " << command.name << ": " << message << "\n";
  std::cerr << "usage: " << command.usage << "\n";
  return 2;
}

std::string ReadInput(const std::string& path) {
  if (path == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    return ss.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarvo::cli

int main(int argc, char** argv) {
  using namespace tarvo::cli;
  if (argc < 2) {
    printHelp(std::cerr);
    return 2;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printHelp(std::cout);
    return 0;
  }
  for (const auto& c : Commands()) {
    if (c.name == name) {
      // For `tarvo sdl a.json` argc is 3, so args holds just "a.json"; with argc 2 it is empty.
      Args args(argv + 2, argv + argc);
      if (asksForHelp(args)) {
        std::cout << "usage: " << c.usage << "\n\n" << c.summary << "\n";
        return 0;
      }
      try {
        return c.run(args);
      } catch (const std::exception& e) {
        std::cerr << "tarvo " << name << ": " << e.what() << "\n";
        return 1;
      }
    }
  }
  std::cerr << "tarvo: unknown command \"" << name << "\"\n";
  printHelp(std::cerr);
  return 2;
}
