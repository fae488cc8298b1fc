// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// tempcomp_set run as a real process against a scripted agent daemon, each TEST in a
// fresh IPC and network namespace. The cases that wait out a timeout (5 s, 15 s) are
// separate TESTs so that ctest runs them in parallel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "device.h"
#include "fake_agent.h"
#include "program.h"

namespace {
using namespace std::chrono_literals;

const std::string HEADER = "Content-Type:text/html;charset=UTF-8\n\n";
// Goes to standard output, between the header and the name, when the agent's answer does not come
// in time.
const std::string NO_REPLY_LINE = "recvfrom()failed mib.\r\n";
// The datagram expected for the default REMOTE_ADDR. The middle field is that variable's text as
// given; with the variable unset the request starts with "Shell,----" instead.
const std::string SAVE = "Web Browser,127.0.0.1,saveToFile";

// What the fields hold before each run, so that "nothing stored" shows.
constexpr int32_t OLD_VALUE = 111;
// Deliberately not what 111 would give: with divisor 10 that is 1110. A run that recomputed the
// scaled field from the old value would therefore be noticed.
constexpr int32_t OLD_SCALED = 222;
// The low byte 0x25 is 0010 0101 in binary, so a run that sets the touch bit must leave
// 0xA5A5A565.
constexpr uint32_t OLD_FLAGS = 0xA5A5A525;  // the touch bit (0x40) clear, others mixed
constexpr uint32_t TOUCH_BIT = 0x40;

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(tt::printable(actual), tt::printable(expected))

// A setting run's environment: QUERY_STRING and REMOTE_ADDR, each only when given. With
// `hex_digit_past_query` the byte just past the query's terminator is a hex digit, as when
// the next variable in the environment block is A=1: the kernel lays the strings out in
// their order, qemu-user in reverse, so A=1 goes right after the query and B=2 right before.
tt::RunSpec request(std::optional<std::string> query,
                    std::optional<std::string> remote_addr = "127.0.0.1",
                    bool hex_digit_past_query = false) {
  // A variable passed as nullopt is left out of the environment altogether, which the program
  // treats differently from an empty one: no query gives "data NULL!", an empty query gives a
  // normal four-line reply.
  tt::RunSpec spec;
  spec.program = "tempcomp_set";
  if (hex_digit_past_query) spec.env.emplace_back("B", "2");
  if (query) spec.env.emplace_back("QUERY_STRING", *query);
  if (hex_digit_past_query) spec.env.emplace_back("A", "1");
  if (remote_addr) spec.env.emplace_back("REMOTE_ADDR", *remote_addr);
  return spec;
}

// The device as the agent daemon leaves it (semaphores 1, 0, 1, 1), with known old values.
void reset_device(int32_t divisor = 10) {
  // Has to run before each program start whose effects are checked, because stored values and
  // flags stay in shared memory from one run to the next.
  tt::make_device(divisor);
  tt::set_temp_comp(OLD_VALUE);
  tt::set_temp_comp_scaled(OLD_SCALED);
  tt::set_cgi_flags(OLD_FLAGS);
}

// Drops the timing details and keeps the order, so that requests can be compared one by one with
// the expected texts.
std::vector<std::string> bytes_of(const std::vector<tt::Datagram>& got) {
  std::vector<std::string> out;
  for (const tt::Datagram& d : got) out.push_back(d.bytes);
  return out;
}

// Polls every 5 ms until the condition holds or the limit passes. The condition is tested before
// the clock, so it is tried at least once even with a limit of zero. A timeout comes back as
// false, so callers wrap the call in ASSERT_TRUE.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// GETNCNT is the number of processes blocked until the semaphore's value rises. A count of 1
// proves that a run has reached its take, which a look at the value alone could not show.
int waiting_for(int semaphore_id) { return semctl(semaphore_id, 0, GETNCNT); }

// Takes with -1 and gives with +1. Without IPC_NOWAIT a take on 0 blocks with no time limit.
// SEM_UNDO makes the kernel reverse the step when the calling process ends, so a holder that exits
// gives the semaphore back; a take and a give by the same process cancel out.
bool semaphore_step(int id, short delta) {
  sembuf op{0, delta, SEM_UNDO};
  return semop(id, &op, 1) == 0;
}

// With this name and the value -2147483648 the plain reply is 31 + 20 = 51 bytes, which is checked
// after the table.
const std::string NAME31(31, 'n');
// Begins with the accepted name, so a comparison that stopped after those 11 characters would
// wrongly store the value; the table expects NAK.
const std::string LONG_NAME = "EMDTempComp" + std::string(289, 'x');  // 300 characters
// Far beyond the range of int32_t, so the conversion has to stop at INT_MAX, or at INT_MIN with a
// minus sign in front.
const std::string DIGITS200(200, '9');
// Returns an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}
// What 100 '<' characters in a name must turn into: 400 bytes of output from 100 of input.
const std::string REPEAT_LT100 = repeat("&lt;", 100);
}  // namespace

