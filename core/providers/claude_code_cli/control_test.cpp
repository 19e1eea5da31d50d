// Control request lines and the recognition of their answers.
#include "core/providers/claude_code_cli/control.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

// Lines are compact with keys sorted, so "model" precedes "subtype" inside the request.
TEST(ClaudeControl, RequestLines) {
  EXPECT_EQ(
      control_request_line("interrupt", "parley-interrupt", Json::object()),
      R"({"request":{"subtype":"interrupt"},"request_id":"parley-interrupt","type":"control_request"})");
  EXPECT_EQ(
      control_request_line("set_model", "parley-set_model-1", Json{{"model", "m"}}),
      R"({"request":{"model":"m","subtype":"set_model"},"request_id":"parley-set_model-1","type":"control_request"})");
  // A params member named "subtype" wins; params that are no object add nothing.
  EXPECT_EQ(control_request_line("a", "i", Json{{"subtype", "b"}, {"z", Json::array()}}),
            R"({"request":{"subtype":"b","z":[]},"request_id":"i","type":"control_request"})");
  // Array params add no members; the request keeps only its subtype.
  EXPECT_EQ(control_request_line("a", "i", Json::array({1})),
            R"({"request":{"subtype":"a"},"request_id":"i","type":"control_request"})");
}

// Each line is paired with the request id it should yield, or none. Surrounding whitespace and key
// order do not matter. A numeric id, a missing or non-object response, truncated JSON and a
// control_request are rejected, as is any line whose type is not control_response, wherever the
// word appears in it.
TEST(ClaudeControl, ResponsesRecognised) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"type":"control_response","response":{"request_id":"r","subtype":"success"}})", "r"},
      {R"( {"response":{"request_id":"r2"},"type":"control_response"} )", "r2"},
      {R"({"type":"control_response","response":{"request_id":7}})", std::nullopt},
      {R"({"type":"control_response"})", std::nullopt},
      {R"({"type":"control_response","response":"x"})", std::nullopt},
      {R"({"type":"result","note":"control_response"})", std::nullopt},
      {R"({"type":"result","note":"\"control_response\""})", std::nullopt},
      {R"({"type":"control_response",)", std::nullopt},
      {R"({"type":"control_request","request":{"request_id":"r"}})", std::nullopt},
  };
  for (const auto& [line, id] : cases) {
    auto got = parse_control_response(line);
    // A line must be recognised exactly when an id is expected.
    ASSERT_EQ(got.has_value(), id.has_value()) << line;
    if (!got) continue;
    EXPECT_EQ(got->first, *id);
    // The returned response still carries the request id it was matched by.
    EXPECT_EQ(got->second["request_id"], *id);
  }
}

}  // namespace
}  // namespace parley
