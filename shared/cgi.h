// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The reply header both programs start with. No space after the colon: the device's
// web page and server have always seen it this way.
#pragma once

#include <cstdio>

inline constexpr char CGI_HEADER[] = "Content-Type:text/html;charset=UTF-8";

// Holds the reply in stdout until exit, whatever the C library would do by default (musl
// line-buffers stdout until its first flush, even into a pipe): no byte may reach the
// web server before the setting run has saved, or a stalled reader would hold up the
// save. Called before any output. Only a body longer than the buffer goes out earlier,
// and the setting program writes its body after the save.
inline void cgi_hold_output() {
  static char buf[4096];
  std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
}

inline void cgi_write_header() { std::printf("%s\n\n", CGI_HEADER); }
