// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The device state the programs share with the agent daemon: the forty segments and
// their slots, the four fields, and the semaphore set.
//
// What the programs rely on the agent daemon for (it is not part of this project;
// agent_sim/ is the stand-in used in development and tests):
//  1. Segments: the forty rows of SEGMENT_TABLE exist before a run, each at least as large
//     as the table says and readable and writable by the web server's user. A missing one
//     is created zero-filled (0666) by the first program that attaches it and stays; a
//     smaller one, or one without access, ends every run with exit status 1.
//  2. Fields: the daemon is the only writer of temp_comp_divisor and keeps it non-zero
//     (a run that finds 0 stores nothing and answers "(NAK"). temp_comp and
//     temp_comp_scaled mean what the setting program stores; the daemon may read them any
//     time. Both programs set CGI_TOUCH_BIT in cgi_flags and never clear it; the other
//     bits are the daemon's.
//  3. Semaphores: keys 245..248 exist, one semaphore each; key 248 holds 1 while nobody
//     holds it (semaphore_open_all(1) gives 1, 0, 1, 1). The setting program holds key 248
//     across the save request, so the daemon must not need it to answer.
//  4. Save request: the daemon receives UDP on 127.0.0.1:4000 and answers each request
//     with one datagram to the sender's address and port within 5 seconds. A reply
//     starting with "NAK" means the save failed; anything else, empty included, means the
//     configuration now in the segments was saved to file.
// Nothing else passes between them: no signal, no pipe, no shared file.
#pragma once

#include "fields.h"
#include "segments.h"
#include "semaphores.h"