// Each row is one run against a freshly reset device and its own agent. A reply has four lines:
// the name, "(ACK" or "(NAK", the converted value and 0. The defaults in Case mean "nothing
// stored, nothing sent", so a row names just what differs. A query without a usable value is
// answered ACK with 0 and stores nothing; another name with a value is answered NAK and stores
// nothing.
TEST(TempcompSet, RequestsToReplyAndEffects) {
  struct Case {
    const char* what;
    std::optional<std::string> query;  // nullopt: QUERY_STRING not set
    std::string reply;                 // standard output after the header
    // Kept even when the agent says NAK: the value is stored before the save is requested and is
    // not taken back.
    int32_t value = OLD_VALUE;         // temp_comp after
    // Expected as value * 100 wrapped to 32 bits, then divided by the divisor, truncating toward
    // zero: -700 / 3 is -233. 21474837 * 100 is 2147483700, which wraps to -2147483596. 536870912
    // * 100 wraps to INT_MIN, and dividing that by -1 must give INT_MIN again, not a trap. INT_MIN
    // * 100 is an exact multiple of 2^32 and so gives 0.
    int32_t scaled = OLD_SCALED;       // temp_comp_scaled after
    // Left empty for rows that must not contact the agent, such as a foreign name or a zero
    // divisor. Rows that store a value expect exactly one request.
    std::vector<std::string> datagrams = {};  // what the agent saw
    int32_t divisor = 10;
    // Only the NAK row makes the run report failure here; an empty datagram counts as success just
    // like "ACK".
    std::string agent_reply = "ACK";
    std::optional<std::string> remote_addr = "127.0.0.1";
    std::vector<std::string> args = {};
    bool hex_digit_past_query = false;
    // Used for a NAK that does not come from the agent, followed by an empty answer that does. The
    // run must report ACK, so it has neither acted on the foreign datagram nor let its text remain
    // in the buffer that the empty answer leaves unfilled.
    std::string foreign_first = {};  // sent to the run from 127.0.0.1:4001 before the reply
  } cases[] = {
      {.what = "QUERY_STRING not set", .query = std::nullopt, .reply = "<P>data NULL!</P>"},
      {.what = "arguments are ignored",
       .query = std::nullopt,
       .reply = "<P>data NULL!</P>",
       .args = {"name=EMDTempComp&?params=25"}},
      {.what = "empty query: no field", .query = "", .reply = "\n(ACK\n0\n0\n"},
      {.what = "no name= at the start", .query = "hello=1", .reply = "\n(ACK\n0\n0\n"},
      {.what = "ACK",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {SAVE}},
      {.what = "NAK: the change stays",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(NAK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {SAVE},
       .agent_reply = "NAK"},
      {.what = "an empty answer is success",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {SAVE},
       .agent_reply = ""},
      {.what = "a foreign NAK, then an empty answer: success",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {SAVE},
       .agent_reply = "",
       .foreign_first = "NAK"},
      {.what = "REMOTE_ADDR not set",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {"Shell,----,saveToFile"},
       .remote_addr = std::nullopt},
      {.what = "REMOTE_ADDR empty",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {"Web Browser,,saveToFile"},
       .remote_addr = ""},
      {.what = "REMOTE_ADDR sent as given",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {"Web Browser,10.1.2.3, fe80::1,saveToFile"},
       .remote_addr = "10.1.2.3, fe80::1"},
      {.what = "no question mark: name alone",
       .query = "name=EMDTempComp&params=25",
       .reply = "EMDTempComp\n(ACK\n0\n0\n"},
      {.what = "empty value: name alone",
       .query = "name=EMDTempComp&?params=",
       .reply = "EMDTempComp\n(ACK\n0\n0\n"},
      {.what = "abc gives 0 and is stored",
       .query = "name=EMDTempComp&?params=abc",
       .reply = "EMDTempComp\n(ACK\n0\n0\n",
       .value = 0,
       .scaled = 0,
       .datagrams = {SAVE}},
      {.what = "12abc",
       .query = "name=EMDTempComp&?params=12abc",
       .reply = "EMDTempComp\n(ACK\n12\n0\n",
       .value = 12,
       .scaled = 120,
       .datagrams = {SAVE}},
      {.what = "+007",
       .query = "name=EMDTempComp&?params=+007",
       .reply = "EMDTempComp\n(ACK\n7\n0\n",
       .value = 7,
       .scaled = 70,
       .datagrams = {SAVE}},
      {.what = "trailing fields ignored",
       .query = "name=EMDTempComp&?params=25&x=1",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {SAVE}},
      {.what = "other name", .query = "name=Foo&?params=-7", .reply = "Foo\n(NAK\n-7\n0\n"},
      {.what = "lower-case name",
       .query = "name=emdtempcomp&?params=25",
       .reply = "emdtempcomp\n(NAK\n25\n0\n"},
      {.what = "name compared whole",
       .query = "name=EMDTempComp2&?params=25",
       .reply = "EMDTempComp2\n(NAK\n25\n0\n"},
      {.what = "lone % at the end, a hex digit past the terminator",
       .query = "name=x%",
       .reply = "x\xEF\n(ACK\n0\n0\n",
       .hex_digit_past_query = true},
      {.what = "escaped letter",
       .query = "name=EMD%54empComp&?params=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {SAVE}},
      {.what = "escaped separators",
       .query = "name=EMDTempComp%26%3Fparams=25",
       .reply = "EMDTempComp\n(ACK\n25\n0\n",
       .value = 25,
       .scaled = 250,
       .datagrams = {SAVE}},
      {.what = "backslashes dropped",
       .query = "name=EMD\\TempComp&?params=-\\25",
       .reply = "EMDTempComp\n(ACK\n-25\n0\n",
       .value = -25,
       .scaled = -250,
       .datagrams = {SAVE}},
      {.what = "-7 / 3 truncates toward zero",
       .query = "name=EMDTempComp&?params=-7",
       .reply = "EMDTempComp\n(ACK\n-7\n0\n",
       .value = -7,
       .scaled = -233,
       .datagrams = {SAVE},
       .divisor = 3},
      {.what = "product wraps, divisor 1",
       .query = "name=EMDTempComp&?params=21474837",
       .reply = "EMDTempComp\n(ACK\n21474837\n0\n",
       .value = 21474837,
       .scaled = 21474837 * 100LL - (1LL << 32),
       .datagrams = {SAVE},
       .divisor = 1},
      {.what = "INT_MIN / -1",
       .query = "name=EMDTempComp&?params=536870912",
       .reply = "EMDTempComp\n(ACK\n536870912\n0\n",
       .value = 536870912,
       .scaled = INT_MIN,
       .datagrams = {SAVE},
       .divisor = -1},
      {.what = "longest plain reply",
       .query = "name=" + NAME31 + "&?params=-2147483648",
       .reply = NAME31 + "\n(NAK\n-2147483648\n0\n"},
      {.what = "300-character name echoed whole, compared whole",
       .query = "name=" + LONG_NAME + "&?params=25",
       .reply = LONG_NAME + "\n(NAK\n25\n0\n"},
      {.what = "long name full of markup escaped whole",
       .query = "name=" + std::string(100, '<') + "%0A&?params=1",
       .reply = REPEAT_LT100 + "&#10;\n(NAK\n1\n0\n"},
      {.what = "200-digit value saturates",
       .query = "name=EMDTempComp&?params=" + DIGITS200,
       .reply = "EMDTempComp\n(ACK\n2147483647\n0\n",
       .value = INT_MAX,
       .scaled = -10,  // 2147483647 * 100 wraps to -100
       .datagrams = {SAVE}},
      {.what = "negative 200-digit value saturates",
       .query = "name=EMDTempComp&?params=-" + DIGITS200,
       .reply = "EMDTempComp\n(ACK\n-2147483648\n0\n",
       .value = INT_MIN,
       .scaled = 0,
       .datagrams = {SAVE}},
      {.what = "params field longer than 127 converted whole",
       .query = "name=EMDTempComp&?params=" + std::string(150, ' ') + "42",
       .reply = "EMDTempComp\n(ACK\n42\n0\n",
       .value = 42,
       .scaled = 420,
       .datagrams = {SAVE}},
      {.what = "long name of the longest entity only: every piece fits the buffer",
       .query = "name=" + repeat("%22", 3000) + "&?params=1",
       .reply = repeat("&quot;", 3000) + "\n(NAK\n1\n0\n"},
      {.what = "<script> in the name",
       .query = "name=<script>alert(1)</script>&?params=1",
       .reply = "&lt;script&gt;alert(1)&lt;/script&gt;\n(NAK\n1\n0\n"},
      {.what = "escaped quotes and markup in the name",
       .query = "name=%3Cb%20id=%22x%22%20title=%27y%27%3E&?params=1",
       .reply = "&lt;b id=&quot;x&quot; title=&#39;y&#39;&gt;\n(NAK\n1\n0\n"},
      {.what = "escaped line breaks cannot forge lines",
       .query = "name=Foo%0A(ACK%0A25&?params=1",
       .reply = "Foo&#10;(ACK&#10;25\n(NAK\n1\n0\n"},
      {.what = "escaped carriage return",
       .query = "name=Foo%0D%0A(ACK&?params=1",
       .reply = "Foo&#13;&#10;(ACK\n(NAK\n1\n0\n"},
      {.what = "divisor 0: nothing stored, nothing sent",
       .query = "name=EMDTempComp&?params=25",
       .reply = "EMDTempComp\n(NAK\n25\n0\n",
       .divisor = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row may have stored a value or used another divisor, so the old values are put
    // back before each run.
    reset_device(c.divisor);
    tt::RunSpec spec = request(c.query, c.remote_addr, c.hex_digit_past_query);
    spec.args = c.args;
    tt::FakeAgent::Script script{.reply = c.agent_reply};
    // The lambda refers to c, which outlives the agent: the agent is destroyed at the end of this
    // pass, while the table lives until the test ends. The port it is handed is where the stray
    // datagram goes.
    if (!c.foreign_first.empty())
      script.before_reply = [&](int port) { tt::send_datagram(c.foreign_first, port, 4001); };
    // Created before the program starts, so that there is someone to receive the request when it
    // is sent.
    tt::FakeAgent agent(script);
    ASSERT_TRUE(agent.ok());
    tt::Run r = tt::run(spec);
    EXPECT_BYTES(r.out, HEADER + c.reply);
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // Line breaks in a name must come out as &#10; or &#13;, so no query can add a line to the
    // four. The reply without a query has no line break and is left out.
    if (c.query) EXPECT_EQ(std::count(c.reply.begin(), c.reply.end(), '\n'), 4);
    EXPECT_EQ(tt::temp_comp(), c.value);
    EXPECT_EQ(tt::temp_comp_scaled(), c.scaled);
    // The divisor is an input to the calculation and must come through the run unchanged.
    EXPECT_EQ(tt::temp_comp_divisor(), c.divisor);
    EXPECT_EQ(tt::cgi_flags(), OLD_FLAGS | TOUCH_BIT);  // set on every run, others kept
    EXPECT_EQ(tt::semaphore_value(248), 1);             // given back, or never taken
    EXPECT_EQ(tt::semaphore_value(245), 1);             // the other three are not touched
    EXPECT_EQ(tt::semaphore_value(246), 0);
    EXPECT_EQ(tt::semaphore_value(247), 1);
    // The agent answers before the run can end, so everything sent is recorded by now.
    std::vector<std::string> got = bytes_of(agent.received());
    // Stops the test on a difference in number, since the loop below uses the same index in both
    // lists.
    ASSERT_EQ(got.size(), c.datagrams.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_BYTES(got[i], c.datagrams[i]);
  }
  EXPECT_EQ((NAME31 + "\n(NAK\n-2147483648\n0\n").size(), 51u);
  EXPECT_EQ(LONG_NAME.size(), 300u);
}

// The reply is made in one 128-byte buffer when it fits (escaped name and lines 2 to 4 up
// to 127 bytes), else the name goes out escaped in pieces of 21 characters through the
// same buffer; the save request and the daemon's reply use one 256-byte buffer. Exact
// replies for names of every length around those sizes, with values of every length,
// entities across each edge, and daemon replies around 256 bytes.
TEST(TempcompSet, ExactRepliesAtEveryBufferBoundary) {
  auto escaped = [](const std::string& s) {
    std::string out;
    for (char c : s) switch (c) {
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    return out;
  };
  auto in_query = [](const std::string& s) {   // an '&' would end the field, even as %26
    std::string out;
    for (char c : s) out += c == '"' ? "%22" : std::string(1, c);
    return out;
  };
  // Values printed with 1 to 11 characters, both signs.
  std::vector<std::string> values;
  for (int k = 1; k <= 10; ++k) values.push_back("1" + std::string(static_cast<std::size_t>(k - 1), '2'));
  for (int k = 2; k <= 10; ++k) values.push_back("-1" + std::string(static_cast<std::size_t>(k - 2), '2'));
  values.push_back("-2147483648");
  values.push_back("2147483647");

  struct Case {
    std::string name, value;
  };
  std::vector<Case> cases;
  const std::size_t TAIL = std::string("\n(NAK\n\n0\n").size();
  for (const std::string& v : values)
    for (std::size_t total = 124; total <= 132; ++total) {
      std::size_t len = total - TAIL - v.size();
      cases.push_back({std::string(len, 'n'), v});                    // plain
      if (len > 4) cases.push_back({std::string(len - 4, 'n') + "<", v});   // an entity at the edge
      if (len > 6) cases.push_back({std::string(len - 6, 'n') + "\"", v});
    }
  // The pieces: entities just before, on and after each 21-character edge; names of
  // entities alone that fill a piece's 126 bytes and go past it.
  for (std::size_t at : {19u, 20u, 21u, 22u, 41u, 42u, 62u, 63u}) {
    std::string name(90, 'p');
    name[at] = '"';
    name[at + 1] = '\'';
    cases.push_back({name, "5"});
  }
  for (std::size_t n : {20u, 21u, 22u, 42u, 43u, 63u, 64u}) {
    cases.push_back({std::string(n, '"'), "-2147483648"});
    cases.push_back({std::string(n, '<'), "1"});
  }

  reset_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + "-character name " + tt::printable(c.name.substr(0, 30)) +
                 ", value " + c.value);
    tt::Run r = tt::run(request("name=" + in_query(c.name) + "&?params=" + c.value));
    EXPECT_BYTES(r.out, HEADER + escaped(c.name) + "\n(NAK\n" + c.value + "\n0\n");
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_EQ(tt::temp_comp(), OLD_VALUE);   // no other name stores anything

  // The daemon's reply: only its first three bytes count, whatever its length, up to
  // the largest datagram.
  struct Reply {
    std::string bytes;
    bool ack;
  } replies[] = {
      {"NA", true},
      {"NAK", false},
      {"NAK" + std::string(252, 'x'), false},
      {"NAK" + std::string(253, 'x'), false},
      {"NAK" + std::string(254, 'x'), false},
      {"ACK" + std::string(253, 'x'), true},
      {std::string(256, 'N'), true},
      {"NAK" + std::string(65504, 'x'), false},
      {std::string(65507, 'A'), true},
  };
  for (const Reply& rep : replies) {
    SCOPED_TRACE(std::to_string(rep.bytes.size()) + "-byte reply " + rep.bytes.substr(0, 4));
    reset_device();
    tt::FakeAgent agent({.reply = rep.bytes});
    ASSERT_TRUE(agent.ok());
    tt::Run r = tt::run(request("name=EMDTempComp&?params=25"));
    EXPECT_BYTES(r.out, HEADER + "EMDTempComp\n" + (rep.ack ? "(ACK" : "(NAK") + "\n25\n0\n");
    EXPECT_BYTES(r.err, "");
    ASSERT_EQ(agent.received().size(), 1u);
    EXPECT_BYTES(agent.received()[0].bytes, SAVE);
  }
}

// The segments must come into being on this path too, although the run has no query to act on.
TEST(TempcompSet, CreatesMissingSegmentsForEveryUser) {
  // A run without a query takes no semaphore, so it needs no device around it.
  tt::Run r = tt::run(request(std::nullopt));
  EXPECT_BYTES(r.out, HEADER + "<P>data NULL!</P>");
  EXPECT_EQ(r.exit_code, 0);
  for (const tt::SegmentSpec& s : tt::device_segments()) {
    EXPECT_EQ(tt::segment_size(s.key), s.size) << "key " << s.key;
    // The agent daemon runs as another user than the web server: it must write them too.
    EXPECT_EQ(tt::segment_mode(s.key), 0666) << "key " << s.key;
  }
  EXPECT_EQ(tt::cgi_flags(), TOUCH_BIT);
}

// The agent receives the request but stays silent, so the run has to end its wait by itself and
// still print a complete reply.
TEST(TempcompSet, NoAnswerWaitsFiveSecondsThenNaks) {
  reset_device(10);
  tt::FakeAgent agent({.silent = true});
  ASSERT_TRUE(agent.ok());
  tt::Run r = tt::run(request("name=EMDTempComp&?params=25"));
  // The error line comes after the header and before the name, on standard output; standard error
  // stays empty.
  EXPECT_BYTES(r.out, HEADER + NO_REPLY_LINE + "EMDTempComp\n(NAK\n25\n0\n");
  EXPECT_BYTES(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  // The lower bound allows a little clock slack below 5 s. The upper one leaves room for a slow
  // start but would catch a second full wait.
  EXPECT_GE(r.seconds, 4.9);
  EXPECT_LT(r.seconds, 9.0);
  EXPECT_EQ(tt::temp_comp(), 25);  // a change is not undone when the save fails
  EXPECT_EQ(tt::temp_comp_scaled(), 250);
  EXPECT_EQ(tt::semaphore_value(248), 1);
  std::vector<std::string> got = bytes_of(agent.received());
  // One request and no more: the program does not send it again when the answer is missing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_BYTES(got[0], SAVE);
}

TEST(TempcompSet, StuckSemaphoreGivesUpAfterFifteenSecondsAndStoresNothing) {
  reset_device(10);
  // Replaces the 1 left by reset_device, so the take blocks and nobody ever gives. The run must
  // give up instead of hanging the web request.
  tt::make_semaphore(248, 0);  // created but never given its value
  tt::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  tt::Run r = tt::run(request("name=EMDTempComp&?params=25"));
  // Failing to take the semaphore still yields a full reply with NAK and exit status 0; the reason
  // appears on standard error alone.
  EXPECT_BYTES(r.out, HEADER + "EMDTempComp\n(NAK\n25\n0\n");
  EXPECT_BYTES(r.err, "semaphore_p failed\n");
  EXPECT_EQ(r.exit_code, 0);
  // Together the bounds show that the run really waited out its 15 s, and that it did so once.
  EXPECT_GE(r.seconds, 14.5);
  EXPECT_LT(r.seconds, 20.0);
  EXPECT_EQ(tt::temp_comp(), OLD_VALUE);
  EXPECT_EQ(tt::temp_comp_scaled(), OLD_SCALED);
  EXPECT_EQ(tt::semaphore_value(248), 0);  // no V without the P
  EXPECT_TRUE(agent.received().empty());
  EXPECT_EQ(tt::cgi_flags(), OLD_FLAGS | TOUCH_BIT);
}

TEST(TempcompSet, SemaphoreWithoutAccessFailsAtOnceAndStoresNothing) {
  // Key 248 owner-read-only; without CAP_IPC_OWNER the program cannot open it, and the
  // take on the identifier -1 fails without waiting.
  tt::make_segments();
  // Set up by hand because reset_device would make semaphore 248 with its usual access, and this
  // case needs a restricted one.
  tt::set_divisor(10);
  tt::set_temp_comp(OLD_VALUE);
  tt::set_temp_comp_scaled(OLD_SCALED);
  tt::make_semaphore(245, 1);
  tt::make_semaphore(246, 0);
  tt::make_semaphore(247, 1);
  // The value is 1, so a program that could open it would take it at once; a failure here can come
  // only from the access bits.
  tt::make_semaphore(248, 1, 0400);
  tt::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  tt::RunSpec spec = request("name=EMDTempComp&?params=25");
  spec.drop_ipc_owner = true;
  tt::Run r = tt::run(spec);
  EXPECT_BYTES(r.out, HEADER + "EMDTempComp\n(NAK\n25\n0\n");
  EXPECT_BYTES(r.err, "semaphore_p failed\n");
  EXPECT_EQ(r.exit_code, 0);
  // The messages are the same as for the stuck semaphore, so the time is what tells an immediate
  // failure from the 15 s wait.
  EXPECT_LT(r.seconds, 10.0);
  EXPECT_EQ(tt::temp_comp(), OLD_VALUE);
  EXPECT_EQ(tt::temp_comp_scaled(), OLD_SCALED);
  EXPECT_EQ(tt::semaphore_value(248), 1);
  EXPECT_TRUE(agent.received().empty());
}

// Starts twelve runs at once and checks that storing the value, asking for the save and receiving
// the answer form one unit under semaphore 248. Run k carries its number twice, in the value 100 +
// k and in the address 10.0.0.k, so each request can be matched with the state seen when it
// arrived.
TEST(TempcompSet, OverlappingRunsSaveOneAfterAnother) {
  reset_device(10);
  // What the shared state looked like each time the agent got a request.
  std::mutex mu;
  // Filled by the agent's callback and read by the test, so both sides hold mu while using it.
  std::vector<std::array<int32_t, 3>> seen;  // temp_comp, temp_comp_scaled, semaphore 248
  // The 100 ms delay keeps each request unanswered long enough for another run to break in if the
  // lock did not hold. Twelve such delays add up to 1.2 s, well below the 15 s after which a
  // waiting run gives up.
  tt::FakeAgent agent({.delay_ms = 100, .on_request = [&] {
                         std::array<int32_t, 3> now{tt::temp_comp(), tt::temp_comp_scaled(),
                                                    tt::semaphore_value(248)};
                         std::lock_guard<std::mutex> lock(mu);
                         seen.push_back(now);
                       }});
  ASSERT_TRUE(agent.ok());
  constexpr int RUNS = 12;
  std::vector<tt::Child> children;
  for (int k = 1; k <= RUNS; ++k) {
    tt::RunSpec spec = request("name=EMDTempComp&?params=" + std::to_string(100 + k),
                               "10.0.0." + std::to_string(k));
    // All runs are started before the first wait; waiting inside this loop would run them one by
    // one and prove nothing.
    children.push_back(tt::start(spec));
    ASSERT_GT(children.back().pid, 0);
  }
  for (int k = 1; k <= RUNS; ++k) {
    SCOPED_TRACE(k);
    // Waits in starting order, though the runs may get the semaphore in a different one. The
    // longer limit covers a run that has to queue behind the other eleven.
    tt::Run r = tt::wait(children[static_cast<std::size_t>(k - 1)], 60);
    EXPECT_BYTES(r.out, HEADER + "EMDTempComp\n(ACK\n" + std::to_string(100 + k) + "\n0\n");
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  std::vector<tt::Datagram> got = agent.received();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(RUNS));
  std::lock_guard<std::mutex> lock(mu);
  // The two lists are paired by index below: seen[i] is the state at the moment got[i] arrived.
  ASSERT_EQ(seen.size(), got.size());
  std::set<int> senders;
  int last = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].bytes);
    const std::string prefix = "Web Browser,10.0.0.", suffix = ",saveToFile";
    // rfind with position 0 can match only at the very start, so it returns 0 for a proper prefix
    // and npos otherwise.
    ASSERT_EQ(got[i].bytes.rfind(prefix, 0), 0u);
    ASSERT_GT(got[i].bytes.size(), prefix.size() + suffix.size());
    int k = std::stoi(got[i].bytes.substr(prefix.size()));
    EXPECT_BYTES(got[i].bytes, prefix + std::to_string(k) + suffix);
    senders.insert(k);
    // After the loop this is the run served last, whose values must be the ones left in shared
    // memory.
    last = k;
    // Nobody else's request came in while this one was being answered...
    EXPECT_FALSE(got[i].others_waiting);
    // Each request has to arrive no earlier than the answer to the one before it, which shows the
    // runs did not overlap.
    if (i > 0) EXPECT_GE(got[i].received, got[i - 1].answered);
    // ...and the state the agent was asked to save is that run's own, under the lock.
    std::array<int32_t, 3> expected{100 + k, (100 + k) * 10, 0};
    // For k = 7 this is 107, 1070 and 0, the 0 meaning that the semaphore is held. A value from
    // another run would mean that it was overwritten before the save.
    EXPECT_EQ(seen[i], expected);
  }
  // With twelve requests, twelve different numbers mean that no run was lost and none sent twice.
  EXPECT_EQ(senders.size(), static_cast<std::size_t>(RUNS));
  EXPECT_EQ(tt::temp_comp(), 100 + last);
  EXPECT_EQ(tt::temp_comp_scaled(), (100 + last) * 10);
  EXPECT_EQ(tt::semaphore_value(248), 1);
}

TEST(TempcompSet, KilledWhileHoldingTheSemaphoreLeavesItFree) {
  reset_device(10);
  // Silence keeps the run waiting for its answer, which leaves about 5 s in which to kill it while
  // it holds the semaphore.
  tt::FakeAgent agent({.silent = true});
  ASSERT_TRUE(agent.ok());
  tt::Child child = tt::start(request("name=EMDTempComp&?params=25"));
  ASSERT_GT(child.pid, 0);
  // Once the request is out, the run holds semaphore 3 while it waits for the answer.
  ASSERT_TRUE(eventually([&] { return agent.received().size() == 1; }));
  EXPECT_EQ(tt::semaphore_value(248), 0);
  // SIGKILL cannot be caught, so the program has no chance to give the semaphore back itself; only
  // the kernel's undo can do it.
  kill(child.pid, SIGKILL);
  tt::Run r = tt::wait(child);
  EXPECT_EQ(r.signal, SIGKILL);
  // Checked after wait() has seen the process end, because the undo happens as part of its exit.
  EXPECT_EQ(tt::semaphore_value(248), 1);
  EXPECT_EQ(tt::temp_comp(), 25);  // what it wrote stays
  EXPECT_EQ(tt::temp_comp_scaled(), 250);
}

// Another process holds the semaphore while the run starts. The run must block without storing or
// sending anything and then finish normally, whether the holder gives the semaphore back or simply
// ends.
TEST(TempcompSet, WaitsForTheSemaphoreHeldByAnotherProcess) {
  struct Case {
    const char* what;
    bool holder_dies;  // released by the system's undo rather than by a give
  } cases[] = {{"held by the test, given back", false}, {"held by a child that dies", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_device(10);
    // semaphore_step and waiting_for work on the kernel's identifier, while the tt helpers take
    // the key.
    int id = tt::semaphore_id(248);
    ASSERT_NE(id, -1);
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);  // not inherited by the run under test
    pid_t holder = -1;
    if (c.holder_dies) {
      holder = fork();
      if (holder == 0) {
        // The child must drop its copy of the write end. Otherwise its own read would never see
        // end of file and the holder would not exit.
        close(release[1]);
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process. Status 1 reports that the take failed.
        if (!semaphore_step(id, -1)) _exit(1);
        char b;
        ssize_t ignored = read(release[0], &b, 1);  // until the test closes its end
        (void)ignored;
        _exit(0);  // without giving it back
      }
      ASSERT_GT(holder, 0);
      // Without this wait the run under test could take the semaphore before the child does, and
      // there would be nothing to block on.
      ASSERT_TRUE(eventually([&] { return tt::semaphore_value(248) == 0; }));
    } else {
      ASSERT_TRUE(semaphore_step(id, -1));
    }
    close(release[0]);

    tt::FakeAgent agent;
    ASSERT_TRUE(agent.ok());
    tt::Child child = tt::start(request("name=EMDTempComp&?params=25"));
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(eventually([&] { return waiting_for(id) == 1; }));  // it is in the take
    EXPECT_TRUE(agent.settle().empty());
    EXPECT_EQ(tt::temp_comp(), OLD_VALUE);  // nothing written before the take

    // Recorded before the release. Taken afterwards, it could be later than a quick run's request
    // and make the comparison below fail by chance.
    auto released = std::chrono::steady_clock::now();
    if (c.holder_dies) {
      close(release[1]);
      int status = 0;
      // Status 0 confirms that the child did hold the semaphore, and once it is reaped the undo
      // has taken place.
      EXPECT_EQ(waitpid(holder, &status, 0), holder);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      close(release[1]);
      // The give also cancels the undo recorded for the test's own take, so nothing is adjusted
      // when the test process ends.
      ASSERT_TRUE(semaphore_step(id, +1));
    }
    tt::Run r = tt::wait(child);
    EXPECT_BYTES(r.out, HEADER + "EMDTempComp\n(ACK\n25\n0\n");
    EXPECT_BYTES(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    std::vector<tt::Datagram> got = agent.received();
    ASSERT_EQ(got.size(), 1u);
    // Shows that the request went out after the release and not during the wait.
    EXPECT_GE(got[0].received, released);
    EXPECT_EQ(tt::temp_comp(), 25);
    EXPECT_EQ(tt::temp_comp_scaled(), 250);
    EXPECT_EQ(tt::semaphore_value(248), 1);
  }
}

// Covers both ways of failing, at shmget and at shmat. In each the run must end with status 1
// before it prints the header, sets the touch bit, stores a value or contacts the agent.
TEST(TempcompSet, SegmentThatCannotBeAttachedEndsTheRunFirst) {
  const std::size_t unmappable = tt::unmappable_segment_size();
  struct Case {
    const char* what;
    tt::DeviceOptions device;
    bool drop_ipc_owner;
    bool deny_shmat;
    std::string err;
  } cases[] = {
      {"segment too small", {.size_of = {{153, 100}}}, false, false, "shmget failed\n"},
      {"segment without access", {.mode_of = {{152, 0444}}}, true, false, "shmget failed\n"},
      {"segment larger than the address space", {.size_of = {{145, unmappable}}}, false, false,
       "shmat failed\n"},
      {"shmat refused", {}, false, true, "shmat failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left, since a segment keeps the size and mode it was created
    // with.
    tt::remove_segments();
    ASSERT_TRUE(tt::make_segments(c.device));
    tt::set_cgi_flags(OLD_FLAGS);
    tt::set_temp_comp(OLD_VALUE);
    tt::FakeAgent agent;
    ASSERT_TRUE(agent.ok());
    tt::RunSpec spec = request("name=EMDTempComp&?params=25");
    spec.drop_ipc_owner = c.drop_ipc_owner;
    spec.deny_shmat = c.deny_shmat;
    tt::Run r = tt::run(spec);
    EXPECT_BYTES(r.out, "");
    EXPECT_BYTES(r.err, c.err);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(tt::cgi_flags(), OLD_FLAGS);
    EXPECT_EQ(tt::temp_comp(), OLD_VALUE);
    EXPECT_EQ(tt::semaphore_id(248), -1);  // the semaphores are opened only after
    EXPECT_TRUE(agent.received().empty());
  }
}

// No agent is needed because the run cannot send. No semaphores are made either, so that their
// existence afterwards shows how far it got.
TEST(TempcompSet, SocketThatCannotBeCreatedEndsTheRunBeforeTheHeader) {
  ASSERT_TRUE(tt::make_segments());
  tt::set_cgi_flags(OLD_FLAGS);
  tt::set_temp_comp(OLD_VALUE);
  tt::RunSpec spec = request("name=EMDTempComp&?params=25");
  spec.deny_socket = true;
  tt::Run r = tt::run(spec);
  // This message goes to standard output without the header before it, and standard error stays
  // empty.
  EXPECT_BYTES(r.out, "creat sock failed.\r\n");
  EXPECT_BYTES(r.err, "");
  EXPECT_EQ(r.exit_code, 1);
  // Neither the touch bit nor the value may change, so the socket has to be created before the
  // first write to shared memory.
  EXPECT_EQ(tt::cgi_flags(), OLD_FLAGS);
  EXPECT_EQ(tt::temp_comp(), OLD_VALUE);
  // The semaphores were opened before the socket: the missing ones now exist, at 0.
  EXPECT_EQ(tt::semaphore_value(248), 0);
  EXPECT_EQ(tt::semaphore_value(245), 0);
}
