// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Statuses of one setting run. Only zero or non-zero reaches the reply.
#pragma once

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_SAVE_FAILED = 6;
inline constexpr int STATUS_UNHANDLED_NAME = 13;
