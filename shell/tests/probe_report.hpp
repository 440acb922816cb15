#pragma once
// What the fixture page reports after driving the shell through the injected API; the same
// page runs in the GTK window and in a browser on the loopback transport.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corbelwick::shell::test {

inline void expect_probe_report(const nlohmann::json& r) {
  using Json = nlohmann::json;
  EXPECT_EQ(r.value("error", ""), "");
  EXPECT_TRUE(r["hasApi"].get<bool>());
  EXPECT_FALSE(r["inlineScriptRan"].get<bool>()) << "the policy must refuse inline scripts";
  EXPECT_EQ(r["echo"], Json::parse(R"({"text":"grüße ✓","n":7})"));
  EXPECT_EQ(r["later"], 42);
  EXPECT_EQ(r["failing"], "it went wrong");
  EXPECT_EQ(r["unknown"], "command no_such_command not found");
  EXPECT_EQ(r["disallowed"], "shell command dialog:save is not allowed in window main");
  EXPECT_EQ(r["unsupported"], "shell command window:title is not supported on this platform");
  EXPECT_NE(r["outside"], "resolved");
  EXPECT_EQ(r["burst"], 200);
  EXPECT_EQ(r["ticks"], Json::parse(R"({"count":200,"inOrder":true})"));
}

}  // namespace corbelwick::shell::test
