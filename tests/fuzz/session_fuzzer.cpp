// libFuzzer target: the session file parser. Any text must either parse into
// a session that keeps the format's promises, or be refused with a message
// that names its line; nothing may crash, hang or draw a sanitizer report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/session.h"

namespace {

// A broken promise is a finding: stop here, where libFuzzer keeps the input.
void require(bool holds) {
  if (!holds) __builtin_trap();
}

void check_session(const qz::consumer::Session& s) {
  require(s.block >= 1);
  require(s.frames > 0 && s.frames % static_cast<std::uint64_t>(s.block) == 0);
  require(s.sample_rate >= 1000 && s.sample_rate <= 768000);
  for (int port : s.ports) require(port >= 1 && port <= 8);
  std::uint64_t previous_frame = 0;
  for (const auto& m : s.midi) {
    require(m.frame % static_cast<std::uint64_t>(s.block) == 0 && m.frame < s.frames);
    require(m.frame >= previous_frame);
    require(std::find(s.ports.begin(), s.ports.end(), m.port) != s.ports.end());
    require(!m.bytes.empty());
    for (int byte : m.bytes) require(byte >= 0 && byte <= 0xFF);
    previous_frame = m.frame;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qz::consumer::Session session;
  std::string error;
  if (qz::consumer::parse_session(text, session, &error)) {
    check_session(session);
  } else {
    require(error.rfind("line ", 0) == 0);
  }
  return 0;
}
