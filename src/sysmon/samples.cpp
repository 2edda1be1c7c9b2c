/*
 * Turns bandwidth and load samples into the JSON objects that are published.
 */
#include "sysmon/samples.h"

namespace orvo::sysmon {

namespace json = boost::json;

namespace {

// A negative value means no reading and becomes null; 0 is a real reading and stays a number.
template <class T>
json::value gauge(T v) {
  if (v < 0) return nullptr;
  return json::value(v);
}

}  // namespace

json::object BWSample::Wire() const { return {{"at", At}, {"lanBps", LanBps}, {"wanBps", WanBps}}; }

json::object SysSample::Wire() const {
  return {{"at", At},
          {"cpuProc", gauge(CPUProc)},
          {"cpuHost", gauge(CPUHost)},
          {"memProc", gauge(MemProc)},
          {"memHost", gauge(MemHost)},
          {"memTotalBytes", gauge(MemTotal)}};
}

}  // namespace orvo::sysmon
