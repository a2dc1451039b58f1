// wexokit-host: a small host for the discovery kit. It loads the library with
// dlopen, registers a handler that prints every reply on its own line, and runs
// commands given as arguments (or, with none, read from standard input one a
// line). Unloading the library at the end waits for every outstanding reply.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KitLoader.h"

namespace {

const char* kUsage =
    "usage: wexokit-host [--lib PATH] [COMMAND ...]\n"
    "Loads the WexoKit library and runs the commands in order; without commands\n"
    "they are read from standard input, one a line. Every reply of the kit is\n"
    "printed on standard output as it arrives.\n"
    "commands:\n"
    "  configure FILE   configure the kit with the JSON text in FILE (- : stdin)\n"
    "  json TEXT        configure the kit with TEXT\n"
    "  interfaces       list the network interfaces\n"
    "  start            start discovery\n"
    "  refresh          ask for a discovery round now\n"
    "  stop             stop discovery\n"
    "  version          print the kit's version text\n"
    "  wait MS          pause MS milliseconds (replies keep arriving)\n"
    "  quit             unload the kit and end\n"
    "Run discovery only on networks you are allowed to scan.\n";

// Held by printReply, complain and the version command, so that a reply arriving on another thread
// cannot break into a line being written. It is not recursive: start, refresh, stop and the like
// are called without it, because a reply delivered during the call needs the lock.
std::mutex g_outMutex;

// A null text still gives its line, an empty one. The flush after each reply lets a reader behind
// a pipe see it at once instead of when the output buffer fills.
void WEXOKIT_CALL printReply(const char* text, int32_t) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fputs(text ? text : "", stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

using Kit = wexohost::KitLoader;

// False only when the file cannot be opened, with text left as it was; an empty file succeeds with
// empty text. For "-" it reads to the end of standard input, so when the commands come from there
// too, the lines after "configure -" are taken as JSON and not run.
bool readFile(const std::string& path, std::string& text) {
  std::ostringstream buf;
  if (path == "-") {
    buf << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    buf << in.rdbuf();
  }
  text = buf.str();
  return true;
}

void complain(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fprintf(stderr, "wexokit-host: %s\n", text.c_str());
}

// Runs one command; false on "quit".
bool runCommand(Kit& kit, const std::string& name, const std::string& arg, bool& failed) {
  // A failing command sets failed and still returns true, so the next one runs. Nothing here
  // clears failed, so one error is enough for exit status 1.
  if (name == "configure") {
    std::string text;
    if (arg.empty() || !readFile(arg, text)) {
      complain("cannot read configuration file '" + arg + "'");
      failed = true;
      return true;
    }
    kit.configure(text.c_str());
  } else if (name == "json") {
    kit.configure(arg.c_str());
  } else if (name == "interfaces") {
    kit.interfaces();
  } else if (name == "start") {
    kit.start();
  } else if (name == "refresh") {
    kit.refresh();
  } else if (name == "stop") {
    kit.stop();
  } else if (name == "version") {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::printf("%s\n", kit.version());
    std::fflush(stdout);
  } else if (name == "wait") {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(arg.c_str(), &end, 10);
    // An empty argument needs its own test, because strtoul then leaves end on the terminating
    // zero, just as after a full number. "250" passes, "12x" stops at the x and is refused, and
    // "-5" wraps to a huge value that the upper limit catches.
    if (arg.empty() || *end != '\0' || ms > 86400000UL) {
      complain("wait needs a number of milliseconds, not '" + arg + "'");
      failed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  } else if (name == "quit") {
    return false;
  } else if (!name.empty()) {
    // Reached only with a non-empty name: a blank input line passes without an error.
    complain("unknown command '" + name + "' (try --help)");
    failed = true;
  }
  return true;
}

// Used for command-line words only, and must agree with runCommand. If "wait" were left out here,
// "wait 500" would run wait with no argument and then try 500 as a command.
bool takesArgument(const std::string& name) {
  return name == "configure" || name == "json" || name == "wait";
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = WEXOKIT_DEFAULT_LIBRARY;
  std::vector<std::string> args;
  // Everything is collected before the library is loaded, so --lib takes effect even when it
  // follows the commands.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--lib") {
      if (i + 1 >= argc) {
        complain("--lib needs a path");
        return 2;
      }
      library = argv[++i];
      continue;
    }
    args.push_back(a);
  }

  Kit kit;
  std::string error;
  if (!kit.load(library, &error)) {
    complain("cannot load " + library + ": " + error);
    // The library can be open already when one of its exports is missing; this closes it. After a
    // failed dlopen it does nothing.
    kit.unload();
    return 2;
  }
  // Set before the first command, so that no reply to a command finds the handler unset.
  kit.setHandler(printReply);

  bool failed = false;
  if (!args.empty()) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string name = args[i];
      std::string arg;
      if (takesArgument(name)) {
        if (i + 1 >= args.size()) {
          complain(name + " needs an argument");
          failed = true;
          break;
        }
        arg = args[++i];
      }
      if (!runCommand(kit, name, arg, failed)) break;
    }
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Lines ending in CR LF keep the CR after getline, and it would become part of the name or
      // argument.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream words(line);
      std::string name;
      words >> name;
      std::string arg;
      // Takes the rest of the line with its inner blanks, so a line such as json {"a": 1} needs no
      // quoting: the name is json and arg is {"a": 1}. After a bare name arg stays empty.
      std::getline(words >> std::ws, arg);
      if (!runCommand(kit, name, arg, failed)) break;
    }
  }
  kit.unload();
  return failed ? 1 : 0;
}
