#include "platform/hwinfo.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/folders.h"

namespace xel::platform {

namespace {

// SMBIOS tables are at most 64 KiB in version 2 and rarely more than a few
// dozen KiB in version 3; anything beyond this is not a table.
constexpr std::size_t kMaxTableSize = 16u << 20;
constexpr std::size_t kMaxEntryPointSize = 4096;

std::filesystem::path DmiFolder() { return MachineRoot() / "sys/firmware/dmi/tables"; }

struct SmbiosVersion {
  BYTE major = 0;
  BYTE minor = 0;
  BYTE dmiRevision = 0;
};

// The version from an SMBIOS 2.x entry point ("_SM_", 31 bytes: major
// version at 6, minor at 7, with the "_DMI_" anchor at 16) or an SMBIOS 3.x
// entry point ("_SM3_", 24 bytes: major at 7, minor at 8, document revision
// at 9).
bool ParseEntryPoint(std::string_view ep, SmbiosVersion* version) {
  auto byte = [&](std::size_t i) { return static_cast<BYTE>(ep[i]); };
  if (ep.size() >= 0x18 && ep.starts_with("_SM3_")) {
    *version = {byte(7), byte(8), byte(9)};
    return true;
  }
  if (ep.size() >= 0x1F && ep.starts_with("_SM_") && ep.substr(0x10, 5) == "_DMI_") {
    *version = {byte(6), byte(7), 0};
    return true;
  }
  return false;
}

DWORD FileError(DWORD readError) {
  switch (readError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
      return readError;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ERROR_INVALID_DATA;
    default:
      return ERROR_READ_FAULT;
  }
}

// The whole 'RSMB' table: header, then the SMBIOS structures.
DWORD ReadRawSmbios(std::string* raw) {
  const std::filesystem::path folder = DmiFolder();
  std::string entryPoint;
  DWORD rc = ReadWholeFile(folder / "smbios_entry_point", kMaxEntryPointSize, &entryPoint);
  if (rc != ERROR_SUCCESS) return FileError(rc);
  SmbiosVersion version;
  if (!ParseEntryPoint(entryPoint, &version)) return ERROR_INVALID_DATA;
  std::string table;
  rc = ReadWholeFile(folder / "DMI", kMaxTableSize, &table);
  if (rc != ERROR_SUCCESS) return FileError(rc);
  if (table.empty()) return ERROR_INVALID_DATA;
  const auto length = static_cast<DWORD>(table.size());
  raw->assign(kRawSmbiosHeaderSize, '\0');
  (*raw)[1] = static_cast<char>(version.major);
  (*raw)[2] = static_cast<char>(version.minor);
  (*raw)[3] = static_cast<char>(version.dmiRevision);
  for (int i = 0; i < 4; ++i) (*raw)[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  raw->append(table);
  return ERROR_SUCCESS;
}

// The list a test supplied, if any (ScopedAdapterList).
std::mutex g_adapterMutex;
const std::vector<AdapterInfo>* g_suppliedAdapters = nullptr;

// Whether an interface has a device behind it, by index and name. An
// interface keeps its device link for as long as it exists and the kernel
// does not reuse an index at once, so the answer is kept (a few dozen
// entries at most; the table starts over when interfaces come and go in
// bulk) and each listing costs one attribute read per physical interface
// instead of a path lookup for every interface.
struct DeviceLinkCache {
  std::mutex mutex;
  std::map<std::pair<int, std::string>, bool> known;
};

DeviceLinkCache& DeviceLinks() {
  static DeviceLinkCache* cache = new DeviceLinkCache;
  return *cache;
}

bool HasDeviceLink(int index, const std::string& name) {
  DeviceLinkCache& cache = DeviceLinks();
  const auto key = std::make_pair(index, name);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.known.find(key);
    if (it != cache.known.end()) return it->second;
  }
  const std::string path = "/sys/class/net/" + name + "/device";
  struct stat st {};
  const bool linked = ::stat(path.c_str(), &st) == 0;
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.known.size() >= 256) cache.known.clear();
  cache.known[key] = linked;
  return linked;
}

// The address was assigned by the hardware: addr_assign_type is 0
// (NET_ADDR_PERM), not random, stolen or set by a program.
bool HasPermanentAddress(const std::string& name) {
  const std::string path = "/sys/class/net/" + name + "/addr_assign_type";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return (n == 1 || (n == 2 && text[1] == '\n')) && text[0] == '0';
}

// A physical interface has a device behind it and an address the hardware
// assigned, unlike loopback, bridges, bonds, tunnels and virtual pairs.
bool IsPhysical(const ifaddrs& entry, int index) {
  const char* name = entry.ifa_name;
  if ((entry.ifa_flags & IFF_LOOPBACK) != 0 || name == nullptr || *name == '\0' ||
      std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    return false;
  }
  return HasDeviceLink(index, name) && HasPermanentAddress(name);
}

DWORD MachineAdapters(std::vector<AdapterInfo>* adapters) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ERROR_NOT_SUPPORTED;
  std::vector<AdapterInfo> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll link;
    std::memcpy(&link, entry->ifa_addr, sizeof link);
    if (!IsPhysical(*entry, link.sll_ifindex)) continue;
    AdapterInfo info;
    info.AdapterName = entry->ifa_name;
    info.Index = static_cast<DWORD>(link.sll_ifindex);
    info.Type = link.sll_hatype == ARPHRD_ETHER ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
    const std::size_t length = std::min<std::size_t>(link.sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
    info.AddressLength = static_cast<UINT>(length);
    std::memcpy(info.Address, link.sll_addr, length);
    found.push_back(std::move(info));
  }
  ::freeifaddrs(list);
  std::stable_sort(found.begin(), found.end(),
                   [](const AdapterInfo& a, const AdapterInfo& b) { return a.Index < b.Index; });
  *adapters = std::move(found);
  return ERROR_SUCCESS;
}

}  // namespace

UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD bufferSize) {
  if (provider != kFirmwareTableProviderRsmb || tableId != 0 ||
      (buffer == nullptr && bufferSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string raw;
  const DWORD rc = ReadRawSmbios(&raw);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  const auto needed = static_cast<UINT>(raw.size());
  if (bufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return needed;
  }
  std::memcpy(buffer, raw.data(), raw.size());
  SetLastError(ERROR_SUCCESS);
  return needed;
}

HRESULT QueryWmiRawSmbiosTables(BYTE* /*majorVersion*/, BYTE* /*minorVersion*/,
                                std::vector<BYTE>* /*data*/) {
  return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
}

DWORD GetAdaptersInfo(std::vector<AdapterInfo>* adapters) {
  if (adapters == nullptr) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(g_adapterMutex);
    if (g_suppliedAdapters != nullptr) {
      *adapters = *g_suppliedAdapters;
      return ERROR_SUCCESS;
    }
  }
  return MachineAdapters(adapters);
}

ScopedAdapterList::ScopedAdapterList(std::vector<AdapterInfo> adapters)
    : previous_(nullptr), adapters_(std::move(adapters)) {
  std::lock_guard<std::mutex> lock(g_adapterMutex);
  previous_ = g_suppliedAdapters;
  g_suppliedAdapters = &adapters_;
}

ScopedAdapterList::~ScopedAdapterList() {
  std::lock_guard<std::mutex> lock(g_adapterMutex);
  g_suppliedAdapters = previous_;
}

}  // namespace xel::platform
