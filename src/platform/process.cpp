#include "platform/process.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/text.h"

namespace xel::platform {

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

std::u16string ProcessModuleBaseName() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  return Widen(exe.filename().string());
}

DWORD GetModuleBaseNameW(char16_t* name, DWORD size) {
  if (name == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base = ProcessModuleBaseName();
  if (base.empty()) return 0;
  DWORD count = static_cast<DWORD>(std::min<std::size_t>(base.size(), size - 1));
  base.copy(name, count);
  name[count] = u'\0';
  return count;
}

}  // namespace xel::platform
