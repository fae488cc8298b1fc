// The reply header both programs start with. No space after the colon: the device's
// web page and server have always seen it this way.
#pragma once

#include <cstdio>

inline constexpr char CGI_HEADER[] = "Content-Type:text/html;charset=UTF-8";

inline void cgi_write_header() { std::printf("%s\n\n", CGI_HEADER); }
