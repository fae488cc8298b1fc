// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// tempcomp_get: CGI that reports the temperature compensation as three lines: the
// divisor, the scaled value and the value as set. It takes no input of any kind.
#include <csignal>
#include <cstdio>

#include "cgi.h"
#include "device_state.h"

int main() {
  cgi_hold_output();
  // A reader gone away (web server or client) must fail the write, not end the run by a
  // signal: output results are not examined and the exit status stays 0.
  std::signal(SIGPIPE, SIG_IGN);
  shm_attach_all();  // exits with status 1, nothing on stdout, when a segment fails
  cgi_touch();
  cgi_write_header();

  // Three separate loads; a setting run may be between its two stores (no lock here).
  char body[128];  // at most 3 * 11 digits and signs + 3 line feeds = 36
  std::snprintf(body, sizeof body, "%d\n%d\n%d\n",
                static_cast<int>(temp_comp_divisor().load()),
                static_cast<int>(temp_comp_scaled().load()),
                static_cast<int>(temp_comp().load()));
  std::printf("%s", body);
  return 0;
}
