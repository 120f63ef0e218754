#include "core/write_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace varo {
namespace {

// A writer that takes, call by call, the counts it is given (the last one repeats), keeping
// what it took; an empty count list fails every call.
struct ScriptedWriter {
  std::vector<Result<size_t>> takes;
  std::string kept;
  size_t calls = 0;

  Result<size_t> operator()(std::string_view piece) {
    ++calls;
    if (calls > 1000) return fail("the loop did not end");
    const Result<size_t>& next = takes[std::min(calls, takes.size()) - 1];
    if (!next) return next;
    size_t n = std::min(*next, piece.size());
    kept.append(piece.substr(0, n));
    return *next;
  }
};

TEST(WriteLoop, EndsAtEveryOutcomeOfTheSystemWrite) {
  struct Case {
    const char* name;
    std::vector<Result<size_t>> takes;
    size_t max_piece;
    bool ok;
    std::string kept;
    std::string error;
  };
  const std::string bytes = "0123456789";
  const std::vector<Case> cases = {
      {"all at once", {10}, 64, true, bytes, ""},
      {"short writes are continued", {3, 3, 3, 3}, 64, true, bytes, ""},
      {"pieces bounded by the largest write", {4}, 4, true, bytes, ""},
      {"a write that takes nothing ends the loop", {4, 0}, 64, false, "0123", "nothing written"},
      {"the first write takes nothing", {0}, 64, false, "", "nothing written"},
      {"the system's error is kept", {2, fail("Access is denied. (os error 5)")}, 64, false, "01",
       "Access is denied. (os error 5)"},
      {"a writer claiming more than it was given", {40}, 4, true, bytes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer{c.takes, {}, 0};
    Status done = write_whole(bytes, c.max_piece, std::ref(writer), "nothing written");
    EXPECT_EQ(done.has_value(), c.ok);
    if (!done) {
      EXPECT_EQ(done.error().one_line(), c.error);
    }
    EXPECT_EQ(writer.kept.substr(0, c.kept.size()), c.kept);
    EXPECT_LT(writer.calls, 100u);
  }
}

TEST(WriteLoop, NothingToWriteCallsNothing) {
  ScriptedWriter writer{{fail("must not be called")}, {}, 0};
  EXPECT_TRUE(write_whole("", 8, std::ref(writer), "nothing written"));
  EXPECT_EQ(writer.calls, 0u);
}

}  // namespace
}  // namespace varo
