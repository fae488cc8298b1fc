// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// tempcomp_set: CGI that changes the temperature compensation. The query
// "name=EMDTempComp&?params=<value>" stores the value and its scaled copy in shared
// memory under semaphore 3, asks the agent daemon to save, and answers four lines:
// the name, "(ACK" or "(NAK", the value, and 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent_client.h"
#include "cgi.h"
#include "device_state.h"
#include "request.h"
#include "status.h"
#include "url_decode.h"

namespace {
// Stores the change under semaphore 3 and asks the daemon to save it. A change that
// cannot be made whole (no lock, or a divisor of 0) stores nothing and reports failure.
int store_and_save(int32_t value) {
  int sem = sem_ids[SEMAPHORE_3];
  if (!semaphore_p(sem)) return STATUS_SAVE_FAILED;  // writing unlocked would race setters
  int status = STATUS_SAVE_FAILED;
  int32_t divisor = temp_comp_divisor().load();
  if (divisor != 0) {
    temp_comp().store(value);
    temp_comp_scaled().store(scale_value(value, divisor));
    status = agent_save_request();
  }
  semaphore_v(sem);
  return status;
}

void write_reply(std::string_view name, int status, int32_t value) {
  char buf[128];
  std::size_t n = format_reply(buf, sizeof buf, name, status, value);
  if (n < sizeof buf) {
    std::fwrite(buf, 1, n, stdout);
    return;
  }
  // A long name is echoed whole: escaped piece by piece through the same buffer (the
  // longest entity is 6 bytes), then lines 2 to 4. Nothing to allocate, nothing to cut.
  constexpr std::size_t PIECE = sizeof buf / 6;
  while (!name.empty()) {
    std::string_view piece = name.substr(0, PIECE);
    name.remove_prefix(piece.size());
    std::fwrite(buf, 1, html_escape(piece, buf, sizeof buf), stdout);
  }
  n = format_reply(buf, sizeof buf, {}, status, value);
  std::fwrite(buf, 1, n, stdout);
}
}  // namespace

int main() {
  cgi_hold_output();
  // A reader gone away (web server or client) must fail the write, not end the run by a
  // signal: output results are not examined and the exit status stays 0.
  std::signal(SIGPIPE, SIG_IGN);
  shm_attach_all();         // exit 1 on failure, nothing on stdout
  semaphore_open_all(0);    // reports nothing; a refused key fails later, at the take
  agent_socket_open();      // exit 1 with "creat sock failed.\r" on failure
  cgi_touch();
  cgi_write_header();

  char* query = std::getenv("QUERY_STRING");
  if (!query) {
    std::printf("%s", "<P>data NULL!</P>");
    return 0;
  }
  url_decode(query);
  ScanResult scan = scan_query(query);

  int status = STATUS_OK;
  int32_t value = 0;
  if (scan.fields == 2) {
    status = STATUS_UNHANDLED_NAME;
    value = params_to_value(scan.params);
    if (scan.name == SETTING_NAME) status = store_and_save(value);
  }
  write_reply(scan.name, status, value);
  return 0;
}
