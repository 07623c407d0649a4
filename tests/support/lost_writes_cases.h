#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "support/lateness_cases.h"

namespace ovrel::test {

// The user's moves after a link dropped with some of the program's writes never read (lost with it) or read
// and applied only once the next session had begun. Once the new session has heard back from a copy, those
// writes take none of the user's later moves there: every later move is followed by every copy, and every
// later tap fires each other copy once (where Resolume reports triggers back). The checks are expectations,
// so that the next case still runs; the lateness cases run in the same session too.
class LostWritesCases : public LatenessCases {
 protected:
  // Resolume stops reading the program's link; the user turns copy 0 of a switch of three and one of two
  // on, moves copy 0 of an option and of a range, and taps copy 0 of a trigger; the program's writes to
  // every other copy stay unread and the link drops. Once the copies agree again, `later` passes; then each
  // copy that missed a write is moved away from the lost value and back to it, and the trigger copies that
  // missed a trigger are tapped in turn.
  void check_writes_lost_with_the_link(std::chrono::milliseconds later);
  // Resolume applies nothing for four seconds; the user turns copy 0 of a switch of two on; the link drops
  // with the program's "on" to copy 1 read; the new session may send copy 1 the same "on"; both land when
  // the stall ends. `later` afterwards the user turns copy 1 off and on again: both copies end on.
  void check_write_landing_beside_the_new_sessions(std::chrono::milliseconds later);

 private:
  struct Kept {
    const char* name;
    std::vector<std::int64_t> ids;
    boost::json::value before;  // where every copy stood before the link dropped
    boost::json::value lost;    // the user's move whose writes were lost
    boost::json::value away;    // where a later move takes a copy before it goes back to `lost`
  };

  // Until every copy holds `value`, the user moving copy 0 there first when they do not already.
  void bring_to(const std::vector<std::int64_t>& ids, const boost::json::value& value);
  // The link drops while Resolume stays up, and the program connects again.
  void drop_link();
  // Resolume has not read the program's writes to these copies, and they have left the program.
  void expect_unread(const std::vector<std::int64_t>& ids);
  // The user moves `copy` to `away` (every copy follows) and back to `lost`: every copy ends on it, and
  // `copy`, in the user's hands, is not written after its last move.
  void check_moved_back(const Kept& kept, std::size_t copy);
  double fresh_value();
};

}  // namespace ovrel::test
