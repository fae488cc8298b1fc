// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The save request to the agent daemon: one UDP datagram to 127.0.0.1:4000 and at most
// one reply back within 5 seconds.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string_view>

inline constexpr char AGENT_HOST[] = "127.0.0.1";
inline constexpr unsigned short AGENT_PORT = 4000;
inline constexpr int AGENT_TIMEOUT_SECONDS = 5;
inline constexpr std::size_t AGENT_BUFFER_SIZE = 256;
inline constexpr std::string_view SAVE_COMMAND = "saveToFile";
// The longest REMOTE_ADDR that fits: "Web Browser" + 2 commas + 10 command bytes = 23.
inline constexpr std::size_t MAX_REMOTE_ADDR = AGENT_BUFFER_SIZE - 23;

extern int agent_socket;
extern sockaddr_in agent_addr;

// Creates the socket with its 5-second receive timeout and fills agent_addr. When the
// socket cannot be created: the line "creat sock failed.\r" on standard output, exit 1.
void agent_socket_open();

// Builds the save request for a REMOTE_ADDR value (nullptr when unset) into `buf`:
// "Web Browser,<addr>,saveToFile" or "Shell,----,saveToFile", no terminator. Returns its
// length, or 0 when the address does not fit (longer than MAX_REMOTE_ADDR).
std::size_t agent_build_request(const char* remote_addr, char (&buf)[AGENT_BUFFER_SIZE]);

// True when a reply's first three bytes are "NAK" (the buffer is zeroed before receiving,
// so a short reply compares as if followed by zero bytes).
bool agent_reply_is_nak(const char (&buf)[AGENT_BUFFER_SIZE]);

// Sends the save request once and waits for the daemon's reply; only a datagram from
// 127.0.0.1:4000 counts, and the wait ends 5 seconds after the send in all. Returns
// STATUS_OK, or STATUS_SAVE_FAILED for "NAK", no reply (after the line
// "recvfrom()failed mib.\r" on standard output) or an address that does not fit (at once,
// nothing sent).
int agent_save_request();
