// A table of invocations and whether the permission checker lets each through:
// a refusal must carry the checker's one refusal text.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "kalo/shell/permissions.hpp"

namespace kalo::shell::test {

struct PermissionCase {
  const char* command;
  PageOrigin origin;
  const char* window;
  bool allowed;
};

inline void expect_permission_cases(const PermissionAuthority& authority, std::span<const PermissionCase> cases) {
  for (const auto& c : cases) {
    const auto result = authority.check(c.command, c.origin, c.window);
    EXPECT_EQ(result.ok(), c.allowed) << c.command << " from window " << c.window << (c.origin.local ? "" : " (remote)");
    if (!result.ok()) {
      EXPECT_EQ(result.error(), kCommandNotAllowed) << c.command;
    }
  }
}

}  // namespace kalo::shell::test
