// Windows process calls: Toolhelp32 for the snapshot, a limited-information handle per process.
#include <windows.h>
// After windows.h:
#include <psapi.h>
#include <tlhelp32.h>

#include <memory>
#include <type_traits>

#include "process_table.hpp"

namespace tarnel {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The counters structure whose size is passed to the call; its layout is fixed by the API.
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80);

std::string to_utf8(const wchar_t* text) {
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
  result.pop_back();  // the terminator written by the conversion
  return result;
}

std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<std::uint64_t> creation_time(std::uint32_t id) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  FILETIME creation, exit, kernel, user;
  if (!process || !::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
    return std::nullopt;
  }
  return ticks(creation);
}

}  // namespace

tl::expected<ProcessTable, std::string> snapshot_process_table() {
  HANDLE raw = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (raw == INVALID_HANDLE_VALUE) {
    return tl::unexpected("CreateToolhelp32Snapshot failed: " + std::to_string(::GetLastError()));
  }
  UniqueHandle snapshot(raw);

  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!::Process32FirstW(snapshot.get(), &entry)) {
    return tl::unexpected("Process32FirstW failed: " + std::to_string(::GetLastError()));
  }
  // Each process's creation time is read in the same pass as its entry: the parent ids are only
  // worth something beside them (ProcessTable::is_child_of).
  ProcessTable table;
  do {
    if (entry.th32ProcessID != 0) {
      table.add(entry.th32ProcessID, entry.th32ParentProcessID, to_utf8(entry.szExeFile),
                creation_time(entry.th32ProcessID));
    }
  } while (::Process32NextW(snapshot.get(), &entry));
  return table;
}

// PROCESS_QUERY_LIMITED_INFORMATION exists since Windows Vista and Server 2008, and is granted for
// processes of other users and elevated or protected ones too; GetProcessTimes and
// K32GetProcessMemoryInfo accept it from then on. Windows XP would need
// PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, which this module does not support.
std::optional<ProcessUsage> query_process_usage(std::uint32_t id,
                                                const ProcessTable::Entry* entry) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process) return std::nullopt;

  ProcessUsage usage;
  FILETIME creation, exit, kernel, user;
  if (::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
    // The id has gone to another process since the snapshot: that one is not the snapshot's.
    if (entry && entry->created && ticks(creation) != *entry->created) return std::nullopt;
    // 100-nanosecond units.
    usage.cpu_ms = (ticks(kernel) + ticks(user)) / 10000;
  }
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (::K32GetProcessMemoryInfo(
          process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters))) {
    usage.working_set_bytes = counters.WorkingSetSize;
  }
  return usage;
}

std::uint32_t current_process_id() {
  return ::GetCurrentProcessId();
}

}  // namespace tarnel
