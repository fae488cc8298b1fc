// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// Percent-decoding of the query string, in place.
#pragma once

// 0..15 for the bytes 0-9, a-f, A-F; -1 for every other byte (only the low 8 bits of c
// count, so a negative char on x86 and an unsigned one on ARM give the same answer).
int hex_digit_value(int c);

// Decodes the zero-terminated `str` in place: a backslash is dropped; a percent sign
// always takes the next two bytes as digits, an invalid digit counting as -1, and stores
// the low 8 bits of 16 * d1 + d2; any other byte is kept (a plus stays a plus). A decoded
// zero byte ends the string. A percent sign as the very last byte stores 0xEF (both
// digits invalid) without reading past the terminator. Never reads past the terminator
// and never lengthens the string, for any length.
void url_decode(char* str);
