// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Forced in front of agent_client.cc by the time-ABI claim tests: the C library's headers
// are read with one time ABI, then the build's claim (_TIME_BITS) is switched to the
// other, as with a C library that ignores the claim. The build must then stop.
#include <sys/time.h>
#ifdef _TIME_BITS
#undef _TIME_BITS
#else
#define _TIME_BITS 64
#endif
