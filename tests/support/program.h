// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Runs one of the project's programs as a real process and captures everything it does:
// exact standard output and error bytes, exit status, and how long it took.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tt {

struct Run {
  std::string out;
  std::string err;
  int exit_code = -1;   // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if any
  double seconds = 0;
};

struct RunSpec {
  std::string program;                          // name in the programs folder, or a path
  std::vector<std::string> args;                // argv[1..]
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment
  std::string stdin_data;                       // written whole by start(): up to 1 MiB without
                                                // waiting for the program to read; a program
                                                // that exits unread just loses the rest
  bool close_stdout = false;                    // start it with standard output closed
  int stdout_fd = -1;                           // this descriptor as its standard output
                                                // (a pipe the test controls), not a capture
  bool drop_ipc_owner = false;                  // without CAP_IPC_OWNER, so 0600 means "no access"
  double timeout_seconds = 30;                  // killed after this long
  bool deny_socket = false;                     // socket() fails with EMFILE (seccomp; also under qemu)
  bool deny_shmat = false;                      // shmat() fails with ENOMEM (the same way)
  bool drop_dac_override = false;               // without CAP_DAC_OVERRIDE/READ_SEARCH, so file modes count
};

// Folder of the programs under test and the emulator prefix (empty natively), taken from
// --tempcomp-bin=DIR and --tempcomp-runner=CMD,ARG,... on the test's command line.
const std::string& program_dir();
const std::vector<std::string>& program_runner();
void parse_program_flags(int& argc, char** argv);

// The full command line that starts `program` (runner prefix included).
std::vector<std::string> command_for(const std::string& program);

// SPEC's command line (runner prefix and args) and environment as execvpe() takes them,
// made before fork so the child only has to exec. argv and envp point into the strings.
struct ExecLine {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
};
ExecLine exec_line(const RunSpec& spec);

Run run(const RunSpec& spec);

// Starts a program without waiting; pair with wait().
struct Child {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
Child start(const RunSpec& spec);
Run wait(Child& child, double timeout_seconds = 30);

// Shows bytes with escapes so that a failing comparison says exactly which bytes differ.
std::string printable(const std::string& bytes);

}  // namespace tt
