#include "core/providers/provider_lookup.h"

#include "core/providers/antigravity_cli/antigravity_account.h"
#include "core/providers/claude_code_cli/control.h"
#include "core/providers/codex_app_server/account.h"
#include "core/providers/test_provider.h"

namespace parley {

std::shared_ptr<ProviderAccount> provider_by_name(std::string_view id) {
  if (id == kCodexId) return std::make_shared<CodexAccount>();
  if (id == kClaudeCodeId) return std::make_shared<ClaudeCodeAccount>();
  if (id == kAntigravityId) return std::make_shared<AntigravityAccount>();
  if (is_test_provider(id)) return std::make_shared<TestAccount>(std::string(id));
  return nullptr;
}

}  // namespace parley
