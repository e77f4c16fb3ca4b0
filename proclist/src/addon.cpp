// The script-facing side of the module: argument checks and result building on the script
// thread; the scan itself runs in a worker on the runtime's pool.
#include <napi.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "process_scan.hpp"
#include "root_list.hpp"

namespace tarnel {
namespace {

constexpr const char* kUnknownError = "tarnel_proclist_scan_async: unknown error";
constexpr std::uint32_t kRecordLength = 9;

// `empty` is an empty string: strings are immutable values, so every record can share one.
Napi::Array to_script(Napi::Env env, const ProcessRecord& record, Napi::String empty) {
  Napi::Array result = Napi::Array::New(env, kRecordLength);
  result.Set(0u, Napi::Number::New(env, record.id));
  result.Set(1u, Napi::Number::New(env, record.parent_id));
  result.Set(2u, Napi::String::New(env, record.name));
  result.Set(3u, empty);
  result.Set(4u, Napi::Number::New(env, static_cast<double>(record.cpu_ms)));
  result.Set(5u, Napi::Number::New(env, static_cast<double>(record.memory_mib)));
  result.Set(6u, Napi::Array::New(env));
  result.Set(7u, empty);
  result.Set(8u, empty);
  return result;
}

// Owns one scan from queueing to the settled promise; the wrapper deletes it once settled.
class ScanWorker : public Napi::AsyncWorker {
 public:
  ScanWorker(Napi::Env env, std::vector<std::uint32_t> roots)
      : Napi::AsyncWorker(env),
        roots_(std::move(roots)),
        deferred_(Napi::Promise::Deferred::New(env)) {}

  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  // Runs on a worker-pool thread; touches no JavaScript.
  void Execute() override {
    try {
      records_ = scan_process_tree(roots_);
    } catch (const std::exception& error) {
      SetError(error.what());
    } catch (...) {
      SetError(kUnknownError);
    }
  }

  void OnOK() override {
    Napi::Env env = Env();
    Napi::Array result = Napi::Array::New(env, records_.size());
    const Napi::String empty = Napi::String::New(env, "");
    for (std::uint32_t i = 0; i < records_.size(); ++i) {
      result.Set(i, to_script(env, records_[i], empty));
    }
    deferred_.Resolve(result);
  }

  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

 private:
  std::vector<std::uint32_t> roots_;
  std::vector<ProcessRecord> records_;
  Napi::Promise::Deferred deferred_;
};

// tarnel_proclist_scan_async([rootIds]) -> Promise<record[]>
Napi::Value scan_async(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  RootList roots;
  if (info.Length() > 0 && info[0].IsArray()) {
    auto array = info[0].As<Napi::Array>();
    std::uint32_t length = std::min(array.Length(), RootList::kMaxElements);
    // Elements past the last one needed are never read: reading may run script (getters).
    for (std::uint32_t i = 0; i < length && !roots.full(); ++i) {
      Napi::Value element = array.Get(i);
      if (element.IsNumber()) roots.offer(element.As<Napi::Number>().DoubleValue());
    }
  }
  auto* worker = new ScanWorker(env, std::move(roots).take_or(current_process_id()));
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// tarnel_proclist_system_memory(...) -> null: a placeholder of the module's interface.
Napi::Value system_memory(const Napi::CallbackInfo& info) {
  return info.Env().Null();
}

}  // namespace
}  // namespace tarnel

namespace {

Napi::Object register_functions(Napi::Env env, Napi::Object exports) {
  using tarnel::scan_async;
  using tarnel::system_memory;
  // Unnamed functions, as the callers see them.
  exports.Set(Napi::String::New(env, "tarnel_proclist_scan_async"),
              Napi::Function::New(env, scan_async));
  exports.Set(Napi::String::New(env, "tarnel_proclist_system_memory"),
              Napi::Function::New(env, system_memory));
  return exports;
}

}  // namespace

NODE_API_MODULE(tarnel_proclist, register_functions)
