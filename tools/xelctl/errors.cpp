/*
 * Turns three system error codes into a sentence naming the likely cause. Every other code gives
 * an empty string, so the caller keeps its own generic message.
 */
#include "errors.h"

#include <cstdlib>
#include <filesystem>

#include "platform/dpapi.h"
#include "platform/registry.h"
#include "platform/win32.h"

namespace xelctl {

std::string ExplainSystemError(std::uint32_t sysErr) {
  using namespace xel::platform;
  switch (sysErr) {
    case NTE_BAD_KEY_STATE: {
      const char* root = std::getenv("XEL_MACHINE_ROOT");
      // An unset or empty XEL_MACHINE_ROOT falls back to "/", naming
      // /var/lib/xelaccess/machine.key. A root of /m names /m/var/lib/xelaccess/machine.key.
      const std::filesystem::path key =
          std::filesystem::path(root && *root ? root : "/") / "var/lib/xelaccess/machine.key";
      return "the machine's data-protection key " + key.string() +
             " is damaged or missing, so the tokens cannot be read; an administrator must "
             "restore it";
    }
    case ERROR_BADDB:
      return "the user's registry " + UserHivePath() + " is damaged or cannot be read";
    case ERROR_ACCESS_DENIED:
      return "the credential store or the user's registry cannot be read or written "
             "(permission denied)";
    default:
      return {};
  }
}

}  // namespace xelctl
