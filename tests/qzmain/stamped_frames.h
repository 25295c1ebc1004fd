// Judging frames copied from the audio ring that stamped taps wrote (see
// tap_threads.h: left is the writer's id, right its running frame count).
// One writer at a time leaves runs of one id whose counts follow each other,
// and each owner token writes one id's frames only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tests/qzmain/tap_threads.h"

namespace qz::audio::test {

// What is wrong with frames first_frame .. first_frame + count ("" if they
// are one writer's run); `id` gets the writer of the first one.
inline std::string judge_stamped_run(const float* left, const float* right, std::uint64_t count,
                                     std::uint64_t first_frame, int& id) {
  id = count > 0 ? static_cast<int>(left[0]) : 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (left[k] != static_cast<float>(id))
      return "frame " + std::to_string(first_frame + k) + " is by writer " + std::to_string(left[k]) +
             " among writer " + std::to_string(id) + "'s";
    if (k > 0 && static_cast<std::uint32_t>(right[k]) != (static_cast<std::uint32_t>(right[k - 1]) + 1) % kStampModulus)
      return "writer " + std::to_string(id) + "'s frames " + std::to_string(first_frame + k - 1) + " and " +
             std::to_string(first_frame + k) + " do not follow each other";
  }
  return "";
}

// Which id wrote under which token: the first pairing seen of each stands,
// and a later frame run that breaks it is named.
class WriterTokens {
 public:
  std::string record(std::uint64_t token, int id) {
    const auto token_it = id_of_token_.emplace(token, id).first;
    const auto id_it = token_of_id_.emplace(id, token).first;
    if (token_it->second != id)
      return "writer " + std::to_string(id) + " wrote under the token of writer " + std::to_string(token_it->second);
    if (id_it->second != token) return "writer " + std::to_string(id) + " wrote under two tokens";
    return "";
  }
  // The id first seen under `token`, 0 if none yet.
  int id_of(std::uint64_t token) const {
    const auto it = id_of_token_.find(token);
    return it == id_of_token_.end() ? 0 : it->second;
  }

 private:
  std::map<std::uint64_t, int> id_of_token_;
  std::map<int, std::uint64_t> token_of_id_;
};

}  // namespace qz::audio::test
