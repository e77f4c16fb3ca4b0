// The Node-API functions are imported from "node.exe" with delayed loading, because the runtime
// that loads this module is not always a file of that name: an embedding host may be renamed, or
// carry Node-API in libnode.dll. When the loader is about to load "node.exe", point it at the
// module that really provides Node-API in this process instead; nothing else is ever loaded.
#include <windows.h>
// After windows.h:
#include <delayimp.h>

#include <cstring>

namespace {

FARPROC WINAPI resolve_node_module(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || _stricmp(info->szDll, "node.exe") != 0) {
    return nullptr;
  }
  HMODULE module = ::GetModuleHandleW(L"libnode.dll");
  if (!module) module = ::GetModuleHandleW(nullptr);
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

// Read by the C runtime's delay-load helper; this definition replaces its empty default.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = resolve_node_module;
}
